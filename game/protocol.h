#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/rules.h"

// Every message that crosses the connection. Only the two host answers end in a zero byte, so
// all of them carry their length.
inline constexpr std::string_view ProtocolTag{"MVX "};
inline constexpr std::string_view ProtocolVersion{"0.9"};
inline constexpr std::string_view Greeting{"MVX 0.9"};
inline constexpr std::string_view AcceptanceAnswer{"Let's go!\0", 10};
inline constexpr std::string_view RefusalAnswer{"U mad bro?\0", 11};
inline constexpr std::string_view LoveMessage{"C_LOVE"};
inline constexpr std::string_view DeathMessage{"C_DEATH"};
inline constexpr std::string_view ZombiesMessage{"C_ZOMBIES"};
inline constexpr std::string_view LeaveMessage{"Bye!"};
// No message is shorter: a receive shorter than two of these holds one message at most.
inline constexpr std::size_t ShortestMessageSize = LeaveMessage.size();

// One receive takes at most this many bytes.
inline constexpr std::size_t ReceiveLimit = 128;

enum class GreetingVerdict { Valid, ForeignPeer, WrongVersion };
struct GreetingCheck {
  GreetingVerdict verdict;
  std::string version;  // the received version text, set for WrongVersion
};
// Judges one received greeting: tag and version compared byte for byte.
GreetingCheck CheckGreeting(std::string_view received);

enum class AnswerVerdict { Refusal, Acceptance, Unexpected };
struct HostAnswerRead {
  AnswerVerdict verdict;
  std::string text;  // the received bytes less the last one, set for Unexpected
};
// Drops the last received byte (the zero byte of a well-formed answer) and compares the rest.
HostAnswerRead ReadHostAnswer(std::string_view received);

enum class RoundVerdict { PeerLeft, Pick, Invalid };
struct RoundMessageRead {
  RoundVerdict verdict;
  Choice choice;  // set for Pick
};
// Recognises one received round message exactly as it came.
RoundMessageRead ReadRoundMessage(std::string_view received);

// The message that announces `choice`.
std::string_view MessageFor(Choice choice);

// When `received` is two or more whole messages back to back, returns them in order; otherwise
// returns `received` alone, to be judged as it came.
std::vector<std::string_view> SplitMessages(std::string_view received);

// True when `received` is exactly one whole message: the common case, with nothing to split.
bool IsOneMessage(std::string_view received);
