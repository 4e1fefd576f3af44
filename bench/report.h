#pragma once

#include <string>

#include "bench/settings.h"
#include "bench/waiting.h"

// The sections of marrowvex_bench's report, each measured and printed to stdout in one go.

std::string KiB(double value);

// What the driver judges, gathered as the sections are printed.
struct Summary {
  double worstCpuRatio = 0;
  double worstRateRatio = 1e9;
  long peakGrowthKiB = 0;
  double peakRatio = 0;
  Waiting waiting{};
  double startRatio = 0;
};

void ReportRounds(const Settings& settings, Summary& summary);
void ReportWaiting(const Settings& settings, Summary& summary);
void ReportStartUp(const Settings& settings, Summary& summary);
// The result line: the figures above and the settings they were measured with.
void PrintSummary(const Settings& settings, const Summary& summary);
