#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "serve/address_ranges.h"
#include "serve/served_game.h"

// A server for many clients at once on one thread, with one event loop over non-blocking sockets:
// what serves connections, apart from the game each one plays (served_game.h).
//
// A client has a moment to greet (GreetingWait in engine.h). Once `maxSilent` clients that have not
// greeted are held, accepting waits (newcomers wait in the listen queue) until one greets, leaves
// or times out; an address holding more than its share of them meanwhile gives up its longest
// silent, once silent for a second, and out of descriptors the longest silent with nothing to
// read is closed to make room. A client whose stream ends has left, whatever it was doing; its
// last message is still answered. A client that greets gets our greeting, and a moment later (so
// that the two never arrive as one) the game's opening, or a refusal as marrowvex's host refuses:
// beyond `maxGames` games, `maxPerAddress` clients from its address, or once the `gamesToPlay`
// games have begun. A game counts towards the limits until its connections are closed, and so does
// a refusal; at most RefusalsAtOnce refusals wait at once, any more are closed untold. SIGINT,
// SIGTERM and SIGHUP stop accepting and end every game with the game's goodbye; a second one closes
// everything at once.
//
// Every port is a room. With a pair maker, a client that greets waits in its room for the next
// one to greet there, and the two play one relayed game; one left alone for `partnerWaitSeconds`
// is refused, or after `botAfterSeconds` (when set and shorter) plays a game of its own.
// Without one, every client plays a game of its own at once.
//
// Log: "listening on port P" per room first, a line per game, refusal and drop, a summary line
// at the end; the log never holds up the loop. Problems that end the program go to `err`.

// The limits that both programs' command lines set alike, each program with defaults of its own.
struct ServingLimits {
  std::uint32_t maxGames = 0;
  std::uint32_t maxPerAddress = 0;
  std::uint32_t maxSilent = 0;
  std::uint32_t idleSeconds = 0;  // longest wait for the next message of a game
  // After a restart in place, the games still going this long after the hand-over are told
  // goodbye and the old process ends.
  std::uint32_t drainSeconds = 0;
};

// How long an old process finishes its games after a restart in place, unless --drain says
// otherwise: most games end well within it, and an upgrade is done once it is over.
inline constexpr std::uint32_t DefaultDrainSeconds = 600;

// The options that set them, named alike in both programs' command lines.
struct LimitOption {
  std::string_view name;
  std::uint32_t ServingLimits::*limit;
};
inline constexpr LimitOption LimitOptions[] = {
    {"--max-games", &ServingLimits::maxGames},
    {"--max-per-address", &ServingLimits::maxPerAddress},
    {"--max-silent", &ServingLimits::maxSilent},
    {"--idle", &ServingLimits::idleSeconds},
    {"--drain", &ServingLimits::drainSeconds},
};

// The limit that the option `name` sets; null when it sets none.
// cppcheck-suppress constParameter ; the pointer it returns is written through
inline std::uint32_t* LimitNamed(ServingLimits& limits, std::string_view name) {
  for (const LimitOption& option : LimitOptions) {
    if (option.name == name) {
      return &(limits.*option.limit);
    }
  }
  return nullptr;
}

// How the program was started: a restart in place (SIGUSR2, Linux) starts its file anew with the
// same arguments.
struct ProgramStart {
  std::string file;                    // ProgramFile(argv[0]); empty: no restart in place
  std::vector<std::string> arguments;  // after the program's name
};

// The limits are its base, so that a program hands them over in one assignment (Limits) and the
// engine reads each by its own name.
struct ServerSettings : ServingLimits {
  std::vector<std::uint16_t> ports;            // one room each
  std::string_view program = "marrowvex-bot";  // names the program in `err`
  std::string_view summary = "host ended";     // begins the summary line
  std::uint32_t gamesToPlay = 0;  // games to begin before the server ends; 0: until stopped
  std::uint32_t partnerWaitSeconds = 0;
  std::optional<std::uint32_t> botAfterSeconds;
  // listenAddress: every room is bound there. proxyFrom: a connection from one of these must
  // begin with a PROXY header (ReadProxyHeader) whose player address then stands for the
  // connection's everywhere; from any other address none is honoured. metrics: RenderMetrics is
  // served over HTTP (ReadHttpRequest) on the same loop.
  NetworkOptions network;
  ProgramStart start;
};

inline ServingLimits& Limits(ServerSettings& settings) { return settings; }

// Returns the exit status: 0 after the games or a stop, 1 when it cannot listen.
// `standardOutputBlocked` is set when the log could not be written out at the end: the caller
// must then leave without flushing standard output.
int Serve(const ServerSettings& settings, const GameMakers& makers, std::ostream& err,
          bool& standardOutputBlocked);
