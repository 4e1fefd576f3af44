#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <SFML/System/Err.hpp>

#include "bot/host_game.h"
#include "bot/options.h"
#include "bot/session.h"
#include "console/terminal.h"
#include "serve/system.h"

namespace {

std::atomic<bool> stopRequested{false};

extern "C" void RequestStop(int /*signal*/) { stopRequested.store(true); }

}  // namespace

int main(int argc, char** argv) {
  // Every problem is reported in the bot's own words; SFML's diagnostics would only add noise.
  sf::err().rdbuf(nullptr);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParsedOptions parsed = ParseOptions(arguments);
  if (!parsed.options) {
    std::cerr << "marrowvex-bot: " << parsed.error << "\nTry 'marrowvex-bot --help'.\n";
    return 2;
  }
  const BotOptions& options = *parsed.options;
  switch (options.mode) {
    case BotMode::Help:
      std::cout << UsageText();
      return 0;
    case BotMode::Version:
      std::cout << "marrowvex-bot 0.9\n";
      return 0;
    case BotMode::Host:
    case BotMode::Join:
      break;
  }
  // A reader of the output that goes away (`| head -1`) must not end the games.
  IgnoreBrokenPipe();
  if (options.mode == BotMode::Host) {
    bool standardOutputBlocked = false;
    const ProgramStart start{ProgramFile(argc > 0 ? argv[0] : ""), arguments};
    const int status = RunBotServer(options, start, std::cerr, standardOutputBlocked);
    if (standardOutputBlocked) {
      // Leaving through exit() would wait for standard output, which its reader holds up.
      std::_Exit(status);
    }
    return status;
  }
  static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
  return RunBotJoin(options, {std::cout, std::cerr}, stopRequested);
}
