#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/process.h"

// marrowvex-bot as a process under test: the Linux build beside these tests, or the Windows exe
// named by MARROWVEX_WINDOWS_BOT_EXE, run under Wine.

using Arguments = std::vector<std::string>;

// What the bot host sends a client that greeted: its greeting and its acceptance.
inline const std::string BotGreetingAndAcceptance = std::string("MVX 0.9Let's go!\0", 17);

inline void StartBot(Child& bot, const Arguments& arguments) {
  const char* windowsBot = std::getenv("MARROWVEX_WINDOWS_BOT_EXE");
  if (windowsBot == nullptr) {
    StartProgramAt(bot, MARROWVEX_BOT_BINARY, arguments, false);
    return;
  }
  StartUnderWine(bot, windowsBot, arguments);
}

// Starts a bot host on a port the system chooses and returns that port (0 on failure).
inline std::uint16_t StartBotHost(Child& bot, Arguments arguments) {
  arguments.insert(arguments.begin(), {"host", "0"});
  StartBot(bot, arguments);
  const std::string announced = "listening on port ";
  if (!WaitForOutput(bot, announced) || !WaitForOutput(bot, "\n")) {
    return 0;
  }
  return static_cast<std::uint16_t>(std::stoul(bot.transcript.substr(announced.size())));
}
