// Reads on Windows: asio's own read, which tries a receive before it waits.

#include <memory>

#include <asio.hpp>

#include "serve/engine.h"

namespace serving {

struct Reads {};

void OpenReads(Server& /*server*/) {}

void WatchReads(const Server& /*server*/, Connection& /*connection*/) {}

void StopReads(const Server& /*server*/) {}

void StartRead(Server& server, Connection& connection) {
  if (connection.reading) {
    return;  // a relayed player is read all along, to learn at once when it leaves
  }
  connection.reading = true;
  connection.socket.async_read_some(
      asio::buffer(connection.buffer),
      [&server, owner = Owner(connection)](const asio::error_code& error, std::size_t size) {
        OnRead(server, *owner, error, size);
      });
}

}  // namespace serving
