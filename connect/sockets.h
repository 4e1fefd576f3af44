#pragma once

#include <cstdint>
#include <optional>

#include <SFML/Network/SocketHandle.hpp>
#include <SFML/Network/TcpListener.hpp>

// What the sockets need from the system beyond SFML; each system has its own implementation file.

// SFML 2.5 creates and binds a listener in one call, leaving no moment to set socket options. This
// listener takes a socket that was made and bound here instead.
struct ReusableListener : sf::TcpListener {
  using sf::TcpListener::create;
};

// Listens on `port` on every local address, so that a port whose last game still has a connection
// in TIME_WAIT can be hosted on again at once, while a port that another socket listens on still
// fails. False on failure, with nothing left open.
bool ListenOnPort(ReusableListener& listener, std::uint16_t port);

// The same listening socket as ListenOnPort makes, handed over as the system's handle for an event
// loop to own and close. Empty on failure, with nothing left open.
std::optional<sf::SocketHandle> OpenListeningSocket(std::uint16_t port);
