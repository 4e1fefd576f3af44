#pragma once

struct Memory {
  double peakKiB;
  double privateKiB;
};

// Medians of a few bare SFML processes, each measured while it waits.
Memory BareMemory();
