#include "game/protocol.h"

namespace {

// No message is a prefix of another, so a greedy split is unambiguous.
constexpr std::string_view AllMessages[] = {Greeting,    AcceptanceAnswer, RefusalAnswer,
                                            LoveMessage, DeathMessage,     ZombiesMessage,
                                            LeaveMessage};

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
  if (version != ProtocolVersion) {
    return {GreetingVerdict::WrongVersion, std::string(version)};
  }
  return {GreetingVerdict::Valid, {}};
}

HostAnswerRead ReadHostAnswer(std::string_view received) {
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
  const std::optional<std::string_view> message = WholeMessageAt(received);
  return message && message->size() == received.size();
}

std::vector<std::string_view> SplitMessages(std::string_view received) {
  std::vector<std::string_view> messages;
  std::string_view rest = received;
  while (!rest.empty()) {
    const std::optional<std::string_view> message = WholeMessageAt(rest);
    if (!message) {
      return {received};
    }
    messages.push_back(rest.substr(0, message->size()));
    rest.remove_prefix(message->size());
  }
  if (messages.size() < 2) {
    return {received};
  }
  return messages;
}
