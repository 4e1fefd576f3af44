#include "connect/sockets.h"

// winsock2.h must come before the headers that build on it.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

namespace {

// Windows' TCP option numbers that mingw-w64's headers lack (ws2ipdef.h in Windows' own SDK).
constexpr int TcpMaxRetransmitSeconds = 5;  // TCP_MAXRT
constexpr int TcpKeepAliveCount = 16;       // TCP_KEEPCNT

// Waits at most `timeout` until `handle` can be written to or has failed; false when neither
// came. Windows reports a failed connect only among the exceptions.
bool WritableOrFailed(SOCKET handle, sf::Time timeout, bool& failed) {
  fd_set writable;
  fd_set failures;
  FD_ZERO(&writable);
  FD_ZERO(&failures);
  FD_SET(handle, &writable);
  FD_SET(handle, &failures);
  constexpr long MicrosPerSecond = 1000000;
  timeval time{static_cast<long>(timeout.asMicroseconds() / MicrosPerSecond),
               static_cast<long>(timeout.asMicroseconds() % MicrosPerSecond)};
  const bool came = ::select(0, nullptr, &writable, &failures, &time) > 0;
  failed = came && FD_ISSET(handle, &writable) == 0;
  return came;
}

// Waits until the connect under way on `handle` ends; true when it succeeded.
bool ConnectFinished(SOCKET handle, sf::Time timeout) {
  bool failed = false;
  return WritableOrFailed(handle, timeout, failed) && !failed;
}

}  // namespace

std::optional<sf::SocketHandle> OpenListeningSocket(std::uint16_t port,
                                                    const sf::IpAddress& local) {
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
  address.sin_addr.s_addr = htonl(local.toInteger());
  if (::setsockopt(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&enabled),
                   sizeof enabled) != 0 ||
      ::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(handle, SOMAXCONN) != 0) {
    ::closesocket(handle);
    return std::nullopt;
  }
  return handle;
}

std::optional<sf::IpAddress> AcceptClient(ReusableListener& listener, sf::TcpSocket& socket) {
  sockaddr_in address{};
  int length = sizeof address;
  const SOCKET handle =
      ::accept(listener.getHandle(), reinterpret_cast<sockaddr*>(&address), &length);
  if (handle == INVALID_SOCKET) {
    return std::nullopt;
  }
  SocketAccess::Adopt(socket, handle);
  return sf::IpAddress(ntohl(address.sin_addr.s_addr));
}

void ArmHandleAgainstVanishedPeer(sf::SocketHandle handle) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(KeepAliveIdle).count());
  values.keepaliveinterval =
      static_cast<ULONG>(std::chrono::milliseconds(KeepAliveInterval).count());
  DWORD returned = 0;
  ::WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
  // Older systems refuse the probe count and send ten probes, still within the minute.
  const DWORD probes = KeepAliveProbes;
  ::setsockopt(handle, IPPROTO_TCP, TcpKeepAliveCount, reinterpret_cast<const char*>(&probes),
               sizeof probes);
  // Bounds data sent and never acknowledged, where keepalive stays silent.
  const DWORD unanswered = static_cast<DWORD>(UnansweredLimit.count());
  ::setsockopt(handle, IPPROTO_TCP, TcpMaxRetransmitSeconds,
               reinterpret_cast<const char*>(&unanswered), sizeof unanswered);
}

bool WaitWritable(const sf::TcpSocket& socket, sf::Time limit) {
  // A failed socket counts as ready: the send that follows reports the failure.
  bool failed = false;
  return WritableOrFailed(SocketAccess::HandleOf(socket), limit, failed);
}

void StopSending(sf::SocketHandle handle) { ::shutdown(handle, SD_SEND); }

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
  SocketAccess::Adopt(socket, handle);  // and SFML makes it blocking again
  return true;
}
