// Plays scripted marrowvex matches at full speed and sets every figure against a yardstick run in
// the same go: the floor program for rounds, a bare SFML process for memory, a trivial process
// for start-up. It reports and never judges: its last line gives the figures the driver judges,
// and the exit status only says whether it could measure. --help lists the options.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "bench/command_line.h"
#include "bench/processes.h"
#include "bench/report.h"
#include "bench/settings.h"

std::string marrowvexPath = MARROWVEX_BINARY;
const std::string FloorPath = MARROWVEX_FLOOR_BINARY;
const std::string BarePath = MARROWVEX_BARE_BINARY;

namespace {

using std::chrono::milliseconds;

int Run(const Settings& settings) {
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("marrowvex benchmark: %ld cores, load average %.2f %.2f %.2f at start\n\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
  ChoosePlayerCpus();
  Summary summary;
  ReportRounds(settings, summary);
  std::fflush(stdout);
  ReportWaiting(settings, summary);
  std::fflush(stdout);
  ReportStartUp(settings, summary);
  PrintSummary(settings, summary);
  return 0;
}

std::vector<std::uint32_t> ParseRounds(std::string_view list) {
  std::vector<std::uint32_t> rounds;
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    rounds.push_back(
        static_cast<std::uint32_t>(Number("--rounds", list.substr(0, comma), 1, 10000000)));
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  if (rounds.empty()) {
    throw UsageError("--rounds needs at least one count");
  }
  return rounds;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::vector<std::uint32_t> rounds;
  ReadOptions(argc, argv, "marrowvex_bench [--quick] [--rounds N,N,...] [--marrowvex PATH]",
              {{"--quick", "", "100 and 200 rounds, one run each, short waits: for CI",
                [&](std::string_view) { quick = true; }},
               {"--rounds", "N,N,...", "the round counts to play (1000,10000,100000)",
                [&](std::string_view list) { rounds = ParseRounds(list); }},
               {"--marrowvex", "PATH", "the program to measure (the one built beside this)",
                [&](std::string_view path) { marrowvexPath = path; }}});
  Settings settings = quick ? Settings{{100, 200}, 1, 3, 11, milliseconds(500)}
                            : Settings{{1000, 10000, 100000}, 7, 7, 41, milliseconds(3000)};
  if (!rounds.empty()) {
    settings.rounds = rounds;
  }
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) {
    std::signal(signal, KillLiveAndQuit);
  }
  // The whole run is bounded too, in case a bound above never fires.
  ::alarm(quick ? 300 : 1800);
  try {
    return Run(settings);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "marrowvex_bench: %s\n", error.what());
    return 1;
  }
}
