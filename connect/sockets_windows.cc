#include "connect/sockets.h"

#include <winsock2.h>

namespace {

// SFML 2.5 lets only a socket itself take over a system handle; this reaches that for a plain
// sf::TcpSocket through a member pointer of its base.
struct SocketAdopter : sf::TcpSocket {
  static void Adopt(sf::TcpSocket& socket, SOCKET handle) {
    (socket.*static_cast<void (sf::Socket::*)(sf::SocketHandle)>(&SocketAdopter::create))(handle);
  }
};

// Waits until the connect under way on `handle` ends; true when it succeeded.
bool ConnectFinished(SOCKET handle, sf::Time timeout) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(handle, &writable);
  FD_SET(handle, &failed);
  constexpr long MicrosPerSecond = 1000000;
  timeval time{static_cast<long>(timeout.asMicroseconds() / MicrosPerSecond),
               static_cast<long>(timeout.asMicroseconds() % MicrosPerSecond)};
  return ::select(0, nullptr, &writable, &failed, &time) > 0 && FD_ISSET(handle, &writable) != 0;
}

}  // namespace

bool ListenOnPort(ReusableListener& listener, std::uint16_t port) {
  const SOCKET handle = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) {
    return false;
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
    return false;
  }
  listener.create(handle);
  return true;
}

// SFML's own connect waits for the socket to become writable, but Windows reports a refused
// connect only among the exceptions, so a refusal would look like the whole time-out.
bool ConnectWithin(sf::TcpSocket& socket, const sf::IpAddress& address, std::uint16_t port,
                   sf::Time timeout) {
  const SOCKET handle = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) {
    return false;
  }
  u_long nonBlocking = 1;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(address.toInteger());
  bool connected = false;
  // FIONBIO's value overflows the long that ioctlsocket takes; it is meant as those bits.
  if (::ioctlsocket(handle, static_cast<long>(static_cast<u_long>(FIONBIO)), &nonBlocking) == 0) {
    connected = ::connect(handle, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 ||
                (::WSAGetLastError() == WSAEWOULDBLOCK && ConnectFinished(handle, timeout));
  }
  if (!connected) {
    ::closesocket(handle);
    return false;
  }
  SocketAdopter::Adopt(socket, handle);  // and SFML makes it blocking again
  return true;
}
