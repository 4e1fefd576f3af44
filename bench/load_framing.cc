/*
 * Compares the expected messages in turn with the front of the received bytes, returning at a full
 * match and otherwise remembering whether one could still complete.
 */
#include "bench/load_framing.h"

Front TakeMessage(std::string_view received, const std::vector<std::string_view>& expected) {
  bool partial = false;
  for (const std::string_view message : expected) {
    if (received.substr(0, message.size()) == message) {
      return {FrontVerdict::Whole, message};
    }
    if (received.size() < message.size() && message.substr(0, received.size()) == received) {
      partial = true;
    }
  }
  return {partial ? FrontVerdict::Partial : FrontVerdict::Wrong, {}};
}
