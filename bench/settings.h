#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// What marrowvex_bench measures and how often, and the programs it runs.
struct Settings {
  std::vector<std::uint32_t> rounds;
  int repeats;
  int setUpRepeats;
  int startRepeats;
  std::chrono::milliseconds blockedFor;
};

// Another build, such as a candidate fix, can stand in for the one built beside the benchmark.
extern std::string marrowvexPath;
extern const std::string FloorPath;
extern const std::string BarePath;
