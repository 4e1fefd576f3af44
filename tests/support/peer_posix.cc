/*
 * Opens, polls and reads blocking IPv4 sockets on loopback. A poll comes before the single recv or
 * accept, so neither is entered until there is something to take. Waiting for a listener goes
 * through WaitForListening to IsListening and TcpTable, which read the kernel's socket list, so
 * the wait itself makes no connection for the program to accept.
 */
#include "tests/support/peer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/peer_system.h"

namespace {

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

long ReadSome(int fd, std::string& into, Clock::time_point deadline, bool* reset) {
  pollfd entry{fd, POLLIN, 0};
  // A hang-up or reset also wakes poll, so recv gets to report it; a time-out and a failed poll
  // both return ReadTimedOut.
  if (::poll(&entry, 1, MillisLeft(deadline)) <= 0) {
    return ReadTimedOut;
  }
  char buffer[4096];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  if (got > 0) {
    into.append(buffer, static_cast<std::size_t>(got));
  } else if (got < 0 && reset != nullptr) {
    *reset = errno == ECONNRESET;
  }
  return got;
}

void CloseSocket(int fd) { ::close(fd); }

RawPeer ListenLoopback(std::uint16_t& port, int backlog) {
  RawPeer listener(::socket(AF_INET, SOCK_STREAM, 0));
  // Port 0 lets the kernel choose, and getsockname then overwrites `address` with the real port. A
  // failed socket() shows up as a failed bind, and `port` stays as it was.
  sockaddr_in address = LoopbackAddress(0);
  socklen_t size = sizeof address;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, backlog) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return RawPeer();
  }
  port = ntohs(address.sin_port);
  return listener;
}

RawPeer AcceptWithin(const RawPeer& listener, Millis wait) {
  pollfd entry{listener.fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(wait.count())) != 1) {
    return RawPeer();
  }
  return RawPeer(::accept(listener.fd, nullptr, nullptr));
}

std::vector<TcpRow> TcpTable() {
  std::vector<TcpRow> rows;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    TcpRow row;
    unsigned local = 0;
    unsigned remote = 0;
    // Fields skipped with %* are not counted, hence 5. Ports are in hex: a local field ending in
    // :1F90 gives 8080.
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %lx:%lx", &local, &remote, &row.state,
                    &row.sending, &row.unread) == 5) {
      row.localPort = static_cast<std::uint16_t>(local);
      row.remotePort = static_cast<std::uint16_t>(remote);
      rows.push_back(row);
    }
  }
  return rows;
}

bool IsListening(std::uint16_t port) {
  const std::vector<TcpRow> rows = TcpTable();
  return std::any_of(rows.begin(), rows.end(), [port](const TcpRow& row) {
    return row.state == 0x0A && row.localPort == port;
  });
}

RawPeer ConnectWhenListening(std::uint16_t port, Millis wait) {
  RawPeer peer;
  if (!WaitForListening(port, true, wait)) {
    return peer;
  }
  peer.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = LoopbackAddress(port);
  if (::connect(peer.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(peer.fd);
    peer.fd = -1;
  }
  return peer;
}

void SendRaw(const RawPeer& peer, std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part, so the rest goes round again. MSG_NOSIGNAL makes a closed
    // connection an error here instead of a SIGPIPE, which could kill the test.
    const ssize_t sent = ::send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void HalfClose(const RawPeer& peer) { ::shutdown(peer.fd, SHUT_WR); }

void ResetClose(RawPeer& peer) {
  // Linger on with zero seconds makes close drop unsent data and send RST.
  const linger abortive{1, 0};
  ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(peer.fd);
  // Keeps the destructor from closing this number again, when it may already belong to another
  // descriptor.
  peer.fd = -1;
}
