/*
 * Puts the bot behind the server: RunBotServer turns the options into settings and a game maker
 * and hands both to Serve. The maker builds a BotHostGame, which passes each event on to the
 * functions of bot/game.h and turns their steps into the server's form. The games draw their seeds
 * from one SeedSource, held by reference, so it has to live as long as the maker is used.
 */
#include "bot/host_game.h"

#include <memory>
#include <string>

#include "bot/game.h"
#include "serve/served_game.h"
#include "serve/server.h"

namespace {

// A step of the bot's game as the server takes it: with its round line when rounds are logged.
ServedStep Served(const GameStep& step, std::uint64_t number, bool verbose) {
  // Whether a round was finished is passed on even when no line is logged for it.
  ServedStep served{step.send, {}, {}, step.round.has_value(), {}};
  if (verbose && step.round) {
    served.logLine = RoundLine(number, *step.round);
  }
  return served;
}

struct BotHostGame : ServedGame {
  BotHostGame(const BotGame& newGame, std::uint64_t gameNumber, bool verboseLog, bool coachLine,
              std::optional<std::uint16_t> gameRoom)
      : game(newGame), number(gameNumber), verbose(verboseLog), coach(coachLine), room(gameRoom) {}
  BotGame game;
  std::uint64_t number;
  bool verbose;
  bool coach;  // the coach's line follows the game's
  std::optional<std::uint16_t> room;

  // Goes past TakeGreeting, so the step holds the acceptance without the bot's own greeting.
  ServedStep Open() override { return Served(AcceptClient(game), number, verbose); }
  ServedStep Receive(std::string_view message) override {
    return Served(TakeMessage(game, message), number, verbose);
  }
  ServedStep End(GameEnd end) override { return Served(EndGame(game, end), number, verbose); }
  // The `::` is needed: the member of the same name hides the free function.
  [[nodiscard]] bool IsOver() const override { return ::IsOver(game); }
  [[nodiscard]] GameEnd Ending() const override { return game.end; }
  [[nodiscard]] std::string EndLine(std::string_view address) const override {
    if (room) {
      return GameTitle(number, *room) + ": " + std::string(address) + " vs the computer " +
             ScoreText(game);
    }
    return EndLines(number, address, game, coach);
  }
};

ServerSettings SettingsFrom(const BotOptions& options) {
  ServerSettings settings;
  settings.ports = {options.port};
  settings.gamesToPlay = options.games;
  Limits(settings) = options.limits;
  settings.network = options.network;
  return settings;
}

}  // namespace

SeedSource NewSeedSource(std::optional<std::uint64_t> fixed) {
  // The system is asked for a seed only when none is fixed; a fixed one leaves `state` unread.
  return {fixed, fixed ? 0 : SystemSeed()};
}

std::uint64_t NextSeed(SeedSource& seeds) {
  // A fixed seed goes to every game alike, so each starts its strategy from the same seed.
  return seeds.fixed ? *seeds.fixed : NextRandom(seeds.state);
}

GameMaker BotGameMaker(const BotHosting& hosting, SeedSource& seeds) {
  // `hosting` is copied, as RunBotServer passes a temporary that is gone before the first game.
  return
      [hosting, &seeds](std::uint64_t number, std::uint16_t room) -> std::unique_ptr<ServedGame> {
        const BotGame game =
            NewGame(BotRole::Host, Strategy(hosting.strategy, NextSeed(seeds)), hosting.roundLimit);
        return std::make_unique<BotHostGame>(
            game, number, hosting.verbose, hosting.coach,
            hosting.namesRoom ? std::optional<std::uint16_t>(room) : std::nullopt);
      };
}

int RunBotServer(const BotOptions& options, const ProgramStart& start, std::ostream& err,
                 bool& standardOutputBlocked) {
  SeedSource seeds = NewSeedSource(options.seed);
  GameMakers makers;
  makers.solo = BotGameMaker(
      {options.strategy, options.roundLimit, options.verbose, options.coach, false}, seeds);
  ServerSettings settings = SettingsFrom(options);
  settings.start = start;
  return Serve(settings, makers, err, standardOutputBlocked);
}
