#pragma once

#include <ostream>

#include "server/options.h"

// marrowvex-server: the event-loop server of marrowvex-bot, with every port a room where clients
// are paired in the order they greet and their rounds relayed. Writes "listening on port P" per
// room first, then a line per game, refusal and drop (per round with --verbose) and a summary line
// at the end; SIGUSR2 restarts it in place from `start`. Returns the exit status: 0 after a stop,
// 1 when it cannot listen on every port.
// `standardOutputBlocked`: the log could not be written out at the end, so the caller must leave
// without flushing standard output.
int RunRelayServer(const ServerOptions& options, const ProgramStart& start, std::ostream& err,
                   bool& standardOutputBlocked);
