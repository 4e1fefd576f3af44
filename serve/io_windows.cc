// Sockets on Windows: asio's own reads, which try a receive before they wait, and asio's own wait
// for a write the system would not take at once.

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

std::size_t WriteSome(Connection& connection, std::string_view bytes, asio::error_code& error) {
  return connection.socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
}

void WriteRest(Server& server, Connection& connection, std::string_view rest) {
  asio::async_write(
      connection.socket, asio::buffer(rest.data(), rest.size()),
      [&server, owner = Owner(connection)](const asio::error_code& error, std::size_t /*sent*/) {
        OnWrite(server, *owner, error);
      });
}

bool HasBytesWaiting(const Connection& connection) {
  asio::error_code error;
  return connection.socket.available(error) > 0 || error;
}

void ShutdownSend(Connection& connection, asio::error_code& error) {
  connection.socket.shutdown(asio::ip::tcp::socket::shutdown_send, error);
}

void CloseSocket(Connection& connection) {
  asio::error_code ignored;
  connection.socket.close(ignored);
}

}  // namespace serving
