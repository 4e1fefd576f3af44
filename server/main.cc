#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <SFML/System/Err.hpp>

#include "console/terminal.h"
#include "serve/system.h"
#include "server/options.h"
#include "server/relay_server.h"

int main(int argc, char** argv) {
  // Every problem is reported in the server's own words; SFML's diagnostics would only add noise.
  sf::err().rdbuf(nullptr);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParsedServerOptions parsed = ParseServerOptions(arguments);
  if (!parsed.options) {
    std::cerr << "marrowvex-server: " << parsed.error << "\nTry 'marrowvex-server --help'.\n";
    return 2;
  }
  const ServerOptions& options = *parsed.options;
  switch (options.mode) {
    case ServerMode::Help:
      std::cout << ServerUsageText();
      return 0;
    case ServerMode::Version:
      std::cout << "marrowvex-server 0.9\n";
      return 0;
    case ServerMode::Serve:
      break;
  }
  // A reader of the log that goes away (`| head -1`) must not end the games.
  IgnoreBrokenPipe();
  bool standardOutputBlocked = false;
  const ProgramStart start{ProgramFile(argc > 0 ? argv[0] : ""), arguments};
  const int status = RunRelayServer(options, start, std::cerr, standardOutputBlocked);
  if (standardOutputBlocked) {
    // Leaving through exit() would wait for standard output, which its reader holds up.
    std::_Exit(status);
  }
  return status;
}
