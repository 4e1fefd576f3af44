#pragma once

#include <deque>
#include <string>
#include <string_view>

#include <SFML/Network/TcpSocket.hpp>

// One connected, blocking TCP socket, plus the messages that arrived glued to an earlier one
// and wait to be handed out by the next receives. Owned by the role that connected it.
struct Connection {
  sf::TcpSocket socket;
  std::deque<std::string> keptMessages;
};

enum class ReceiveStatus { Done, PeerClosed, Failed };
struct Received {
  ReceiveStatus status;
  std::string bytes;  // one message, set when status is Done
};

// Sends the bytes of one message at once. False when the connection is broken.
bool SendMessage(Connection& connection, std::string_view message);

// Returns one message: a kept one if there is any, otherwise what one receive of at most
// ReceiveLimit bytes delivers (split when it holds several whole messages). Blocks without a
// time-out.
Received ReceiveMessage(Connection& connection);
