#pragma once

// The engine's loop on the system's own sockets: one file per system (loop_linux.cc: a plain
// epoll loop; loop_windows.cc: asio). It owns every socket, the listeners and the stop signals,
// reads when the engine wants a receive, and tells the engine each event (engine.h).

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "serve/engine.h"
#include "serve/log.h"
#include "serve/server.h"

namespace serving {

// What both back ends' Io has alike: the log the engine's lines go to.
struct LoggedIo : Io {
  explicit LoggedIo(ServerLog& serverLog) : log(serverLog) {}
  void Log(std::string_view line) override { LogLine(log, line); }
  std::uint64_t DroppedLogLines() override { return DroppedLines(log); }
  ServerLog& log;
};

struct Sockets;
struct SocketsDeleter {
  void operator()(Sockets* sockets) const;
};
using SocketsHandle = std::unique_ptr<Sockets, SocketsDeleter>;

// Listens on every room's port and on --metrics' address, and takes the stop signals; log lines
// go to `log`. Empty, having said why on `err`, when that cannot be done.
SocketsHandle OpenSockets(const ServerSettings& settings, ServerLog& log, std::ostream& err);
// The rooms' ports as listened on: port 0 given becomes the one the system chose.
std::vector<std::uint16_t> RoomPorts(const Sockets& sockets);
// "127.0.0.1:9100", where the metrics are served; empty without --metrics.
std::string MetricsAddress(const Sockets& sockets);
// What the engine asks of these sockets.
Io& IoOf(Sockets& sockets);
// Runs the loop until the engine is done.
void RunLoop(Sockets& sockets, Engine& engine);

}  // namespace serving
