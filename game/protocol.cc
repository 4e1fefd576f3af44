/*
 * Recognises the protocol's messages in received bytes and maps picks to their texts. The readers
 * for greeting, answer and round each judge one received text, while IsOneMessage and
 * SplitMessages deal with messages that arrived glued together. Both of these work from the
 * AllMessages table, whose properties are checked at compile time, so a new message belongs there
 * too.
 */
#include "game/protocol.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace {

// No message is a prefix of another, so a greedy split is unambiguous.
constexpr std::string_view AllMessages[] = {Greeting,    AcceptanceAnswer, RefusalAnswer,
                                            LoveMessage, DeathMessage,     ZombiesMessage,
                                            LeaveMessage};

constexpr bool NoMessageBeginsAnother() {
  for (std::size_t i = 0; i < std::size(AllMessages); ++i) {
    for (std::size_t j = 0; j < std::size(AllMessages); ++j) {
      // A shorter text yields less than the size asked for and cannot match. Equal entries and an
      // empty one do match and stop the build, so a split takes at least one byte per step.
      if (i != j && AllMessages[j].substr(0, AllMessages[i].size()) == AllMessages[i]) {
        return false;
      }
    }
  }
  return true;
}
static_assert(NoMessageBeginsAnother(), "a split and IsOneMessage rely on it");

constexpr bool NoneShorterThanShortest() {
  std::size_t shortest = AllMessages[0].size();
  for (std::size_t i = 1; i < std::size(AllMessages); ++i) {
    shortest = AllMessages[i].size() < shortest ? AllMessages[i].size() : shortest;
  }
  return shortest == ShortestMessageSize;
}
static_assert(NoneShorterThanShortest(), "ShortestMessageSize is the shortest message");

std::optional<std::string_view> WholeMessageAt(std::string_view rest) {
  for (const std::string_view message : AllMessages) {
    if (rest.substr(0, message.size()) == message) {
      return message;
    }
  }
  return std::nullopt;
}

}  // namespace

GreetingCheck CheckGreeting(std::string_view received) {
  if (received.substr(0, ProtocolTag.size()) != ProtocolTag) {
    return {GreetingVerdict::ForeignPeer, {}};
  }
  const std::string_view version = received.substr(ProtocolTag.size());
  // Compares all that follows the tag, so extra bytes after the right version also make it a wrong
  // one and are reported with it.
  if (version != ProtocolVersion) {
    return {GreetingVerdict::WrongVersion, std::string(version)};
  }
  return {GreetingVerdict::Valid, {}};
}

HostAnswerRead ReadHostAnswer(std::string_view received) {
  // Drops the last byte without looking at it. The empty case is kept apart because size() - 1
  // would wrap around at 0.
  const std::string_view text = received.substr(0, received.empty() ? 0 : received.size() - 1);
  if (text == RefusalAnswer.substr(0, RefusalAnswer.size() - 1)) {
    return {AnswerVerdict::Refusal, {}};
  }
  if (text == AcceptanceAnswer.substr(0, AcceptanceAnswer.size() - 1)) {
    return {AnswerVerdict::Acceptance, {}};
  }
  return {AnswerVerdict::Unexpected, std::string(text)};
}

RoundMessageRead ReadRoundMessage(std::string_view received) {
  if (received == LeaveMessage) {
    // The choice is only a filler here and for Invalid; it has a meaning with Pick alone.
    return {RoundVerdict::PeerLeft, Choice::Love};
  }
  for (const Choice choice : {Choice::Love, Choice::Death, Choice::Zombies}) {
    if (received == MessageFor(choice)) {
      return {RoundVerdict::Pick, choice};
    }
  }
  return {RoundVerdict::Invalid, Choice::Love};
}

std::string_view MessageFor(Choice choice) {
  switch (choice) {
    case Choice::Love:
      return LoveMessage;
    case Choice::Death:
      return DeathMessage;
    case Choice::Zombies:
      return ZombiesMessage;
  }
  return {};
}

bool IsOneMessage(std::string_view received) {
  // No message begins another, so a receive is one whole message exactly when it equals one; a
  // server asks this of every receive.
  return std::any_of(std::begin(AllMessages), std::end(AllMessages),
                     [received](std::string_view message) {
                       // The cheap tests come first. Equal sizes also guarantee that `received` is
                       // not empty when front() is called, as no message is.
                       return received.size() == message.size() &&
                              received.front() == message.front() && received == message;
                     });
}

// The elements are views into `received`, so its bytes must outlive the result.
std::vector<std::string_view> SplitMessages(std::string_view received) {
  std::vector<std::string_view> messages;
  std::string_view rest = received;
  while (!rest.empty()) {
    const std::optional<std::string_view> message = WholeMessageAt(rest);
    if (!message) {
      // One unknown piece undoes the whole split: a message followed by a stray byte comes back as
      // a single element holding all of the input, not as the message and a rest.
      return {received};
    }
    messages.push_back(rest.substr(0, message->size()));
    rest.remove_prefix(message->size());
  }
  // Covers empty input, which gives one empty element, so callers can take front() unchecked.
  if (messages.size() < 2) {
    return {received};
  }
  return messages;
}
