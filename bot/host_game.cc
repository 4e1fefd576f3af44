#include "bot/host_game.h"

#include <memory>
#include <string>

#include "bot/game.h"
#include "bot/served_game.h"
#include "bot/server.h"

namespace {

// A step of the bot's game as the server takes it: with its round line when rounds are logged.
ServedStep Served(const GameStep& step, std::uint64_t number, bool verbose) {
  ServedStep served{step.send, {}};
  if (verbose && step.round) {
    served.logLine = RoundLine(number, *step.round);
  }
  return served;
}

// The bot's side of one game, as the server feeds it.
struct BotHostGame : ServedGame {
  BotHostGame(const BotGame& newGame, std::uint64_t gameNumber, const BotOptions& options)
      : game(newGame), number(gameNumber), verbose(options.verbose), coach(options.coach) {}
  BotGame game;
  std::uint64_t number;
  bool verbose;
  bool coach;  // the coach's line follows the game's

  ServedStep Open() override { return Served(AcceptClient(game), number, verbose); }
  ServedStep Take(std::string_view message) override {
    return Served(TakeMessage(game, message), number, verbose);
  }
  ServedStep End(GameEnd end) override { return Served(EndGame(game, end), number, verbose); }
  [[nodiscard]] bool IsOver() const override { return ::IsOver(game); }
  [[nodiscard]] std::string EndLine(std::string_view address) const override {
    return EndLines(number, address, game, coach);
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
        options);
  };
  return Serve(SettingsFrom(options), makeGame, err, outputHeld);
}
