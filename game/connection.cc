/*
 * Sends and receives single messages over a TCP stream, which keeps no message borders. What one
 * receive delivers beyond its first message is queued in the connection and handed out before the
 * socket is read again.
 */
#include "game/connection.h"

#include <array>

#include "game/protocol.h"

bool SendMessage(Connection& connection, std::string_view message) {
  return connection.socket.send(message.data(), message.size()) == sf::Socket::Done;
}

Received ReceiveMessage(Connection& connection) {
  if (!connection.keptMessages.empty()) {
    Received kept{ReceiveStatus::Done, std::move(connection.keptMessages.front())};
    connection.keptMessages.pop_front();
    return kept;
  }
  std::array<char, ReceiveLimit> buffer{};
  std::size_t size = 0;
  const sf::Socket::Status status = connection.socket.receive(buffer.data(), buffer.size(), size);
  if (status == sf::Socket::Disconnected) {
    return {ReceiveStatus::PeerClosed, {}};
  }
  if (status != sf::Socket::Done || size == 0) {
    return {ReceiveStatus::Failed, {}};
  }
  if (IsOneMessage(std::string_view(buffer.data(), size))) {
    return {ReceiveStatus::Done, std::string(buffer.data(), size)};
  }
  const std::vector<std::string_view> messages =
      SplitMessages(std::string_view(buffer.data(), size));
  // If A, B and C arrive together, A is returned and the next two calls give B and C. They are
  // copied into strings because the views point into the local buffer.
  for (std::size_t i = 1; i < messages.size(); ++i) {
    connection.keptMessages.emplace_back(messages[i]);
  }
  return {ReceiveStatus::Done, std::string(messages.front())};
}
