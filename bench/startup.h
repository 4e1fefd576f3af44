#pragma once

#include <string>

// Fork to the first byte on stdout, with stdin an open, empty pipe. Throws Failure when the
// program writes nothing or does not end at the end of its input.
double SecondsToFirstByte(const std::string& program);
