#include "connect/sockets.h"

#include <winsock2.h>

std::optional<sf::SocketHandle> OpenListeningSocket(std::uint16_t port) {
  const SOCKET handle = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) {
    return std::nullopt;
  }
  // Windows binds again past TIME_WAIT by itself; its SO_REUSEADDR would let a second program take
  // a port that is listened on, so the port is claimed exclusively instead.
  const BOOL enabled = TRUE;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&enabled),
                   sizeof enabled) != 0 ||
      ::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(handle, SOMAXCONN) != 0) {
    ::closesocket(handle);
    return std::nullopt;
  }
  return handle;
}

bool ListenOnPort(ReusableListener& listener, std::uint16_t port) {
  const std::optional<sf::SocketHandle> handle = OpenListeningSocket(port);
  if (!handle) {
    return false;
  }
  listener.create(*handle);
  return true;
}
