#pragma once

#include <string>

#include "tests/support/deadline.h"

// What the scripted peer needs from each system's sockets, beyond peer.h.

inline constexpr long ReadTimedOut = -2;

// One read with a deadline: bytes appended; returns their count, 0 on close, -1 on error (with
// `reset` set when the error was a reset) or ReadTimedOut.
long ReadSome(int fd, std::string& into, Clock::time_point deadline, bool* reset = nullptr);

void CloseSocket(int fd);
