#pragma once

#include <chrono>

#include "bench/processes.h"

struct Waiting {
  CpuSample inAccept;
  CpuSample onPeer;
};

// A host left in accept, then the same host left waiting for a pick its client has not made,
// each for `blockedFor`. Throws Failure when the host never blocks where it should.
Waiting MeasureWaiting(std::chrono::milliseconds blockedFor);
