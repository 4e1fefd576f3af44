#pragma once

#include <cstdint>
#include <sstream>
#include <string>

// Lines of a server's log (marrowvex-bot's host, marrowvex-server), as the tests look for them.

// True when `line` is a whole line of `transcript`.
inline bool HasLine(const std::string& transcript, const std::string& line) {
  return ("\n" + transcript).find("\n" + line + "\n") != std::string::npos;
}

inline bool HasLineStartingWith(const std::string& transcript, const std::string& start) {
  return ("\n" + transcript).find("\n" + start) != std::string::npos;
}

// How often `piece` occurs in `transcript`, overlaps counted.
inline std::size_t CountOf(const std::string& transcript, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = transcript.find(piece); at != std::string::npos;
       at = transcript.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// The first line of `transcript` that starts with `prefix`, with its line end; "" when none does.
inline std::string LineStartingWith(const std::string& transcript, const std::string& prefix) {
  std::istringstream lines(transcript);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) {
      return line + "\n";
    }
  }
  return "";
}

// The start of marrowvex-server's line on a relayed game, up to its rounds: "game N room P: FIRST
// vs SECOND ", the first greeter's address first.
inline std::string RelayedGameStart(int game, std::uint16_t room, const std::string& first,
                                    const std::string& second) {
  return "game " + std::to_string(game) + " room " + std::to_string(room) + ": " + first + " vs " +
         second + " ";
}

// The whole line on a relayed game, without its line end: `score` is "X:Y" with the first
// greeter's points first, `ended` how the log says the game ended.
inline std::string RelayedGameLine(int game, std::uint16_t room, const std::string& first,
                                   const std::string& second, int rounds, const std::string& score,
                                   const std::string& ended) {
  return RelayedGameStart(game, room, first, second) + "rounds " + std::to_string(rounds) +
         " score " + score + " ended: " + ended;
}
