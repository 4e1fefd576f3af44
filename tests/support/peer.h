#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "game/connection.h"
#include "tests/support/deadline.h"
#include "tests/support/free_port.h"

// A scripted peer on a raw socket (peer_posix.cc, peer_windows.cc): exact bytes out and in,
// half-closes and resets that SFML cannot make, and reads with a deadline so a silent program
// fails a test instead of hanging it.
struct RawPeer {
  int fd = -1;
  RawPeer() = default;
  explicit RawPeer(int handle) : fd(handle) {}
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  RawPeer(RawPeer&& other) noexcept : fd(other.fd) { other.fd = -1; }
  RawPeer& operator=(RawPeer&& other) noexcept;
  ~RawPeer();
};

inline constexpr Millis DefaultWait{10000};

// Connects `local` (the code under test) and `peer` over 127.0.0.1. False on failure.
bool ConnectLoopback(Connection& local, RawPeer& peer);

// Connects to 127.0.0.1:port, retrying until something listens there or `wait` ends.
RawPeer ConnectWhenListening(std::uint16_t port, Millis wait = DefaultWait);

// A raw listener on 127.0.0.1 at a free port (written to `port`).
RawPeer ListenLoopback(std::uint16_t& port, int backlog = 1);

// Accepts one connection on `listener`, or returns an empty peer when `wait` ends first.
RawPeer AcceptWithin(const RawPeer& listener, Millis wait = DefaultWait);

// True when a socket on this machine listens on `port` (the system's table of TCP sockets).
bool IsListening(std::uint16_t port);

// One IPv4 TCP socket of this machine (Linux), as the system's table lists it: its ports, its
// state (0x0A listening), bytes it sent and has not had acknowledged, bytes come and not read.
struct TcpRow {
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  unsigned state = 0;
  unsigned long sending = 0;
  unsigned long unread = 0;
};
std::vector<TcpRow> TcpTable();

// Waits until `port` is listened on (or, with `listening` false, no longer is).
bool WaitForListening(std::uint16_t port, bool listening = true, Millis wait = DefaultWait);

void SendRaw(const RawPeer& peer, std::string_view bytes);

// Reads until `count` bytes arrived, the peer closed or `wait` ended; returns what came.
std::string ReadExactly(const RawPeer& peer, std::size_t count, Millis wait = DefaultWait);

// One receive: what has arrived by then (a short message arrives whole on loopback).
std::string ReadOnce(const RawPeer& peer, Millis wait = DefaultWait);

struct ReadToClose {
  std::string bytes;
  bool closed;  // false when `wait` ended first
  bool reset;   // closed with a reset instead of an orderly end
};
// Reads everything until the other side closes the connection.
ReadToClose ReadUntilClosed(const RawPeer& peer, Millis wait = DefaultWait);

// ReadUntilClosed, then closes `peer` too, as a real peer does once the program closed: a program
// that ends a game waits a moment for that close.
ReadToClose CloseAfterProgram(RawPeer& peer, Millis wait = DefaultWait);

// Shuts down the sending direction only: the program sees end of stream but can still send.
void HalfClose(const RawPeer& peer);

// Closes with a reset (RST) instead of an orderly close.
void ResetClose(RawPeer& peer);
