#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <SFML/System/Err.hpp>

#include "bot/options.h"
#include "bot/session.h"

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
  static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
  if (options.mode == BotMode::Host) {
    return RunBotHost(options, {std::cout, std::cerr}, stopRequested);
  }
  return RunBotJoin(options, {std::cout, std::cerr}, stopRequested);
}
