#pragma once

#include <cstdint>

#include <SFML/Network/IpAddress.hpp>
#include <SFML/Network/TcpListener.hpp>
#include <SFML/Network/TcpSocket.hpp>
#include <SFML/System/Time.hpp>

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

// Connects `socket` to `address`:`port`, giving up after `timeout`. False when no connection was
// made: refused, unreachable or out of time. A refusal is reported as soon as the system knows.
bool ConnectWithin(sf::TcpSocket& socket, const sf::IpAddress& address, std::uint16_t port,
                   sf::Time timeout);
