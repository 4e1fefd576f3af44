#pragma once

#include <ostream>

#include "bot/options.h"

// `marrowvex-bot host`: the server (server.h) with the bot playing the host's side of every game.
// Writes "listening on port P" first, then a line per game ("game N: ..."), per round with
// --verbose, per refusal and drop, and a summary line at the end. Returns the exit status: 0 after
// the games or a stop, 1 when it cannot listen. `outputHeld`: see Serve.
int RunBotServer(const BotOptions& options, std::ostream& err, bool& outputHeld);
