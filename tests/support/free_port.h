#pragma once

#include <cstdint>

// The ports the system hands out by itself, to outgoing connections and to a bind to port 0.
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

// This system's range: /proc/sys/net/ipv4/ip_local_port_range (read from this process's network
// namespace), or, where that file does not exist, every port from 32768 up.
PortRange EphemeralPorts();

// A port for a program to listen on, free right now and kept free by the system until it is
// bound: it lies outside the ephemeral range (so no outgoing connection can take it in between),
// from 1024 up, and was listened on and released here exactly as the program listens (every
// address, the program's socket options). The search starts at a random port and tries each
// candidate once. 0 when no port qualifies.
std::uint16_t FreePort();
