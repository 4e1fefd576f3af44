#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "bot/game.h"
#include "bot/options.h"
#include "game/connection.h"

// The bot's blocking network side for `join`: one connection. Every wait wakes a few times a
// second to look at `stop`, so that Ctrl+C ends the program at any wait, and the connection is
// armed against a peer that vanishes without a word, so that no wait lasts forever.

// Plays `game` over `connection` until it is over, writing a line per round to `out` when
// `verbose`. The caller closes the connection: gracefully when this returns true; at once when
// false (a stop came while a send waited, and what was left of it would only keep the close
// waiting too).
bool PlayGame(Connection& connection, BotGame& game, std::uint64_t gameNumber, bool verbose,
              std::ostream& out, const std::atomic<bool>& stop);

// Where the bot writes: its lines, and the problems that end the program.
struct BotStreams {
  std::ostream& out;
  std::ostream& err;
};

// `marrowvex-bot join`: connects and plays one game. Returns 0 when the host accepted the game or
// the bot was stopped, 1 when the game did not begin (no connection, not a marrowvex host,
// refused, ...).
int RunBotJoin(const BotOptions& options, BotStreams streams, const std::atomic<bool>& stop);
