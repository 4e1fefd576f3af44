#include "connect/sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

bool ListenOnPort(ReusableListener& listener, std::uint16_t port) {
  const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) {
    return false;
  }
  // Here SO_REUSEADDR only lets us past TIME_WAIT: a port that is listened on still fails to bind.
  const int enabled = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &enabled, sizeof enabled) != 0 ||
      ::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(handle, SOMAXCONN) != 0) {
    ::close(handle);
    return false;
  }
  listener.create(handle);
  return true;
}

bool ConnectWithin(sf::TcpSocket& socket, const sf::IpAddress& address, std::uint16_t port,
                   sf::Time timeout) {
  return socket.connect(address, port, timeout) == sf::Socket::Done;
}
