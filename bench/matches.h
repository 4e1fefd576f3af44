#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Scripted matches between two real processes of one program over 127.0.0.1.

struct Match {
  double wallSeconds;
  double cpuSeconds;  // host and client together, user + system
  long hostPeakKiB;
  long hostPrivateKiB;  // anonymous memory while it waits after the last round
  long hostWrites;      // write calls of the host in the whole match
  long waits;           // times host or client blocked (voluntary context switches)
};

// Plays `rounds` rounds of `program` against itself; retries twice when the port was taken.
// Throws Failure when a player hangs or fails.
Match PlayMatch(const std::string& program, std::uint32_t rounds);

// Repeated matches of one program at one N, summed up.
struct Figures {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  double hostWrites = 0;
  double waits = 0;
  long peakKiB = 0;
  long lowestPeakKiB = 0;
  long highestPeakKiB = 0;
  long privateKiB = 0;
};

Figures Summarise(const std::vector<Match>& matches);

// Per-round figures of one program: N rounds less a match of none.
struct RoundFigures {
  double roundsPerSecond;
  double cpuPerRound;
  double writesPerRound;
  double waitsPerRound;
  long peakKiB;
};

RoundFigures PerRound(const Figures& played, const Figures& setUp, std::uint32_t rounds);
