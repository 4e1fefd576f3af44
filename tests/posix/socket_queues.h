#pragma once

#include <cstdint>
#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/support/peer.h"

// What the system's TCP table shows of a raw client's connection to a program on this machine:
// how the program's queues stand, judged from the sockets rather than from the clock.

// The port the system gave `peer`'s own end.
inline std::uint16_t LocalPort(const RawPeer& peer) {
  sockaddr_in own{};
  socklen_t length = sizeof own;
  ::getsockname(peer.fd, reinterpret_cast<sockaddr*>(&own), &length);
  return ntohs(own.sin_port);
}

// The program's end, listening on `serverPort`, of the connection from the client whose own port
// is `clientPort`; empty once the program has closed it.
inline std::optional<TcpRow> ServerSide(std::uint16_t serverPort, std::uint16_t clientPort) {
  for (const TcpRow& row : TcpTable()) {
    if (row.localPort == serverPort && row.remotePort == clientPort) {
      return row;
    }
  }
  return std::nullopt;
}

// The client's own end of that connection.
inline std::optional<TcpRow> ClientSide(std::uint16_t serverPort, std::uint16_t clientPort) {
  for (const TcpRow& row : TcpTable()) {
    if (row.localPort == clientPort && row.remotePort == serverPort) {
      return row;
    }
  }
  return std::nullopt;
}

// Connections the system holds for the program's listener on `port` that the program has not
// accepted yet (a listening socket's row counts its accept queue as unread); empty when nothing
// listens there.
inline std::optional<unsigned long> ListenQueue(std::uint16_t port) {
  for (const TcpRow& row : TcpTable()) {
    if (row.localPort == port && row.state == 0x0A) {
      return row.unread;
    }
  }
  return std::nullopt;
}
