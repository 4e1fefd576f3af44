#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/process.h"

// marrowvex-server as a process under test: started with free ports as its rooms, stopped as its
// operator stops it.

using Arguments = std::vector<std::string>;

// Starts marrowvex-server with `options` and `rooms` free ports (each a room) after them; returns
// those ports once the server has said it listens on each, or nothing when it did not.
inline std::vector<std::uint16_t> StartServer(Child& server, Arguments options,
                                              std::size_t rooms = 1) {
  std::vector<std::uint16_t> ports;
  while (ports.size() < rooms) {
    const std::uint16_t port = FreePort();
    if (port == 0) {
      return {};
    }
    bool taken = false;
    for (const std::uint16_t other : ports) {
      taken = taken || other == port;
    }
    if (!taken) {
      ports.push_back(port);
      options.push_back(std::to_string(port));
    }
  }
  StartProgramAt(server, MARROWVEX_SERVER_BINARY, options, false);
  for (const std::uint16_t port : ports) {
    if (!WaitForOutput(server, "listening on port " + std::to_string(port) + "\n")) {
      return {};
    }
  }
  return ports;
}

// StartServer with one room; returns its port, 0 on failure.
inline std::uint16_t StartServerRoom(Child& server, const Arguments& options) {
  const std::vector<std::uint16_t> ports = StartServer(server, options);
  return ports.empty() ? 0 : ports.front();
}

// Stops the server with SIGTERM and collects its log and exit status.
inline Ended StopServer(Child& server) {
  ::kill(server.pid, SIGTERM);
  return WaitForExit(server);
}
