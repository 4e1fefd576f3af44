/*
 * Feeds arbitrary bytes to CheckGreeting and aborts when the verdict, or the version that goes
 * with it, does not fit the input.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "game/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ExactInput input(data, size);
  const std::string_view received = input.View();
  const GreetingCheck check = CheckGreeting(received);

  Require((check.verdict == GreetingVerdict::Valid) == (received == Greeting),
          "Valid exactly for the greeting");
  // Input shorter than the tag must be foreign as well: StartsWith then compares a shorter piece,
  // which cannot equal the tag.
  Require((check.verdict == GreetingVerdict::ForeignPeer) == !StartsWith(received, ProtocolTag),
          "ForeignPeer exactly when the tag is missing");
  if (check.verdict == GreetingVerdict::WrongVersion) {
    Require(check.version == received.substr(ProtocolTag.size()),
            "WrongVersion reports everything after the tag");
    Require(check.version != ProtocolVersion, "WrongVersion never reports our own version");
  } else {
    Require(check.version.empty(), "only WrongVersion carries a version");
  }
  return 0;
}
