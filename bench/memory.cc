/*
 * Measures the memory of three bare processes in turn, each read from /proc while the process sits
 * alive in a read of its standard input. Closing that input lets it end before the next one
 * starts, and the medians keep one odd run from shifting the result.
 */
#include "bench/memory.h"

#include <vector>

#include <unistd.h>

#include "bench/processes.h"
#include "bench/settings.h"
#include "bench/statistics.h"

Memory BareMemory() {
  std::vector<double> peaks;
  std::vector<double> privates;
  for (int run = 0; run < 3; ++run) {
    Child bare(BarePath, Child::Output::Capture);
    const Clock::time_point deadline = Clock::now() + SetUpLimit;
    Require(PumpUntil(
                {&bare},
                [&] {
                  return bare.Exited() ||
                         (bare.GotOutput() && BlockedIn(bare.Pid(), ReadCalls, STDIN_FILENO));
                },
                deadline, ProcStep),
            "the bare SFML process never waited");
    // The wait above also ends when the process exits, and an exited process has no memory lines
    // left in its /proc status.
    Require(!bare.Exited(), "the bare SFML process ended early");
    peaks.push_back(static_cast<double>(ProcField(bare.Pid(), "status", "VmHWM:")));
    privates.push_back(static_cast<double>(ProcField(bare.Pid(), "status", "RssAnon:")));
    bare.CloseInput();
    Require(PumpUntil(
                {&bare}, [&] { return bare.Exited(); }, deadline),
            "bare SFML did not end");
  }
  return {Median(peaks), Median(privates)};
}
