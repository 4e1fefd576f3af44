/*
 * Measures and prints the report one section at a time, leaving the figures to be judged in a
 * shared Summary. The three Report functions fill different fields of it, and PrintSummary turns
 * these and the settings into the result line, so it belongs after them: a section that has not
 * run leaves its fields at their initial values. Speed and start-up are set against a floor
 * program run in the same loop, memory against a bare SFML process.
 */
#include "bench/report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "bench/command_line.h"
#include "bench/matches.h"
#include "bench/memory.h"
#include "bench/processes.h"
#include "bench/startup.h"
#include "bench/statistics.h"

std::string KiB(double value) { return Grouped(value) + " KiB"; }

void ReportRounds(const Settings& settings, Summary& summary) {
  // Set-up first, then every N, the two programs taking turns so that drift hits both alike.
  std::vector<std::uint32_t> counts = {0};
  // counts, real and floor share their indices: 0 is the set-up match and i >= 1 is
  // settings.rounds[i - 1]. Rounds of {1000, 50000} give counts of {0, 1000, 50000}.
  counts.insert(counts.end(), settings.rounds.begin(), settings.rounds.end());
  std::vector<Figures> real;
  std::vector<Figures> floor;
  for (const std::uint32_t rounds : counts) {
    // The 0-round match has its own repeat count because its figures are taken off those of every
    // other count, so an error in it would reach all the rows.
    const int repeats = rounds == 0 ? settings.setUpRepeats : settings.repeats;
    std::vector<Match> realRuns;
    std::vector<Match> floorRuns;
    for (int run = 0; run < repeats; ++run) {
      realRuns.push_back(PlayMatch(marrowvexPath, rounds));
      floorRuns.push_back(PlayMatch(FloorPath, rounds));
    }
    // One entry is pushed to each list per count, which is what keeps real[i] and floor[i] in step
    // with counts[i].
    real.push_back(Summarise(realRuns));
    floor.push_back(Summarise(floorRuns));
  }

  std::printf(
      "Rounds: two processes over 127.0.0.1, scripted through stdin pipes, stdout to /dev/null.\n"
      "Best of %d run(s); a 0-round match (best of %d) is taken off as set-up. CPU is user +\n"
      "system of both players; waits are the times a player blocked.\n",
      settings.repeats, settings.setUpRepeats);
  // Without two CPUs both entries are -1, so looking at the first is enough.
  if (playerCpus[0] >= 0) {
    std::printf("Host and client run pinned to CPUs %d and %d.\n", playerCpus[0], playerCpus[1]);
  }
  std::printf("%8s  %-10s %10s %13s %12s %12s %14s\n", "rounds", "program", "rounds/s",
              "CPU us/round", "host writes", "waits/round", "host peak RSS");
  // Starts at 1 because index 0 is the set-up that PerRound takes off.
  for (std::size_t i = 1; i < counts.size(); ++i) {
    const RoundFigures own = PerRound(real[i], real[0], counts[i]);
    const RoundFigures base = PerRound(floor[i], floor[0], counts[i]);
    // The two ratios point opposite ways. 8000 rounds/s against the floor's 10000 gives a rate
    // ratio of 0.80, where lower is worse; 30 us of CPU against 20 gives 1.50, where higher is
    // worse.
    const double rateRatio = own.roundsPerSecond / base.roundsPerSecond;
    const double cpuRatio = own.cpuPerRound / base.cpuPerRound;
    // Hence the maximum for CPU and the minimum for rate. Summary starts them at 0 and 1e9, so the
    // first count replaces both; CPU ratios of 1.2 and then 1.5 leave 1.5.
    summary.worstCpuRatio = std::max(summary.worstCpuRatio, cpuRatio);
    summary.worstRateRatio = std::min(summary.worstRateRatio, rateRatio);
    for (const auto& [name, figures] : {std::pair{"marrowvex", own}, std::pair{"floor", base}}) {
      // cpuPerRound is in seconds and its column in microseconds: 0.000025 prints as 25.00.
      std::printf("%8s  %-10s %10s %13.2f %12.2f %12.2f %14s\n", Grouped(counts[i]).c_str(), name,
                  Grouped(figures.roundsPerSecond).c_str(), figures.cpuPerRound * 1e6,
                  figures.writesPerRound, figures.waitsPerRound,
                  KiB(static_cast<double>(figures.peakKiB)).c_str());
    }
    std::printf("%8s  %-10s %10.2f %13.2f\n", "", "ratio", rateRatio, cpuRatio);
  }
  if (settings.repeats == 1) {
    std::printf("One short run each: these ratios only show that the benchmark works.\n");
  }
  std::printf(
      "Set-up (0 rounds): marrowvex %.1f ms wall, %.1f ms CPU; floor %.1f ms wall, %.1f ms "
      "CPU\n\n",
      real[0].wallSeconds * 1e3, real[0].cpuSeconds * 1e3, floor[0].wallSeconds * 1e3,
      floor[0].cpuSeconds * 1e3);

  const Memory bare = BareMemory();
  // settings.rounds must hold at least one count for real[1] to exist, and must ascend for these
  // names to hold. With a single count both refer to the same figures and the growth is 0.
  const Figures& fewest = real[1];
  const Figures& most = real.back();
  // Signed, so it goes below zero when the longer match peaked lower.
  summary.peakGrowthKiB = most.peakKiB - fewest.peakKiB;
  // The cast keeps the fraction: 9000 KiB over 6000 is 1.5, not 1.
  summary.peakRatio = static_cast<double>(most.peakKiB) / bare.peakKiB;
  std::printf(
      "Memory of the marrowvex host: peak RSS (VmHWM; median and range of the runs), and its\n"
      "private part (RssAnon) while it waits after the last round\n");
  std::printf("  %-22s %12s %24s %12s\n", "", "peak RSS", "range", "private");
  // The same two entries as `fewest` and `most`, so the peak growth in the summary is the
  // difference between the peaks of these rows.
  for (const std::size_t i : {std::size_t{1}, counts.size() - 1}) {
    const std::string range = Grouped(static_cast<double>(real[i].lowestPeakKiB)) + " .. " +
                              Grouped(static_cast<double>(real[i].highestPeakKiB));
    std::printf("  after %8s rounds  %12s %24s %12s\n", Grouped(counts[i]).c_str(),
                KiB(static_cast<double>(real[i].peakKiB)).c_str(), range.c_str(),
                KiB(static_cast<double>(real[i].privateKiB)).c_str());
  }
  std::printf("  %-22s %12s %24s %12s\n", "bare SFML process", KiB(bare.peakKiB).c_str(), "",
              KiB(bare.privateKiB).c_str());
  std::printf("  %-22s %12.3f %24s %12.3f\n\n", "host / bare", summary.peakRatio, "",
              static_cast<double>(most.privateKiB) / bare.privateKiB);
}

void ReportWaiting(const Settings& settings, Summary& summary) {
  // Measured before the heading is printed, so a Failure thrown here leaves no half-printed
  // section.
  summary.waiting = MeasureWaiting(settings.blockedFor);
  std::printf("Waiting: the marrowvex host left blocked for %.1f s\n",
              static_cast<double>(settings.blockedFor.count()) / 1e3);
  for (const auto& [what, spent] : {std::pair{"in accept", summary.waiting.inAccept},
                                    std::pair{"on its peer's pick", summary.waiting.onPeer}}) {
    std::printf("  %-24s %4ld ticks  %10lld ns on a CPU  %4ld wake-ups\n", what, spent.ticks,
                spent.runNanoseconds, spent.wakeUps);
  }
  std::printf("\n");
}

void ReportStartUp(const Settings& settings, Summary& summary) {
  std::vector<double> real;
  std::vector<double> trivial;
  std::vector<double> bare;
  // The three programs are started in turn within each run, so a slow spell of the machine falls
  // on all of them and not on one.
  for (int run = 0; run < settings.startRepeats; ++run) {
    real.push_back(SecondsToFirstByte(marrowvexPath));
    trivial.push_back(SecondsToFirstByte(FloorPath));
    bare.push_back(SecondsToFirstByte(BarePath));
  }
  // A ratio of medians, so a single slow start hardly moves it: 12 ms over 1.5 ms is 8.00. Median
  // needs at least one value, so startRepeats must be 1 or more.
  summary.startRatio = Median(real) / Median(trivial);
  std::printf("Start-up: fork to the first byte on stdout, median of %d\n", settings.startRepeats);
  std::printf("  %-46s %7.3f ms\n", "marrowvex (banner)", Median(real) * 1e3);
  std::printf("  %-46s %7.3f ms\n", "trivial process (the floor: libc, libstdc++)",
              Median(trivial) * 1e3);
  std::printf("  %-46s %7.3f ms\n", "bare SFML process", Median(bare) * 1e3);
  std::printf("  %-46s %7.2f\n\n", "marrowvex / trivial", summary.startRatio);
}

void PrintSummary(const Settings& settings, const Summary& summary) {
  // rounds_first and rounds_last name the two counts that peak_growth_kib lies between. Both come
  // from settings.rounds, which must not be empty.
  PrintResult({{"worst_cpu_ratio", summary.worstCpuRatio},
               {"worst_rate_ratio", summary.worstRateRatio},
               {"peak_growth_kib", static_cast<double>(summary.peakGrowthKiB)},
               {"rounds_first", settings.rounds.front()},
               {"rounds_last", settings.rounds.back()},
               {"peak_ratio", summary.peakRatio},
               {"accept_ticks", static_cast<double>(summary.waiting.inAccept.ticks)},
               {"peer_ticks", static_cast<double>(summary.waiting.onPeer.ticks)},
               {"start_ratio", summary.startRatio},
               {"repeats", settings.repeats},
               {"start_repeats", settings.startRepeats}});
}
