#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>

#include "bot/game.h"
#include "bot/options.h"
#include "serve/served_game.h"

// The bot's side of one host game as the server feeds it. With a `room`, its end line names the
// room and says the game was against the computer: "game 4 room 5000: 127.0.0.1 vs the computer
// rounds ...".
std::unique_ptr<ServedGame> NewBotHostGame(const BotGame& game, std::uint64_t number, bool verbose,
                                           bool coach, std::optional<std::uint16_t> room = {});

// Seeds for one game after another from the one drawn at start (or the fixed one), without a
// system call per game.
struct SeedSource {
  std::optional<std::uint64_t> fixed;
  std::uint64_t state = 0;
};
SeedSource NewSeedSource(std::optional<std::uint64_t> fixed);
std::uint64_t NextSeed(SeedSource& seeds);

// `marrowvex-bot host`: the server (server.h) with the bot playing the host's side of every game.
// Writes "listening on port P" first, then a line per game ("game N: ..."), per round with
// --verbose, per refusal and drop, and a summary line at the end. Returns the exit status: 0 after
// the games or a stop, 1 when it cannot listen. `outputHeld`: see Serve.
int RunBotServer(const BotOptions& options, std::ostream& err, bool& outputHeld);
