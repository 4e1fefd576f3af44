#pragma once

#include <string>

#include "bench/settings.h"
#include "bench/waiting.h"

// The sections of marrowvex_bench's report, each measured and printed to stdout in one go.

std::string KiB(double value);

// What the targets are judged on, gathered as the sections are printed.
struct Verdicts {
  double worstCpuRatio = 0;
  double worstRateRatio = 1e9;
  long peakGrowthKiB = 0;
  bool oneRoundCount = false;
  double peakRatio = 0;
  Waiting waiting{};
  double startRatio = 0;
};

void ReportRounds(const Settings& settings, Verdicts& verdicts);
void ReportWaiting(const Settings& settings, Verdicts& verdicts);
void ReportStartUp(const Settings& settings, Verdicts& verdicts);
void ReportTargets(const Settings& settings, const Verdicts& verdicts);
