#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>

#include "bot/game.h"
#include "bot/options.h"
#include "serve/served_game.h"

// Seeds for one game after another from the one drawn at start (or the fixed one), without a
// system call per game.
struct SeedSource {
  std::optional<std::uint64_t> fixed;
  std::uint64_t state = 0;
};
SeedSource NewSeedSource(std::optional<std::uint64_t> fixed);
std::uint64_t NextSeed(SeedSource& seeds);

// How the bot plays the host's side of the games a server hands it.
struct BotHosting {
  StrategyKind strategy = StrategyKind::Adaptive;
  std::uint32_t roundLimit = 0;  // 0: none
  bool verbose = false;          // a log line per round
  bool coach = false;            // the coach's line follows each game's
  // The end line names the room and says the game was against the computer: "game 4 room 5000:
  // 127.0.0.1 vs the computer rounds ...", as the meeting server logs a lone player's game.
  bool namesRoom = false;
};

// Makes the bot's side of each game, each with the next seed of `seeds`, which must outlive it.
GameMaker BotGameMaker(const BotHosting& hosting, SeedSource& seeds);

// `marrowvex-bot host`: the server (server.h) with the bot playing the host's side of every game.
// Writes "listening on port P" first, then a line per game ("game N: ..."), per round with
// --verbose, per refusal and drop, and a summary line at the end. Returns the exit status: 0 after
// the games or a stop, 1 when it cannot listen. SIGUSR2 restarts it in place from `start`.
// `standardOutputBlocked`: see Serve.
int RunBotServer(const BotOptions& options, const ProgramStart& start, std::ostream& err,
                 bool& standardOutputBlocked);
