// Opens many protocol clients at once against a host on 127.0.0.1, or pairs of them through a
// relay, and reports what the games and the host's process did. It reports and never judges: the
// exit status only says whether it could run. The last line sums the figures up as key=value
// pairs for the driver; --latency-csv and --served-csv keep the distributions behind them.
// --help lists the options.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/resource.h>
#include <unistd.h>

#include "bench/command_line.h"
#include "bench/load.h"
#include "bench/processes.h"

namespace {

using std::chrono::milliseconds;

// More rooms than a relay may have would only be a typing mistake.
constexpr std::uint64_t MostRooms = 1024;

// Descriptors the process needs besides its clients: standard streams, epoll, /proc reads.
constexpr std::uint64_t SpareFiles = 16;

// A port or a range FIRST-LAST, each port once.
std::vector<std::uint16_t> Ports(std::string_view option, std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    // The cast to 16 bits loses nothing, because the number is asked for within 1 to 65535; the
    // same bounds cover both ends of a range.
    return {static_cast<std::uint16_t>(Number(option, text, 1, 65535))};
  }
  const std::uint64_t from = Number(option, text.substr(0, dash), 1, 65535);
  // The first port is the lower bound for the last, so a range cannot run backwards, and its
  // length is capped at MostRooms. From 7000 the last port may be 8023 at most; from 65000 the cap
  // is 65535 instead.
  const std::uint64_t to = Number(option, text.substr(dash + 1), from,
                                  std::min<std::uint64_t>(65535, from + MostRooms - 1));
  std::vector<std::uint16_t> ports;
  // The counter is 64 bits wide so that a range ending at 65535 ends the loop; a 16-bit one would
  // wrap to 0 and go on.
  for (std::uint64_t port = from; port <= to; ++port) {
    ports.push_back(static_cast<std::uint16_t>(port));
  }
  return ports;
}

// Where the distributions behind the summary go, when asked for.
struct Outputs {
  // An empty path means the file was not asked for, and main then skips it.
  std::string latencyCsv;
  std::string servedCsv;
};

// A count of clients or pairs, rounds and the like, from 1 to `highest`.
std::uint32_t Count(std::string_view option, std::string_view text, std::uint64_t highest) {
  // The result is cut to 32 bits, so `highest` must fit in them, as the bounds passed in Parse do.
  return static_cast<std::uint32_t>(Number(option, text, 1, highest));
}

// Builds the options in two steps: the handlers in the table store what the command line gives,
// then the defaults that depend on other options are worked out. Those must wait until every
// option has been read, since options may come in any order.
LoadOptions Parse(int argc, char** argv, Outputs& outputs) {
  LoadOptions options;
  options.clients = 100;
  options.rounds = 10;
  // Zero stands for "not given", which is unambiguous because --deadline-seconds starts at 1. The
  // two flags below do the same job for options whose fields already hold a default that cannot be
  // told from a given value.
  std::uint64_t deadlineSeconds = 0;
  bool replyLimitGiven = false;
  bool inFlightGiven = false;
  const auto hostPid = [&](std::string_view pid) {
    options.hostPid = static_cast<pid_t>(Number("--host-pid", pid, 1, 4194304));
  };
  const std::vector<Option> table = {
      {"--port", "P[-Q]",
       "the host's port on 127.0.0.1, or a range of a relay's rooms, taken\n"
       "in turn (required)",
       [&](std::string_view text) { options.ports = Ports("--port", text); }},
      {"--clients", "N", "games at once, a client each, against a host (100)",
       [&](std::string_view text) {
         // --clients and --pairs set the same two fields, so whichever handler runs last decides
         // both the number of clients and whether they are paired.
         options.clients = Count("--clients", text, 1000000);
         options.paired = false;
       }},
      {"--pairs", "N", "games at once, two clients each, paired by a relay",
       [&](std::string_view text) {
         // Clients are counted singly even when paired: --pairs 50 stores 100, and PrintHeader
         // halves it again. The limit of 500000 pairs therefore matches the 1000000 of --clients.
         options.clients = 2 * Count("--pairs", text, 500000);
         options.paired = true;
       }},
      {"--rounds", "R", "rounds per game (10)",
       [&](std::string_view text) { options.rounds = Count("--rounds", text, 100000000); }},
      {"--pace-ms", "MS", "time between one client's picks; 0, the default, is full speed",
       [&](std::string_view text) {
         options.pace = milliseconds(Number("--pace-ms", text, 0, 3600000));
       }},
      {"--connects-in-flight", "K", "connects not yet greeted by the host, at most (1024)",
       [&](std::string_view text) {
         options.connectsInFlight = Count("--connects-in-flight", text, 1000000);
         inFlightGiven = true;
       }},
      {"--idle-seconds", "S", "hold every game silent this long after its acceptance, play none",
       [&](std::string_view text) {
         options.idle = std::chrono::seconds(Count("--idle-seconds", text, 3600));
       }},
      {"--crowd", "",
       "a flash crowd of --clients: play none, leave once all are answered;\n"
       "all connect at once unless --connects-in-flight says otherwise",
       [&](std::string_view) { options.crowd = true; }},
      {"--host-pid", "PID", "the host's process, for its CPU, memory and descriptors", hostPid},
      {"--bot-pid", "PID", "the same as --host-pid", hostPid},
      {"--source-addresses", "A", "connect from 127.0.0.1 and the next A-1 addresses in turn (1)",
       [&](std::string_view text) {
         options.sourceAddresses = Count("--source-addresses", text, 65536);
       }},
      {"--reply-limit-ms", "MS",
       "longest wait for one message of the host (10000; paired, 10000\n"
       "plus the pace, as a pick waits for the partner's)",
       [&](std::string_view text) {
         options.replyLimit = milliseconds(Count("--reply-limit-ms", text, 3600000));
         replyLimitGiven = true;
       }},
      {"--deadline-seconds", "S", "bound on the whole run (from the other figures when not given)",
       [&](std::string_view text) { deadlineSeconds = Count("--deadline-seconds", text, 86400); }},
      {"--seed", "S", "seed of the clients' picks (1)",
       [&](std::string_view text) { options.seed = Number("--seed", text, 0, UINT64_MAX); }},
      {"--restart-after-ms", "MS",
       "send the host (--host-pid) SIGUSR2 this long after play starts, and\n"
       "time the rounds in the second around it apart",
       [&](std::string_view text) {
         options.restartAfter = milliseconds(Count("--restart-after-ms", text, 86400000));
       }},
      {"--latency-csv", "FILE", "write the times behind the percentiles there (micros,count)",
       [&](std::string_view path) { outputs.latencyCsv = path; }},
      {"--served-csv", "FILE", "write when each client had its acceptance there (seconds,served)",
       [&](std::string_view path) { outputs.servedCsv = path; }},
  };
  // The checks in the lambda weigh options against each other, which no single handler could do,
  // as the other option might not have been read yet.
  ReadOptions(argc, argv, "marrowvex_load --port P[-Q] [option]...", table, [&] {
    if (options.ports.empty()) {
      throw UsageError("--port is required");
    }
    // The restart is a signal to the host's process, so it needs a process to go to; a pid of 0
    // means that none was given.
    if (options.restartAfter.count() > 0 && options.hostPid == 0) {
      throw UsageError("--restart-after-ms needs --host-pid");
    }
    if (options.crowd && (options.paired || options.idle.count() > 0)) {
      throw UsageError("--crowd takes --clients, and no --pairs or --idle-seconds");
    }
  });
  // A crowd of 500 gets 500 connects in flight, so that none waits for another to be greeted.
  // Doing this in the --crowd handler would miss a --clients that came after it.
  if (options.crowd && !inFlightGiven) {
    options.connectsInFlight = options.clients;
  }
  // A paired pick is answered only once the partner has picked too, so the wait includes up to the
  // pace. With a pace of 40 ms the default of 10000 ms becomes 10040; a limit given by hand is
  // left as it is.
  if (options.paired && !replyLimitGiven) {
    options.replyLimit += options.pace;
  }
  if (deadlineSeconds > 0) {
    options.deadline = std::chrono::seconds(deadlineSeconds);
  } else {
    // A minute of slack, twice the paced play, the idle window, and full speed at no less than
    // 50 000 rounds a second.
    const std::uint64_t fullSpeed = options.pace.count() == 0 && options.idle.count() == 0
                                        ? std::uint64_t{options.clients} * options.rounds / 50
                                        : 0;
    // The division by 50 turns rounds into milliseconds at 50 rounds each. 100 clients with 10
    // rounds at full speed add 20 ms to the minute; at a pace of 1000 ms the same game adds 2 * 10
    // s instead, giving 80 s. In a paired run both clients of a pair are counted, which doubles
    // the full-speed share.
    options.deadline = std::chrono::seconds(60) + 2 * options.pace * options.rounds + options.idle +
                       milliseconds(fullSpeed);
  }
  return options;
}

// Raises the soft limit on open files to the hard one; false when the clients still do not fit.
bool MakeRoomForClients(std::uint32_t clients) {
  // Must run before the clients connect, since each needs a descriptor of its own and a limit met
  // halfway would look like failed connects.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    return false;
  }
  const rlim_t before = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  // A process may raise its soft limit up to the hard one without privileges. If the call fails,
  // the old value goes back into the struct, so that the checks below work with the limit really
  // in force.
  if (before != files.rlim_max && ::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    files.rlim_cur = before;
  }
  // 1000 clients need 1016 descriptors. Seen from the other side, a limit of 1024 leaves room for
  // 1008 clients, which is the figure the message below gives.
  const std::uint64_t needed = clients + SpareFiles;
  if (files.rlim_cur != before) {
    std::printf("Open files: limit raised from %llu to %llu\n",
                static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(files.rlim_cur));
  }
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
    std::fprintf(stderr,
                 "marrowvex_load: %u clients do not fit under the open-files limit of %llu; at "
                 "most %llu do\n",
                 clients, static_cast<unsigned long long>(files.rlim_cur),
                 static_cast<unsigned long long>(files.rlim_cur - SpareFiles));
    return false;
  }
  return true;
}

// Prints the settings after the defaults have been worked out, so the output shows the limits the
// run really uses, including those nobody typed.
void PrintHeader(const LoadOptions& options) {
  if (options.paired) {
    std::printf("Load: %u pair(s) through the relay on 127.0.0.1:%u", options.clients / 2,
                options.ports.front());
  } else {
    std::printf("Load: %u client(s) against 127.0.0.1:%u", options.clients, options.ports.front());
  }
  // The first and last port are enough to name them all, because Ports builds a range without
  // gaps, in rising order.
  if (options.ports.size() > 1) {
    std::printf("-%u", options.ports.back());
  }
  std::printf(", ");
  // The order of the cases matters: a crowd or an idle run plays no rounds, so a pace given along
  // with either must not be reported as play.
  if (options.crowd) {
    std::printf("a flash crowd: each leaves once all are answered\n");
  } else if (options.idle.count() > 0) {
    std::printf("each silent for %.1f s after its acceptance\n",
                static_cast<double>(options.idle.count()) / 1e3);
  } else if (options.pace.count() > 0) {
    std::printf("%u round(s) each, one pick every %lld ms per client\n", options.rounds,
                static_cast<long long>(options.pace.count()));
  } else {
    std::printf("%u round(s) each at full speed\n", options.rounds);
  }
  // The deadline is kept in milliseconds and the division drops the rest, so 60020 ms is shown as
  // 60 s.
  std::printf("At most %u connect(s) in flight; reply limit %lld ms; deadline %lld s\n",
              options.connectsInFlight, static_cast<long long>(options.replyLimit.count()),
              static_cast<long long>(options.deadline.count() / 1000));
}

// Times are recorded in whole microseconds; the people's report shows milliseconds, while the
// summary line keeps microseconds.
double Millis(std::uint64_t micros) { return static_cast<double>(micros) / 1e3; }

// The picks the clients sent and had answered: against a host, each is read and answered with
// the host's own; through a relay, each is read and passed on to the partner. Either way one
// message in and one out for the host, so its CPU per message compares across the two.
std::uint64_t Messages(const LoadOptions& options, const LoadResult& result) {
  // A round of a pair holds two picks, one from each client, so 100 paired rounds make 200
  // messages and 100 rounds against a host make 100.
  return options.paired ? 2 * result.rounds : result.rounds;
}

void PrintGames(const LoadOptions& options, const LoadResult& result) {
  std::printf("  %-24s %u\n", "games completed", result.completed);
  // The total is followed by its parts in brackets, in the order of the GameFailure values. Kinds
  // with no failures are printed too, so the line has the same shape in each run.
  std::printf("  %-24s %u  (", "games failed", FailedGames(result));
  for (std::size_t kind = 0; kind < GameFailureKinds; ++kind) {
    std::printf("%s%s %u", kind == 0 ? "" : ", ", Describe(static_cast<GameFailure>(kind)),
                result.failed[kind]);
  }
  std::printf(")\n");
  std::printf("  %-24s %u\n", "games open at once", result.gamesOpen);
  std::printf("  %-24s %.3f s from the first connect\n", "all answered or failed",
              result.servedSeconds);
  if (result.closedUnanswered > 0) {
    std::printf("  %-24s %u\n", "closed unanswered", result.closedUnanswered);
  }
  if (result.rounds > 0) {
    // The lower bound on the play time keeps the division from being by zero when play was too
    // short to measure. PrintSummary uses the same bound, so both rates agree.
    std::printf("  %-24s %llu in %.2f s of play: %.0f rounds/s\n", "rounds",
                static_cast<unsigned long long>(result.rounds), result.playSeconds,
                static_cast<double>(result.rounds) / std::max(result.playSeconds, 1e-9));
    if (result.roundsHostFirst > 0) {
      std::printf("  %-24s %llu of them\n", "host picked first in",
                  static_cast<unsigned long long>(result.roundsHostFirst));
    }
    // What is timed differs by mode: a relay can answer only after the second pick of a round, so
    // the first player's wait for its partner stays out of the figure.
    std::printf("  %-24s p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                options.paired ? "2nd pick to both answers" : "pick to host's pick",
                Millis(Percentile(result.latency, 0.50)), Millis(Percentile(result.latency, 0.99)),
                Millis(result.latency.maxMicros));
  }
  if (result.idleSeconds > 0) {
    std::printf("  %-24s %.2f s\n", "idle window held", result.idleSeconds);
  }
  // Zero or more seconds means the signal was sent; a negative value means there was no restart to
  // report. The rounds around it and those before it are kept in separate distributions, so the
  // two p99 values can be compared directly.
  if (result.restartSeconds >= 0) {
    std::printf(
        "  %-24s %.2f s into play; p99 %.3f ms over %llu rounds around it, %.3f ms over "
        "%llu before\n",
        "restart signalled", result.restartSeconds, Millis(Percentile(result.aroundRestart, 0.99)),
        static_cast<unsigned long long>(result.aroundRestart.count),
        Millis(Percentile(result.beforeRestart, 0.99)),
        static_cast<unsigned long long>(result.beforeRestart.count));
  }
  std::printf("  %-24s %.2f s\n", "whole run", result.seconds);
  // Tells whether the clients or the host ran out of CPU first.
  std::printf("  %-24s %.2f s", "load tool CPU", result.ownCpuSeconds);
  // Without rounds there is nothing to divide by, so an idle or crowd run shows the CPU seconds
  // alone.
  if (result.rounds > 0) {
    std::printf(": %.2f us/round", result.ownCpuSeconds * 1e6 / static_cast<double>(result.rounds));
  }
  std::printf("\n");
}

// A negative figure means it was not measured. Each one is tested by itself, so that one missing
// reading leaves out its own line and not the others.
void PrintHost(const LoadOptions& options, const LoadResult& result) {
  const HostFigures& host = result.host;
  if (options.hostPid == 0) {
    std::printf("  host process not watched (no --host-pid)\n");
    return;
  }
  // Goes on after this message, since memory or descriptors may have been read even where the CPU
  // ticks were not.
  if (host.ticks < 0) {
    std::printf("  host process %d could not be read at the start or the end\n", options.hostPid);
  }
  // The kernel counts CPU time in ticks whose length depends on the system. At 100 ticks a second,
  // 250 ticks are 2.5 s, which over 100000 rounds gives 25 us a round. The scheduler's nanoseconds
  // beside it are finer and show how far tick rounding matters.
  const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  if (host.ticks >= 0 && result.rounds > 0) {
    const double rounds = static_cast<double>(result.rounds);
    const double messages = static_cast<double>(Messages(options, result));
    std::printf("  %-24s %ld ticks: %.2f us/round (scheduler: %.2f us/round, %.2f us/message)\n",
                "host CPU", host.ticks,
                static_cast<double>(host.ticks) / ticksPerSecond * 1e6 / rounds,
                static_cast<double>(host.runNanoseconds) / 1e3 / rounds,
                static_cast<double>(host.runNanoseconds) / 1e3 / messages);
  } else if (host.ticks >= 0) {
    std::printf("  %-24s %ld ticks from the last greeting to the last close\n", "host CPU",
                host.ticks);
  }
  // Leaves out the first and last quarter of the rounds, where games are still starting or ending:
  // of 100 rounds it covers 50. The round count is tested as well because it is the divisor.
  if (host.middleNanoseconds >= 0 && host.middleRounds > 0) {
    std::printf(
        "  %-24s %.2f us/round over the middle %llu rounds (scheduler)\n", "host CPU, middle half",
        static_cast<double>(host.middleNanoseconds) / 1e3 / static_cast<double>(host.middleRounds),
        static_cast<unsigned long long>(host.middleRounds));
  }
  if (host.idleTicks >= 0) {
    std::printf("  %-24s %ld ticks over the idle window\n", "host CPU idle", host.idleTicks);
  }
  // The cost of a game is the growth in memory between the two readings, so both must exist.
  // Growing from 3072 to 5120 KiB with 1024 games open gives 2.00 KiB per game; with no game open
  // it is shown as 0.
  if (host.openRssKiB >= 0 && host.startRssKiB >= 0) {
    const double perGame =
        result.gamesOpen > 0
            ? static_cast<double>(host.openRssKiB - host.startRssKiB) / result.gamesOpen
            : 0.0;
    std::printf("  %-24s %ld KiB with %u games open (%ld KiB before), %.2f KiB per game\n",
                "host RSS", host.openRssKiB, result.gamesOpen, host.startRssKiB, perGame);
  }
  if (host.peakRssKiB >= 0) {
    std::printf("  %-24s %ld KiB\n", "host peak RSS", host.peakRssKiB);
  }
  if (host.openFiles >= 0) {
    std::printf("  %-24s %ld with %u games open\n", "host descriptors", host.openFiles,
                result.gamesOpen);
  }
}

// A time for the summary line: -1 when no round was timed.
double Micros(const LoadResult& result, std::uint64_t micros) {
  // Tests the number of samples and not of rounds, as the two can differ: against a host that
  // picks first, a game has one sample fewer than it has rounds. The -1 keeps "nothing timed"
  // apart from a true time of 0.
  return result.latency.count == 0 ? -1 : static_cast<double>(micros);
}

// The p99 of `latencies` for the summary line: -1 when it holds no round.
double Micros(const Latencies& latencies) {
  return latencies.count == 0 ? -1 : static_cast<double>(Percentile(latencies, 0.99));
}

// Unlike the report above it, this leaves no figure out: what was not measured appears with its
// negative marker, so the driver finds the same keys after each run.
void PrintSummary(const LoadOptions& options, const LoadResult& result) {
  const HostFigures& host = result.host;
  // The failure counts are picked by position, so these keys depend on the order of the
  // GameFailure values. Reordering that enum, or adding to its middle, means changing the indices
  // here too.
  PrintResult({{"completed", result.completed},
               {"failed", FailedGames(result)},
               {"connect_failed", result.failed[0]},
               {"refused", result.failed[1]},
               {"closed_early", result.failed[2]},
               {"bad_bytes", result.failed[3]},
               {"timed_out", result.failed[4]},
               {"unanswered", result.closedUnanswered},
               {"served_ms", result.servedSeconds * 1e3},
               {"games_open", result.gamesOpen},
               {"rounds", static_cast<double>(result.rounds)},
               {"messages", static_cast<double>(Messages(options, result))},
               {"host_first", static_cast<double>(result.roundsHostFirst)},
               {"rounds_per_second", result.rounds > 0 ? static_cast<double>(result.rounds) /
                                                             std::max(result.playSeconds, 1e-9)
                                                       : 0.0},
               {"p50_us", Micros(result, Percentile(result.latency, 0.50))},
               {"p99_us", Micros(result, Percentile(result.latency, 0.99))},
               {"max_us", Micros(result, result.latency.maxMicros)},
               {"restart_s", result.restartSeconds},
               {"around_restart_rounds", static_cast<double>(result.aroundRestart.count)},
               {"p99_around_restart_us", Micros(result.aroundRestart)},
               {"p99_before_restart_us", Micros(result.beforeRestart)},
               {"host_ticks", static_cast<double>(host.ticks)},
               {"host_run_ns", static_cast<double>(host.runNanoseconds)},
               {"host_middle_ns", static_cast<double>(host.middleNanoseconds)},
               {"middle_rounds", static_cast<double>(host.middleRounds)},
               {"host_idle_ticks", static_cast<double>(host.idleTicks)},
               {"host_rss_kib", static_cast<double>(host.openRssKiB)},
               {"host_peak_rss_kib", static_cast<double>(host.peakRssKiB)},
               {"host_files", static_cast<double>(host.openFiles)}});
}

// Writes `rows` (a header first) to `path`; false, with a word on stderr, when it cannot.
bool WriteCsv(const std::string& path, const std::vector<std::string>& rows) {
  // Mode "w" empties a file that already exists, so the rows of an earlier run do not survive
  // under the same name.
  std::FILE* file = std::fopen(path.c_str(), "w");
  bool written = file != nullptr;
  // Stops at the first row that fails, but still goes on to close the file below.
  for (std::size_t row = 0; written && row < rows.size(); ++row) {
    written = std::fprintf(file, "%s\n", rows[row].c_str()) >= 0;
  }
  // Output is buffered, so an error such as a full disk may show up only when closing flushes the
  // rest. That is why the result of the close counts as part of the writing.
  if (file != nullptr && std::fclose(file) != 0) {
    written = false;
  }
  if (!written) {
    std::fprintf(stderr, "marrowvex_load: cannot write %s\n", path.c_str());
  }
  return written;
}

// The round times, a row a time that occurred; the last bucket, which holds every slower one, at
// the slowest.
std::vector<std::string> LatencyRows(const Latencies& latencies) {
  std::vector<std::string> rows = {"micros,count"};
  // Relies on there being at least one bucket; with none, the subtraction would wrap around to a
  // huge index.
  const std::size_t last = latencies.buckets.size() - 1;
  for (std::size_t micros = 0; micros <= last; ++micros) {
    // The index of a bucket is its time in microseconds, so 3 rounds of 120 us give the row
    // "120,3". Times that never occurred get no row, which keeps the file short.
    if (latencies.buckets[micros] > 0) {
      const std::uint64_t shown = micros == last ? latencies.maxMicros : micros;
      rows.push_back(std::to_string(shown) + "," + std::to_string(latencies.buckets[micros]));
    }
  }
  return rows;
}

// Makes a running count out of the acceptance times, which must come in rising order: 0.010 and
// 0.012 give "0.010000,1" and "0.012000,2", read as how many clients had been served by then.
std::vector<std::string> ServedRows(const std::vector<double>& acceptedSeconds) {
  std::vector<std::string> rows = {"seconds,served"};
  for (std::size_t served = 0; served < acceptedSeconds.size(); ++served) {
    char row[48];
    // The row number plus one is the count, as the client at index 0 is the first served. The size
    // passed to snprintf cuts an overlong row short instead of letting it run past the buffer.
    std::snprintf(row, sizeof row, "%.6f,%zu", acceptedSeconds[served], served + 1);
    rows.emplace_back(row);
  }
  return rows;
}

}  // namespace

// Leads from the options through the room for descriptors to the run and its reports. Failed games
// do not change the exit status; it is 1 when the descriptors do not suffice, an exception ends
// the run or a CSV file cannot be written.
int main(int argc, char** argv) {
  Outputs outputs;
  const LoadOptions options = Parse(argc, argv, outputs);
  if (!MakeRoomForClients(options.clients)) {
    return 1;
  }
  PrintHeader(options);
  // When stdout is a pipe or a file it is buffered in full, and without the flush the header would
  // stay unseen for the whole run.
  std::fflush(stdout);
  try {
    const LoadResult result = RunLoad(options);
    PrintGames(options, result);
    PrintHost(options, result);
    // The files are written before the summary, so a summary line also tells the driver that the
    // files it asked for are complete. If the first cannot be written, the second is not tried.
    if ((!outputs.latencyCsv.empty() &&
         !WriteCsv(outputs.latencyCsv, LatencyRows(result.latency))) ||
        (!outputs.servedCsv.empty() &&
         !WriteCsv(outputs.servedCsv, ServedRows(result.acceptedSeconds)))) {
      return 1;
    }
    PrintSummary(options, result);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "marrowvex_load: %s\n", error.what());
    return 1;
  }
  return 0;
}
