#pragma once

#include <string_view>

// How a game over one connection ended, as the computer player and the servers log it.
enum class GameEnd {
  Playing,
  PeerLeft,          // the peer sent "Bye!"
  BotLeft,           // the round limit was reached and the bot said "Bye!"
  Stopped,           // the bot was told to stop (Ctrl+C)
  Idle,              // the peer sent nothing for too long between picks; the bot said "Bye!"
  PeerClosed,        // the connection was closed or reset without a word
  ConnectionFailed,  // a receive or send failed
  NoGreeting,        // a client sent nothing in time
  ForeignPeer,       // the greeting was not ours
  WrongVersion,      // the greeting had another version
  Refused,           // the host refused the bot
  UnexpectedAnswer,  // the host's answer was neither acceptance nor refusal
  InvalidMessage,    // a round message was not a pick nor "Bye!"
};

// Fixed words for each end, as the log shows them.
std::string_view EndText(GameEnd end);
