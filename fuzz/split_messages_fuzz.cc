#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "game/protocol.h"

namespace {

constexpr std::string_view AllMessages[] = {Greeting,    AcceptanceAnswer, RefusalAnswer,
                                            LoveMessage, DeathMessage,     ZombiesMessage,
                                            LeaveMessage};

bool IsMessage(std::string_view piece) {
  for (const std::string_view message : AllMessages) {
    if (piece == message) {
      return true;
    }
  }
  return false;
}

// Whether `bytes` can be cut into two or more whole messages in any way at all. Tries every cut,
// so it does not share the split's reliance on no message being a prefix of another.
bool CanBeCutIntoSeveral(std::string_view bytes) {
  constexpr std::size_t None = std::numeric_limits<std::size_t>::max();
  // mostPieces[i]: the most whole messages that make up bytes[0, i), None if they cannot.
  std::vector<std::size_t> mostPieces(bytes.size() + 1, None);
  mostPieces[0] = 0;
  for (std::size_t end = 1; end <= bytes.size(); ++end) {
    for (const std::string_view message : AllMessages) {
      if (message.size() <= end && mostPieces[end - message.size()] != None &&
          bytes.substr(end - message.size(), message.size()) == message) {
        const std::size_t pieces = mostPieces[end - message.size()] + 1;
        if (mostPieces[end] == None || pieces > mostPieces[end]) {
          mostPieces[end] = pieces;
        }
      }
    }
  }
  return mostPieces[bytes.size()] != None && mostPieces[bytes.size()] >= 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ExactInput input(data, size);
  const std::string_view received = input.View();
  const std::vector<std::string_view> messages = SplitMessages(received);

  Require(!messages.empty(), "there is always at least one element");
  if (messages.size() == 1) {
    Require(
        messages.front().data() == received.data() && messages.front().size() == received.size(),
        "a single element is the input itself");
    Require(!CanBeCutIntoSeveral(received), "several glued messages are never left unsplit");
    return 0;
  }
  std::string joined;
  for (const std::string_view message : messages) {
    Require(IsMessage(message), "every split element is a whole message");
    Require(ViewsInto(message, received), "every split element views the input");
    joined += message;
  }
  Require(joined == received, "the split elements make up the input, in order");
  return 0;
}
