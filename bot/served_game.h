#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bot/game.h"

// What the server asks of the game played over one connection. The server owns the connection:
// it accepts, checks the greeting and the limits, keeps the deadlines, sends and closes. The game
// only answers the messages it is handed, one at a time, once its client has been taken on.

struct ServedStep {
  std::vector<std::string_view> send;  // static message texts, each sent in a write of its own
  std::string logLine;                 // logged when not empty
};

struct ServedGame {
  virtual ~ServedGame() = default;
  // What to send once the client's greeting has been answered with ours (the acceptance).
  virtual ServedStep Open() = 0;
  // Takes one received message.
  virtual ServedStep Take(std::string_view message) = 0;
  // Ends the game from outside: a stop, an idle peer, a connection that failed or closed. What
  // it returns (a goodbye) is sent a moment later, apart from what went before.
  virtual ServedStep End(GameEnd end) = 0;
  [[nodiscard]] virtual bool IsOver() const = 0;
  // The line logged once the game's connection is closed.
  [[nodiscard]] virtual std::string EndLine(std::string_view address) const = 0;
};

// Makes the game numbered `number` (1 for the first game the server began).
using GameMaker = std::function<std::unique_ptr<ServedGame>(std::uint64_t number)>;
