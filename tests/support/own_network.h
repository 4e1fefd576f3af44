#pragma once

#include <cstdint>
#include <string>

#include "tests/support/peer.h"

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

// Empty on success, otherwise why the namespace could not be made (not root, or the system
// refused): the test skips with it.
std::string Enter(OwnNetwork& network);

// Sets the current namespace's loopback link up or down. False on failure.
bool SetLoopbackUp(bool up);

// A second network namespace of the test's own, joined to the current one by a veth pair as a
// machine on the local network is: NearAddress here, FarAddress there. Made from within an
// OwnNetwork, with iproute2's `ip`; it goes when the test process leaves its namespaces.
inline const char* const NearAddress = "192.0.2.1";
inline const char* const FarAddress = "192.0.2.2";
struct FarNetwork {
  int here = -1;   // the namespace the test runs in
  int there = -1;  // the far one
  FarNetwork() = default;
  FarNetwork(const FarNetwork&) = delete;
  FarNetwork& operator=(const FarNetwork&) = delete;
  ~FarNetwork();
};

// Empty on success, otherwise why the far namespace or its link could not be made.
std::string Join(FarNetwork& far);

// A client socket of the far namespace, from FarAddress, connected to NearAddress:`port`; empty
// on failure.
RawPeer ConnectFromFar(const FarNetwork& far, std::uint16_t port);

// Sets the far end of the link up or down. Down, the far machine is gone without a word: what is
// sent to it is lost and nothing comes back. False on failure.
bool SetFarLinkUp(const FarNetwork& far, bool up);
