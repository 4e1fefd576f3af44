#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bot/strategy.h"
#include "serve/address_ranges.h"
#include "serve/server.h"

enum class BotMode { Host, Join, Help, Version };

// The host's limits unless the command line sets them.
inline constexpr std::uint32_t DefaultMaxGames = 1000;
inline constexpr std::uint32_t DefaultMaxPerAddress = 20;
inline constexpr std::uint32_t DefaultIdleSeconds = 600;
// 0: half the open-files limit, as the engine reads it at start (SilentBudget).
inline constexpr std::uint32_t DefaultMaxSilent = 0;

struct BotOptions {
  BotMode mode = BotMode::Help;
  std::uint16_t port = 0;
  std::string address;      // join only, as typed
  std::uint32_t games = 0;  // host only; 0: until stopped
  // Host only: games in progress at once, and from one address; clients not greeted yet at once;
  // the longest wait for a pick; the drain after a restart in place.
  ServingLimits limits{DefaultMaxGames, DefaultMaxPerAddress, DefaultMaxSilent, DefaultIdleSeconds,
                       DefaultDrainSeconds};
  std::uint32_t roundLimit = 0;  // 0: no limit
  StrategyKind strategy = StrategyKind::Adaptive;
  std::optional<std::uint64_t> seed;
  bool verbose = false;
  bool coach = false;      // a line on the peer's habits after each game
  NetworkOptions network;  // host only: --listen, --proxy-from, --metrics
};

struct ParsedOptions {
  std::optional<BotOptions> options;
  std::string error;  // what is wrong with the command line, set when options is empty
};

// Reads the arguments after the program's name. `--help` or `--version` anywhere wins over
// everything else; otherwise any fault in the command line is an error.
ParsedOptions ParseOptions(const std::vector<std::string>& arguments);

// The text `--help` prints.
std::string UsageText();
