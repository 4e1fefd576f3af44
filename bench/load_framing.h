#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// Cuts the host's messages out of what a load client has received so far. No message is a
// prefix of another, so the bytes at the front either start one expected message, are the start
// of one that has not fully arrived, or are wrong.

enum class FrontVerdict { Whole, Partial, Wrong };
struct Front {
  FrontVerdict verdict;
  std::string_view message;  // set for Whole: the expected message found at the front
};

// Judges the front of `received` against the messages the client may get next. Empty input is
// Partial.
Front TakeMessage(std::string_view received, const std::vector<std::string_view>& expected);
