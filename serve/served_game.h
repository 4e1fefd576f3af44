#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "game/ending.h"
#include "game/messages.h"

// What the server asks of the game played over a connection. The server owns the connections:
// it accepts, checks the greeting and the limits, pairs players, keeps the deadlines, sends and
// closes. The game only answers the messages it is handed, one at a time, once its client has
// been taken on. A relayed game has two seats, one per player's connection; what one seat's step
// has for the other player goes to the other connection.

struct ServedStep {
  Messages send;             // each sent in a write of its own
  Messages toPartner;        // the same, for the other player of a relayed game
  std::string logLine;       // logged when not empty
  bool roundPlayed = false;  // this step finished a round
  // A relayed game: how long the pick held for this round waited for the partner's.
  std::optional<std::chrono::steady_clock::duration> pickWait;
};

struct ServedGame {
  virtual ~ServedGame() = default;
  // What to send once the client's greeting has been answered with ours (the acceptance).
  virtual ServedStep Open() = 0;
  // Takes one message the client sent.
  virtual ServedStep Receive(std::string_view message) = 0;
  // Ends the game from outside: a stop, an idle peer, a connection that failed or closed. What
  // it returns (a goodbye) is sent a moment later, apart from what went before.
  virtual ServedStep End(GameEnd end) = 0;
  [[nodiscard]] virtual bool IsOver() const = 0;
  // How it ended; GameEnd::Playing while it is not over.
  [[nodiscard]] virtual GameEnd Ending() const = 0;
  // The line logged once the game's connections are closed; `address` is this connection's.
  [[nodiscard]] virtual std::string EndLine(std::string_view address) const = 0;
};

// Makes the game numbered `number` (1 for the first game the server began) for a client in the
// room on port `room`.
using GameMaker =
    std::function<std::unique_ptr<ServedGame>(std::uint64_t number, std::uint16_t room)>;

// A relayed game as the server opens it: its number, its room's port, and the IPv4 addresses
// (host order) of the client that waited and the one that joined it.
struct PairOpening {
  std::uint64_t number = 0;
  std::uint16_t room = 0;
  std::array<std::uint32_t, 2> addresses{};
};

// Makes the two seats of a relayed game, the waiting client's first.
using SeatPair = std::array<std::unique_ptr<ServedGame>, 2>;
using PairMaker = std::function<SeatPair(const PairOpening& opening)>;

// "192.0.2.7", as the log shows a client's IPv4 address (host order).
std::string AddressText(std::uint32_t address);

// "game 3 room 5000", as the log begins a line on a game in a room.
std::string GameTitle(std::uint64_t number, std::uint16_t room);

struct GameMakers {
  GameMaker solo;  // a game against the computer
  PairMaker pair;  // empty: every client plays `solo` at once, as the bot host does
};
