#include <cstdlib>
#include <iostream>
#include <string>

#include <SFML/System/Err.hpp>

#include "console/terminal.h"
#include "server/relay_server.h"

// Scratch entry point for trying the relay: marrowvex-server PORT... [--partner-wait S] ...
int main(int argc, char** argv) {
  sf::err().rdbuf(nullptr);
  ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return static_cast<std::uint32_t>(std::stoul(argv[++i])); };
    if (a == "--partner-wait")
      options.partnerWaitSeconds = next();
    else if (a == "--bot-after")
      options.botAfterSeconds = next();
    else if (a == "--idle")
      options.idleSeconds = next();
    else if (a == "--max-games")
      options.maxGames = next();
    else if (a == "--max-per-address")
      options.maxPerAddress = next();
    else if (a == "--verbose")
      options.verbose = true;
    else
      options.ports.push_back(static_cast<std::uint16_t>(std::stoul(a)));
  }
  IgnoreBrokenPipe();
  bool held = false;
  const int status = RunRelayServer(options, std::cerr, held);
  if (held)
    std::_Exit(status);
  return status;
}
