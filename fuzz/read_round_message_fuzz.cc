/*
 * Feeds arbitrary bytes to ReadRoundMessage and checks that only exact messages are recognised,
 * with nothing missing or added.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "game/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ExactInput input(data, size);
  const std::string_view received = input.View();
  const RoundMessageRead read = ReadRoundMessage(received);

  const bool pick =
      received == LoveMessage || received == DeathMessage || received == ZombiesMessage;
  Require((read.verdict == RoundVerdict::PeerLeft) == (received == LeaveMessage),
          "PeerLeft exactly for the leave message");
  Require((read.verdict == RoundVerdict::Pick) == pick, "Pick exactly for a pick message");
  if (read.verdict == RoundVerdict::Pick) {
    const int number = static_cast<int>(read.choice);
    Require(number >= 1 && number <= 3, "a pick is one of the three menu numbers");
    // Catches a right verdict with the wrong choice: Love reported for DeathMessage would pass
    // every check above and fail only here.
    Require(MessageFor(read.choice) == received, "the pick maps back to the message received");
  }
  return 0;
}
