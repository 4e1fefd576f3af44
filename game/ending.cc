/*
 * Turns the way a game ended into fixed log words. The views point at string literals, so a caller
 * may keep them.
 */
#include "game/ending.h"

std::string_view EndText(GameEnd end) {
  switch (end) {
    case GameEnd::Playing:
      return "still playing";
    case GameEnd::PeerLeft:
      return "peer left";
    case GameEnd::BotLeft:
      return "bot left";
    case GameEnd::Stopped:
      return "stopped";
    case GameEnd::Idle:
      return "idle too long";
    case GameEnd::PeerClosed:
      return "connection closed";
    case GameEnd::ConnectionFailed:
      return "connection failed";
    case GameEnd::NoGreeting:
      return "no greeting";
    case GameEnd::ForeignPeer:
      return "not a marrowvex peer";
    case GameEnd::WrongVersion:
      return "wrong version";
    case GameEnd::Refused:
      return "refused by the host";
    case GameEnd::UnexpectedAnswer:
      return "unexpected answer";
    case GameEnd::InvalidMessage:
      return "invalid message";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so
  // compilers can warn about an end without words.
  return {};
}
