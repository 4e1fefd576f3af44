/*
 * Combines the per-system calls into operations on SFML sockets: a listener takes over a handle
 * opened elsewhere, and a close first drains what the peer still sends.
 */
#include "connect/sockets.h"

#include <array>

#include <SFML/Network/SocketSelector.hpp>

#include "game/protocol.h"

// The parts that are the same on every system, over the per-system functions.

bool ListenOnPort(ReusableListener& listener, std::uint16_t port) {
  const std::optional<sf::SocketHandle> handle = OpenListeningSocket(port);
  if (!handle) {
    return false;
  }
  listener.create(*handle);
  return true;
}

void ArmAgainstVanishedPeer(const sf::TcpSocket& socket) {
  ArmHandleAgainstVanishedPeer(SocketAccess::HandleOf(socket));
}

void CloseGracefully(sf::TcpSocket& socket) {
  if (socket.getLocalPort() == 0) {  // not connected
    return;
  }
  StopSending(SocketAccess::HandleOf(socket));
  sf::SocketSelector selector;
  selector.add(socket);
  const auto until = std::chrono::steady_clock::now() + LingerLimit;
  std::array<char, ReceiveLimit> dropped{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        until - std::chrono::steady_clock::now());
    std::size_t size = 0;
    // The time check must come first: SFML takes a zero wait as no limit, and the cast cuts
    // anything under a microsecond to 0. Once the selector reports the socket ready, receive
    // returns without blocking.
    if (left.count() <= 0 || !selector.wait(sf::microseconds(left.count())) ||
        socket.receive(dropped.data(), dropped.size(), size) != sf::Socket::Done) {
      break;
    }
  }
  socket.disconnect();
}
