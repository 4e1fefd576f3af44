/*
 * Makes, accepts and tunes TCP sockets through POSIX and Linux calls. OpenListeningSocket and
 * ArmHandleAgainstVanishedPeer work on bare handles, so an event loop can use them without an SFML
 * socket; AcceptClient puts its handle into one through SocketAccess, and WaitWritable reads one
 * out the same way.
 */
#include "connect/sockets.h"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

std::optional<sf::SocketHandle> OpenListeningSocket(std::uint16_t port,
                                                    const sf::IpAddress& local) {
  const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) {
    return std::nullopt;
  }
  // Here SO_REUSEADDR only lets us past TIME_WAIT: a port that is listened on still fails to bind.
  const int enabled = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(local.toInteger());
  // The option has to be set before bind to count. The chain stops at the first failure, so errno
  // belongs to that call.
  if (::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &enabled, sizeof enabled) != 0 ||
      ::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(handle, SOMAXCONN) != 0) {
    const int failure = errno;  // the caller may say why
    ::close(handle);
    errno = failure;
    return std::nullopt;
  }
  return handle;
}

std::optional<sf::IpAddress> AcceptClient(ReusableListener& listener, sf::TcpSocket& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const int handle =
      ::accept4(listener.getHandle(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  if (handle < 0) {
    return std::nullopt;
  }
  SocketAccess::Adopt(socket, handle);
  return sf::IpAddress(ntohl(address.sin_addr.s_addr));
}

// With these values a silent peer is given up after about 20 + 8 * 3 = 44 seconds, just inside the
// 45 of UnansweredLimit.
void ArmHandleAgainstVanishedPeer(sf::SocketHandle handle) {
  const int enabled = 1;
  const int idle = static_cast<int>(KeepAliveIdle.count());
  const int interval = static_cast<int>(KeepAliveInterval.count());
  // Covers data sent and never acknowledged too, where keepalive stays silent; with keepalive on,
  // Linux also ends the probing by this limit.
  const auto unanswered = static_cast<unsigned>(std::chrono::milliseconds(UnansweredLimit).count());
  ::setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &enabled, sizeof enabled);
  ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &KeepAliveProbes, sizeof KeepAliveProbes);
  ::setsockopt(handle, IPPROTO_TCP, TCP_USER_TIMEOUT, &unanswered, sizeof unanswered);
}

void StopSending(sf::SocketHandle handle) { ::shutdown(handle, SHUT_WR); }

bool WaitWritable(const sf::TcpSocket& socket, sf::Time limit) {
  pollfd entry{SocketAccess::HandleOf(socket), POLLOUT, 0};
  // poll also returns above 0 for an error or hang-up, so a broken socket counts as writable and
  // the next send reports it.
  return ::poll(&entry, 1, static_cast<int>(limit.asMilliseconds())) > 0;
}

bool ConnectWithin(sf::TcpSocket& socket, const sf::IpAddress& address, std::uint16_t port,
                   sf::Time timeout) {
  // SFML's timed connect is enough here: Linux marks a socket writable when its connect is
  // refused, so the wait ends at once.
  return socket.connect(address, port, timeout) == sf::Socket::Done;
}
