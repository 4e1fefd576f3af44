#pragma once

#include <string>

// A network namespace of the test's own (Linux, root only). The test process moves into a fresh
// one (its children follow) and moves back when this ends, so that later tests in the same process
// see the machine's network again. Its loopback link starts down.
struct OwnNetwork {
  int previous = -1;
  bool entered = false;
  OwnNetwork() = default;
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;
  ~OwnNetwork();
};

// Empty on success, otherwise why the namespace could not be made.
std::string Enter(OwnNetwork& network);

// Sets the current namespace's loopback link up or down. False on failure.
bool SetLoopbackUp(bool up);
