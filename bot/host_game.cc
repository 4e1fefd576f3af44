#include "bot/host_game.h"

#include <memory>
#include <string>
#include <utility>

#include "bot/game.h"
#include "bot/served_game.h"
#include "bot/server.h"

namespace {

// The bot's side of one game, as the server feeds it.
struct BotHostGame : ServedGame {
  BotHostGame(BotGame newGame, std::uint64_t gameNumber, bool logRounds)
      : game(std::move(newGame)), number(gameNumber), verbose(logRounds) {}
  BotGame game;
  std::uint64_t number;
  bool verbose;

  ServedStep Carry(const GameStep& step) const {
    ServedStep served{step.send, {}};
    if (verbose && step.round) {
      served.logLine = RoundLine(number, *step.round);
    }
    return served;
  }
  ServedStep Open() override { return Carry(AcceptClient(game)); }
  ServedStep Take(std::string_view message) override { return Carry(TakeMessage(game, message)); }
  ServedStep End(GameEnd end) override { return Carry(EndGame(game, end)); }
  bool IsOver() const override { return ::IsOver(game); }
  std::string EndLine(std::string_view address) const override {
    return SummaryLine(number, address, game);
  }
};

ServerSettings SettingsFrom(const BotOptions& options) {
  ServerSettings settings;
  settings.port = options.port;
  settings.games = options.games;
  settings.maxGames = options.maxGames;
  settings.maxPerAddress = options.maxPerAddress;
  settings.maxSilent = options.maxSilent;
  settings.idleSeconds = options.idleSeconds;
  return settings;
}

}  // namespace

int RunBotServer(const BotOptions& options, std::ostream& err, bool& outputHeld) {
  // One seed per game from the one drawn at start, without a system call per game.
  std::uint64_t seedState = options.seed ? 0 : SystemSeed();
  const GameMaker makeGame = [&options, &seedState](std::uint64_t number) {
    const std::uint64_t seed = options.seed ? *options.seed : NextRandom(seedState);
    return std::make_unique<BotHostGame>(
        NewGame(BotRole::Host, Strategy(options.strategy, seed), options.roundLimit), number,
        options.verbose);
  };
  return Serve(SettingsFrom(options), makeGame, err, outputHeld);
}
