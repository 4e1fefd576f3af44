/*
 * Turns the parsed options into server settings and two game makers, one for a lone player and one
 * for a pair, then hands control to Serve, whose result becomes the exit status.
 */
#include "server/relay_server.h"

#include "bot/host_game.h"
#include "serve/server.h"
#include "server/relay.h"

int RunRelayServer(const ServerOptions& options, const ProgramStart& start, std::ostream& err,
                   bool& standardOutputBlocked) {
  ServerSettings settings;
  settings.ports = options.ports;
  settings.program = "marrowvex-server";
  settings.summary = "server ended";
  Limits(settings) = options.limits;
  settings.partnerWaitSeconds = options.partnerWaitSeconds;
  settings.botAfterSeconds = options.botAfterSeconds;
  settings.network = options.network;
  settings.start = start;
  SeedSource seeds = NewSeedSource(std::nullopt);
  GameMakers makers;
  // A lone player meets the bot as the bot host plays it, with no limit on the rounds.
  makers.solo = BotGameMaker({StrategyKind::Adaptive, 0, options.verbose, false, true}, seeds);
  // The lambda holds `options` by reference: `makers` is local to this call, and the caller's
  // options outlive it.
  makers.pair = [&options](const PairOpening& opening) {
    return NewRelayedGame(opening, options.verbose);
  };
  return Serve(settings, makers, err, standardOutputBlocked);
}
