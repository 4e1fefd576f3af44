#include "server/relay_server.h"

// Stand-in until the relay is built.
int RunRelayServer(const ServerOptions& /*options*/, std::ostream& err, bool& outputHeld) {
  outputHeld = false;
  err << "marrowvex-server: not built yet\n";
  return 1;
}
