#include "connect/sockets.h"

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
