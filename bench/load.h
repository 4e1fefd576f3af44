#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/types.h>

// Many protocol clients in one process and one event loop, played against a host on
// 127.0.0.1: each connects, greets, takes the acceptance, plays its rounds at full speed or at
// a pace, says "Bye!" and closes. Linux only (epoll).
//
// Paired, the clients play each other in twos through a relay that pairs clients greeting on the
// same port in the order they greet: the second of a pair greets only once the first has the
// relay's greeting, so no other client greets between them. Each round both pick, and each must
// then receive exactly the pick its partner sent, never before it has picked itself. After the
// last round one of the two says "Bye!" and leaves, and the other must then receive "Bye!".

struct LoadOptions {
  // The ports on 127.0.0.1, each a room of a relay; clients (or pairs) take them in turn.
  std::vector<std::uint16_t> ports;
  // Games at once: one client each against a host, two each when paired (an even number then).
  std::uint32_t clients = 1;
  bool paired = false;
  // Client i connects from 127.0.0.1 + i % sourceAddresses (127.0.0.1, 127.0.0.2, ...): with one
  // address, thousands of connections to one port make the kernel search long for a free port.
  std::uint32_t sourceAddresses = 1;
  std::uint32_t rounds = 1;
  // Time between one client's picks; zero sends the next pick as soon as the host's arrives.
  std::chrono::milliseconds pace{0};
  // Clients that have started to connect but have no greeting from the host yet, at most: a burst
  // as players make one, well past the clients not greeted yet that a server holds at once
  // (256 by default), which it must pace rather than drop; the bound only keeps a run of many
  // thousands from overflowing the host's listen backlog (4096) and timing out on the retries.
  std::uint32_t connectsInFlight = 1024;
  // A flash crowd: no rounds; once every client has its acceptance or has failed, each accepted
  // one says "Bye!" and leaves. Not paired: a relay pairs the crowd as it likes.
  bool crowd = false;
  // Above zero: every client stays silent this long after the acceptance, then leaves without
  // playing (paired, one of the two says "Bye!" and the other waits for it). The window starts
  // once every client has its acceptance or has failed.
  std::chrono::milliseconds idle{0};
  // The longest wait for any one message of the host (connect included); past it the game fails.
  std::chrono::milliseconds replyLimit{10000};
  // The whole run; whatever is still open then fails as timed out.
  std::chrono::milliseconds deadline{60000};
  std::uint64_t seed = 1;
  // Above zero: the host's (or relay's) process, watched through /proc.
  pid_t hostPid = 0;
  // Above zero, with hostPid: the host is sent SIGUSR2, to restart in place, this long after play
  // starts; the rounds around that moment are timed apart from those before it.
  std::chrono::milliseconds restartAfter{0};
};

enum class GameFailure { ConnectFailed, Refused, ClosedEarly, BadBytes, TimedOut };
inline constexpr std::size_t GameFailureKinds = 5;
const char* Describe(GameFailure failure);

// Times in microseconds: 1 µs buckets up to about 65 ms, and the exact maximum. Against a host,
// from a pick of ours leaving to the host's next pick arriving (a host that picks first has that
// next pick wait for ours all the same, so the time is its answer time either way). Paired, one
// per round of a pair: from the round's second pick leaving to the second of its two answers
// arriving.
struct Latencies {
  std::vector<std::uint32_t> buckets = std::vector<std::uint32_t>(65536, 0);
  std::uint64_t count = 0;
  std::uint64_t maxMicros = 0;
};
void Add(Latencies& latencies, std::uint64_t micros);
// The smallest bucket at or below which `share` (0..1] of the samples lie; 0 without samples.
std::uint64_t Percentile(const Latencies& latencies, double share);

// What the host's process spent and held; every field -1 where it was not watched or had gone.
struct HostFigures {
  // User + system from the moment every game was greeted (play starts) to the last close.
  long ticks = -1;
  long long runNanoseconds = -1;  // the same from schedstat, finer grained
  long startRssKiB = -1;          // before the first connect
  long openRssKiB = -1;           // once every game was greeted (or had failed)
  long peakRssKiB = -1;           // VmHWM at the end
  long openFiles = -1;            // descriptors once every game was greeted
  long idleTicks = -1;            // user + system over the idle window
  // Schedstat over the middle half of the rounds, from the round that makes a quarter of all to
  // the one that makes three quarters: play alone, away from the games' starts and ends.
  long long middleNanoseconds = -1;
  std::uint64_t middleRounds = 0;
};

// Counts games: a pair is one game, and fails once, as its first failing client fails.
struct LoadResult {
  std::uint32_t completed = 0;
  std::array<std::uint32_t, GameFailureKinds> failed{};
  std::uint32_t gamesOpen = 0;  // games accepted and not yet ended when the last one was greeted
  std::uint64_t rounds = 0;     // rounds played: a pick each way (paired: two picks relayed)
  std::uint64_t roundsHostFirst = 0;  // of them, rounds whose host pick came before ours (no time)
  double seconds = 0;                 // first connect to last close
  double servedSeconds = 0;           // first connect to the last acceptance or failure before it
  // Clients the host closed, or told "Bye!", before it answered their greeting either way.
  std::uint32_t closedUnanswered = 0;
  double playSeconds = 0;  // first pick sent to last host pick received
  double idleSeconds = 0;  // the idle window as it was held
  // Seconds from the first connect to each acceptance, in the order they came (paired, each
  // client's, as the relay pairs it).
  std::vector<double> acceptedSeconds;
  double ownCpuSeconds = 0;  // user + system of this process over the run
  Latencies latency;
  // With restartAfter: the rounds whose timed pick left within half a second either side of the
  // signal, and those that left before that window.
  Latencies aroundRestart;
  Latencies beforeRestart;
  double restartSeconds = -1;  // from the start of play to the signal; -1 when none was sent
  HostFigures host;
};

std::uint32_t FailedGames(const LoadResult& result);

// Runs the clients to the end. Throws Failure only when the event loop itself cannot run, or
// when the options are inconsistent (no port, an odd number of paired clients, a paired crowd).
LoadResult RunLoad(const LoadOptions& options);
