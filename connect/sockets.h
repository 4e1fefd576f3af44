#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <SFML/Network/IpAddress.hpp>
#include <SFML/Network/SocketHandle.hpp>
#include <SFML/Network/TcpListener.hpp>
#include <SFML/Network/TcpSocket.hpp>
#include <SFML/System/Time.hpp>

// What the sockets need from the system beyond SFML; each system has its own implementation file.

// SFML 2.5 creates and binds a listener in one call, leaving no moment to set socket options. This
// listener takes a socket that was made and bound here instead, and lets its own accept be done
// here.
struct ReusableListener : sf::TcpListener {
  using sf::TcpListener::create;
  using sf::TcpListener::getHandle;
};

// Listens on `port` on every local address, so that a port whose last game still has a connection
// in TIME_WAIT can be hosted on again at once, while a port that another socket listens on still
// fails. False on failure, with nothing left open.
bool ListenOnPort(ReusableListener& listener, std::uint16_t port);

// The same listening socket as ListenOnPort makes, on the local address `local` (every local
// address unless given), handed over as the system's handle for an event loop to own and close.
// Empty on failure, with nothing left open and the system's error still to be read.
std::optional<sf::SocketHandle> OpenListeningSocket(
    std::uint16_t port, const sf::IpAddress& local = sf::IpAddress::Any);

// How long a connect may take before it counts as failed.
inline const sf::Time ConnectTimeout = sf::seconds(10);

// Connects `socket` to `address`:`port`, giving up after `timeout`. False when no connection was
// made: refused, unreachable or out of time. A refusal is reported as soon as the system knows.
bool ConnectWithin(sf::TcpSocket& socket, const sf::IpAddress& address, std::uint16_t port,
                   sf::Time timeout);

// Accepts one client into `socket` (blocking) and returns the client's address as the accept
// itself reported it: a client that reset at once has no address left to ask the socket for.
// Empty on failure, with `socket` left unconnected.
std::optional<sf::IpAddress> AcceptClient(ReusableListener& listener, sf::TcpSocket& socket);

// A peer whose machine or network vanishes sends no FIN or RST. A connected socket therefore
// probes a silent peer after KeepAliveIdle, every KeepAliveInterval, and gives up on data or
// probes that the peer's system leaves unanswered for about UnansweredLimit, so that a vanished
// peer is noticed within a minute at every wait. Only the peer's system has to answer: a user who
// takes his time is never cut off.
inline constexpr std::chrono::seconds KeepAliveIdle{20};
inline constexpr std::chrono::seconds KeepAliveInterval{3};
inline constexpr int KeepAliveProbes = 8;
inline constexpr std::chrono::seconds UnansweredLimit{45};

// Arms a connected socket as above. Where the system refuses an option the game still runs, only
// without that guard. A receive or send on a socket that gave up fails like on a broken one.
void ArmAgainstVanishedPeer(const sf::TcpSocket& socket);

// The same for a connected socket that an event loop owns, by its system handle.
void ArmHandleAgainstVanishedPeer(sf::SocketHandle handle);

// A connection closed while data from the peer is still unread, or still on its way, ends with a
// reset instead of an orderly close, and a Windows peer that gets the reset drops what it had
// received and not yet read: our last message ("Bye!" above all) would be lost. So our side is
// shut down first, and what still comes is read and dropped until the peer closes too, an error
// comes or LingerLimit passes: enough for what the peer had sent before our last message reached
// it, short enough that a peer that stays silent holds up nothing for long.
inline constexpr std::chrono::seconds LingerLimit{1};
void CloseGracefully(sf::TcpSocket& socket);

// Waits at most `limit` until `socket` can take more bytes to send; false when it still cannot.
bool WaitWritable(const sf::TcpSocket& socket, sf::Time limit);

// Ends the sending direction of a connected socket: the peer reads to its end, then end of stream.
void StopSending(sf::SocketHandle handle);

// SFML keeps a socket's system handle to itself; the per-system code reaches it through here.
struct SocketAccess : sf::TcpSocket {
  static sf::SocketHandle HandleOf(const sf::TcpSocket& socket) {
    return (socket.*(&SocketAccess::getHandle))();
  }
  // `socket` takes over the connected `handle` (and closes it when it is closed).
  static void Adopt(sf::TcpSocket& socket, sf::SocketHandle handle) {
    socket.disconnect();
    (socket.*static_cast<void (sf::Socket::*)(sf::SocketHandle)>(&SocketAccess::create))(handle);
  }
};
