#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serve/address_ranges.h"
#include "serve/server.h"

// The command line of marrowvex-server: the rooms (ports) and the limits of the relay.

enum class ServerMode { Serve, Help, Version };

// The server's limits unless the command line sets them.
inline constexpr std::uint32_t DefaultPartnerWaitSeconds = 300;
inline constexpr std::uint32_t DefaultServerMaxGames = 1000;
inline constexpr std::uint32_t DefaultServerMaxPerAddress = 20;
inline constexpr std::uint32_t DefaultServerIdleSeconds = 600;
// 0: half the open-files limit, as the engine reads it at start (SilentBudget).
inline constexpr std::uint32_t DefaultServerMaxSilent = 0;
// Each room holds a listening socket: a range must not eat the descriptors the players need.
inline constexpr std::size_t MaxRooms = 1024;

struct ServerOptions {
  ServerMode mode = ServerMode::Help;
  std::vector<std::uint16_t> ports;  // the rooms, in the order given, each once; never 0
  std::uint32_t partnerWaitSeconds = DefaultPartnerWaitSeconds;
  std::optional<std::uint32_t> botAfterSeconds;  // unset: no game against the computer
  // Games at once (pairs, games against the computer and players waiting for a partner), players
  // from one address at once, clients not greeted yet at once, the longest wait for a pick, the
  // drain after a restart in place.
  ServingLimits limits{DefaultServerMaxGames, DefaultServerMaxPerAddress, DefaultServerMaxSilent,
                       DefaultServerIdleSeconds, DefaultDrainSeconds};
  bool verbose = false;    // a line per round
  NetworkOptions network;  // --listen, --proxy-from, --metrics
};

struct ParsedServerOptions {
  std::optional<ServerOptions> options;
  std::string error;  // what is wrong with the command line, set when options is empty
};

// Reads the arguments after the program's name. `--help` or `--version` anywhere wins over
// everything else; otherwise any fault in the command line is an error.
ParsedServerOptions ParseServerOptions(const std::vector<std::string>& arguments);

// The text `--help` prints.
std::string ServerUsageText();
