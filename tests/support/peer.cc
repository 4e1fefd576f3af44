/*
 * Builds ownership and timed waits on single socket calls. The reading loops fix their deadline
 * once at the start, so a sender that trickles bytes cannot stretch the wait. A negative fd marks
 * an empty RawPeer, which has nothing to close.
 */
#include "tests/support/peer.h"

#include <SFML/Network/IpAddress.hpp>

#include "tests/support/peer_system.h"

// The scripted peer's parts that are the same on every system, over the per-system socket calls.

RawPeer::~RawPeer() {
  if (fd >= 0) {
    CloseSocket(fd);
  }
}

RawPeer& RawPeer::operator=(RawPeer&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) {
      CloseSocket(fd);
    }
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

bool ConnectLoopback(Connection& local, RawPeer& peer) {
  std::uint16_t port = 0;
  const RawPeer listener = ListenLoopback(port);
  // The connect can finish before the accept below, as the system completes the handshake for a
  // queued connection; one thread plays both ends.
  if (listener.fd < 0 ||
      local.socket.connect(sf::IpAddress::LocalHost, port, sf::seconds(5)) != sf::Socket::Done) {
    return false;
  }
  peer = AcceptWithin(listener);
  return peer.fd >= 0;
}

bool WaitForListening(std::uint16_t port, bool listening, Millis wait) {
  return WaitUntil([&] { return IsListening(port) == listening; }, Clock::now() + wait);
}

std::string ReadExactly(const RawPeer& peer, std::size_t count, Millis wait) {
  const auto deadline = Clock::now() + wait;
  std::string bytes;
  // May return more than `count`: with 5 wanted and 8 waiting, one ReadSome appends all 8.
  while (bytes.size() < count && ReadSome(peer.fd, bytes, deadline) > 0) {
  }
  return bytes;
}

std::string ReadOnce(const RawPeer& peer, Millis wait) {
  std::string bytes;
  ReadSome(peer.fd, bytes, Clock::now() + wait);
  return bytes;
}

ReadToClose CloseAfterProgram(RawPeer& peer, Millis wait) {
  ReadToClose end = ReadUntilClosed(peer, wait);
  // Closes the socket even when the wait ended first.
  peer = RawPeer();
  return end;
}

ReadToClose ReadUntilClosed(const RawPeer& peer, Millis wait) {
  const auto deadline = Clock::now() + wait;
  ReadToClose result{{}, false, false};
  for (;;) {
    bool reset = false;
    const long got = ReadSome(peer.fd, result.bytes, deadline, &reset);
    // A time-out (-2) or an error other than a reset leaves `closed` false but keeps the bytes
    // read so far.
    if (got == 0 || (got == -1 && reset)) {
      result.closed = true;
      result.reset = reset;
      return result;
    }
    if (got < 0) {
      return result;
    }
  }
}
