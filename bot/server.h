#pragma once

#include "bot/options.h"
#include "bot/session.h"

// `marrowvex-bot host`: plays every client that connects at once, each at its own pace, on one
// thread with one event loop over non-blocking sockets. A client that does not greet within ten
// seconds is dropped; one that does not pick within the idle time is told "Bye!" and dropped;
// beyond --max-games games in progress, or --max-per-address from one address, a client with a
// valid greeting is refused as marrowvex's host refuses. SIGINT and SIGTERM stop accepting and
// tell every game in progress "Bye!".
// Writes "listening on port P" first, then a line per game, refusal and drop, and a summary line
// at the end; problems that end the program go to the error stream. Returns the exit status: 0
// after the games or a stop, 1 when it cannot listen.
int RunBotServer(const BotOptions& options, BotStreams streams);
