#include "serve/server.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "serve/engine.h"
#include "serve/log.h"
#include "serve/loop.h"
#include "serve/system.h"

namespace {

// Log text that may wait for a slow reader; beyond it lines are dropped and counted.
constexpr std::size_t LogCapacity = 1 << 16;
// How long the end waits for the log's reader to take the last lines.
constexpr std::chrono::milliseconds LogEndWait{2000};

}  // namespace

int Serve(const ServerSettings& settings, const GameMakers& makers, std::ostream& err,
          bool& standardOutputBlocked) {
  using namespace serving;
  standardOutputBlocked = false;
  // Raised before anything is opened: a thousand rooms need more than the usual soft limit.
  const std::optional<std::uint64_t> files = RaiseOpenFilesLimit();
  const std::uint64_t needed =
      StartFiles + settings.ports.size() + (settings.network.metrics ? 1 : 0);
  if (files && *files < needed) {
    // Said before the loop is made: its own failure to get one is no clean way out.
    err << settings.program << ": can not start: open files limited to " << *files
        << ", fewer than the " << needed << " it needs\n";
    return 1;
  }
  ServerLog log;
  const SocketsHandle sockets = OpenSockets(settings, log, err);
  if (!sockets) {
    return 1;
  }
  Engine engine(settings, makers, IoOf(*sockets));
  engine.openFilesLimit = files;
  engine.now = Clock::now();
  StartLog(log, WriteStandardOutput, LogCapacity);
  const std::string metrics = MetricsAddress(*sockets);
  Begin(engine, RoomPorts(*sockets), !metrics.empty());
  if (!metrics.empty()) {
    Log(engine, "metrics on " + metrics);
  }
  CheckOpenFiles(engine);
  RunLoop(*sockets, engine);
  standardOutputBlocked = !FinishLog(log, EndSummary(engine), LogEndWait);
  return 0;
}
