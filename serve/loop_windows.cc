// The loop on Windows: asio's public interface, one handler per wake. Each wanted receive waits
// until the socket has something (asio waits with a receive of no bytes, which takes nothing),
// then takes it with one receive: until then what came stays with the system, as on Linux, so
// that BytesWaiting sees a greeting that has come. Each message is sent at once as far as the
// system takes it, and the rest asynchronously.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <SFML/Network/IpAddress.hpp>
#include <asio.hpp>

#include "connect/sockets.h"
#include "serve/address_ranges.h"
#include "serve/loop.h"
#include "serve/system.h"

namespace serving {

using asio::ip::tcp;

namespace {

struct Socket {
  explicit Socket(tcp::socket connected) : socket(std::move(connected)) {}
  tcp::socket socket;
  bool wanted = false;  // the engine wants the next receive: a wait for it is under way
};

struct Listener {
  explicit Listener(asio::io_context& io) : acceptor(io), rest(io) {}
  tcp::acceptor acceptor;
  asio::steady_timer rest;  // out of descriptors, accepting rests
  tcp::endpoint peer;       // the client being accepted, as the accept gave it
  bool busy = false;        // an accept is under way
  bool paused = false;      // the engine waits for room
  bool resting = false;
};

}  // namespace

struct Sockets : LoggedIo {
  explicit Sockets(ServerLog& serverLog) : LoggedIo(serverLog) {}
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;

  SendResult Send(ConnectionId id, std::string_view bytes) override;
  void WantRead(ConnectionId id) override;
  bool ShutdownSend(ConnectionId id) override;
  void Close(ConnectionId id) override;
  bool BytesWaiting(ConnectionId id) override;
  void Accepting(std::size_t listener, bool on) override;
  void CloseListener(std::size_t listener) override;

  asio::io_context io{1};
  asio::signal_set signals{io};
  asio::steady_timer timer{io};  // the engine's next deadline
  std::optional<Clock::time_point> armedAt;
  std::vector<std::unique_ptr<Listener>> listeners;  // the rooms', then the metrics'
  std::vector<std::uint16_t> ports;
  std::string metricsAddress;
  std::unordered_map<ConnectionId, std::shared_ptr<Socket>> sockets;
  ConnectionId lastId = 0;
  Engine* engine = nullptr;  // while the loop runs
};

void SocketsDeleter::operator()(Sockets* sockets) const { delete sockets; }

namespace {

bool IsClosing(const asio::error_code& error) {
  return error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::error::connection_aborted || error == asio::error::broken_pipe;
}

bool IsOutOfDescriptors(const asio::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory;
}

std::shared_ptr<Socket> SocketOf(const Sockets& sockets, ConnectionId id) {
  const auto found = sockets.sockets.find(id);
  return found == sockets.sockets.end() ? nullptr : found->second;
}

void ArmTimer(Sockets& sockets);

// Every handler that tells the engine something is a wake: the clock is read first, and what
// waited for the wake comes after.
template <typename Work>
void Wake(Sockets& sockets, const Work& work) {
  Engine& engine = *sockets.engine;
  engine.now = Clock::now();
  work(engine);
  AfterWake(engine);
  if (engine.done) {
    // Handlers still queued (a write's end, a signal) must not reach an engine that is done.
    sockets.io.stop();
    return;
  }
  ArmTimer(sockets);
}

void ArmTimer(Sockets& sockets) {
  const std::optional<Clock::time_point> next = NextDeadline(*sockets.engine);
  if (!next) {
    return;
  }
  // Rounded up to the millisecond, so that deadlines close together are met in one wake.
  const Clock::time_point deadline{
      std::chrono::ceil<std::chrono::milliseconds>(next->time_since_epoch())};
  if (sockets.armedAt && *sockets.armedAt <= deadline) {
    return;  // it fires first; the engine's next deadline is looked at then
  }
  sockets.armedAt = deadline;
  sockets.timer.expires_at(deadline);
  sockets.timer.async_wait([&sockets](const asio::error_code& error) {
    if (error == asio::error::operation_aborted) {
      return;  // armed again, earlier
    }
    sockets.armedAt.reset();
    Wake(sockets, [](Engine& engine) { DeadlinesDue(engine); });
  });
}

void WaitForSignal(Sockets& sockets) {
  sockets.signals.async_wait([&sockets](const asio::error_code& error, int /*signal*/) {
    if (error) {
      return;
    }
    Wake(sockets, [](Engine& engine) { StopSignal(engine); });
    WaitForSignal(sockets);
  });
}

// Waits until the socket has bytes, its end or an error, then makes the one receive wanted.
void WaitToRead(Sockets& sockets, ConnectionId id, const std::shared_ptr<Socket>& socket) {
  socket->socket.async_wait(
      tcp::socket::wait_read, [&sockets, id, socket](const asio::error_code& waitError) {
        if (waitError == asio::error::operation_aborted || !SocketOf(sockets, id)) {
          return;
        }
        std::array<char, ReceiveLimit> buffer;
        asio::error_code error;
        const std::size_t size = socket->socket.read_some(asio::buffer(buffer), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
          if (!waitError) {
            WaitToRead(sockets, id, socket);  // nothing after all
            return;
          }
          error = waitError;
        }
        socket->wanted = false;
        Wake(sockets, [&](Engine& engine) {
          if (error) {
            Ended(engine, id, !IsClosing(error));  // a reset is the client's way to close too
          } else {
            Received(engine, id, std::string_view(buffer.data(), size), false);
          }
        });
      });
}

// Sends `rest`, what the system did not take at once, and tells the engine its end.
void SendRest(Sockets& sockets, ConnectionId id, const std::shared_ptr<Socket>& socket,
              std::string_view rest) {
  asio::async_write(socket->socket, asio::buffer(rest.data(), rest.size()),
                    [&sockets, id, socket](const asio::error_code& error, std::size_t /*sent*/) {
                      if (error == asio::error::operation_aborted || !SocketOf(sockets, id)) {
                        return;  // closed: the engine expects no end
                      }
                      Wake(sockets, [&](Engine& engine) {
                        if (error) {
                          WriteFailed(engine, id, IsClosing(error));
                        } else {
                          Written(engine, id);
                        }
                      });
                    });
}

void Accept(Sockets& sockets, std::size_t index);

void Take(Sockets& sockets, std::size_t index, tcp::socket socket) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // The receive after a wait and the first try of a send must not block the loop.
  socket.non_blocking(true, ignored);
  ArmHandleAgainstVanishedPeer(socket.native_handle());
  Listener& listener = *sockets.listeners[index];
  const tcp::endpoint& peer = listener.peer;
  const std::uint32_t address = peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
  const ConnectionId id = ++sockets.lastId;
  sockets.sockets.emplace(id, std::make_shared<Socket>(std::move(socket)));
  if (Accepted(*sockets.engine, {index, id, address})) {
    Accept(sockets, index);
  } else {
    listener.paused = true;  // clients wait in the listen queue until Accepting
  }
}

void Rest(Sockets& sockets, std::size_t index) {
  Listener& listener = *sockets.listeners[index];
  listener.resting = true;
  listener.rest.expires_after(AcceptRest);
  listener.rest.async_wait([&sockets, index](const asio::error_code& /*error*/) {
    sockets.listeners[index]->resting = false;
    Accept(sockets, index);
  });
}

// Starts the next accept, unless one is under way or the listener is closed, paused or resting.
void Accept(Sockets& sockets, std::size_t index) {
  Listener& listener = *sockets.listeners[index];
  if (listener.busy || listener.paused || listener.resting || !listener.acceptor.is_open()) {
    return;
  }
  listener.busy = true;
  listener.acceptor.async_accept(
      listener.peer, [&sockets, index](const asio::error_code& error, tcp::socket socket) {
        Listener& accepting = *sockets.listeners[index];
        accepting.busy = false;
        if (error == asio::error::operation_aborted || !accepting.acceptor.is_open()) {
          Accept(sockets, index);  // a pause and its end came before this: it goes on
          return;
        }
        Wake(sockets, [&](Engine& engine) {
          if (!error) {
            Take(sockets, index, std::move(socket));
          } else if (error == asio::error::connection_aborted ||
                     error == asio::error::connection_reset || error == asio::error::interrupted ||
                     error == asio::error::try_again ||
                     AcceptFailed(engine, index, IsOutOfDescriptors(error))) {
            Accept(sockets, index);  // the client gave up before its accept, or room was made
          } else {
            Rest(sockets, index);
          }
        });
      });
}

// A listener as connect/ makes it (the system's own rules for a port in use), for asio to own.
bool OpenListener(Sockets& sockets, std::uint32_t address, std::uint16_t port) {
  const std::optional<sf::SocketHandle> handle = OpenListeningSocket(port, sf::IpAddress(address));
  if (!handle) {
    return false;
  }
  auto listener = std::make_unique<Listener>(sockets.io);
  asio::error_code error;
  listener->acceptor.assign(tcp::v4(), *handle, error);
  if (error) {
    ::closesocket(*handle);
    ::WSASetLastError(error.value());
    return false;
  }
  sockets.listeners.push_back(std::move(listener));
  return true;
}

std::uint16_t PortOf(const Listener& listener) {
  asio::error_code ignored;
  return listener.acceptor.local_endpoint(ignored).port();
}

}  // namespace

SendResult Sockets::Send(ConnectionId id, std::string_view bytes) {
  const std::shared_ptr<Socket> socket = SocketOf(*this, id);
  if (!socket) {
    return SendResult::Failed;
  }
  asio::error_code error;
  const std::size_t sent =
      socket->socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
  if (!error && sent == bytes.size()) {
    return SendResult::Sent;
  }
  if (error && error != asio::error::would_block && error != asio::error::try_again) {
    return IsClosing(error) ? SendResult::Closing : SendResult::Failed;
  }
  SendRest(*this, id, socket, bytes.substr(error ? 0 : sent));
  return SendResult::Pending;
}

void Sockets::WantRead(ConnectionId id) {
  const std::shared_ptr<Socket> socket = SocketOf(*this, id);
  if (!socket || socket->wanted) {
    return;
  }
  socket->wanted = true;
  WaitToRead(*this, id, socket);
}

bool Sockets::ShutdownSend(ConnectionId id) {
  const std::shared_ptr<Socket> socket = SocketOf(*this, id);
  if (!socket) {
    return false;
  }
  asio::error_code error;
  socket->socket.shutdown(tcp::socket::shutdown_send, error);
  return !error;
}

void Sockets::Close(ConnectionId id) {
  const auto found = sockets.find(id);
  if (found != sockets.end()) {
    asio::error_code ignored;
    found->second->socket.close(ignored);  // what is under way comes back aborted
    sockets.erase(found);
  }
}

bool Sockets::BytesWaiting(ConnectionId id) {
  const std::shared_ptr<Socket> socket = SocketOf(*this, id);
  if (!socket) {
    return false;
  }
  asio::error_code error;
  return socket->socket.available(error) > 0 || error;
}

void Sockets::Accepting(std::size_t index, bool on) {
  Listener& listener = *listeners[index];
  listener.paused = !on;
  if (on) {
    Accept(*this, index);
  } else {
    asio::error_code ignored;
    listener.acceptor.cancel(ignored);  // a client it takes all the same is still told
  }
}

void Sockets::CloseListener(std::size_t index) {
  Listener& listener = *listeners[index];
  asio::error_code ignored;
  listener.acceptor.close(ignored);
  listener.rest.cancel();
}

SocketsHandle OpenSockets(const ServerSettings& settings, ServerLog& log, std::ostream& err) {
  SocketsHandle sockets(new Sockets(log));
  for (const int signal : StopSignals()) {
    asio::error_code error;
    sockets->signals.add(signal, error);
    if (error) {
      err << settings.program << ": can not start: " << error.message() << '\n';
      return nullptr;
    }
  }
  for (const std::uint16_t port : settings.ports) {
    if (!OpenListener(*sockets, settings.network.listenAddress, port)) {
      err << settings.program << ": can not listen on port " << port << ": " << LastSystemError()
          << '\n';
      return nullptr;
    }
    sockets->ports.push_back(PortOf(*sockets->listeners.back()));
  }
  if (const std::optional<Endpoint>& metrics = settings.network.metrics) {
    if (!OpenListener(*sockets, metrics->address, metrics->port)) {
      err << settings.program << ": can not serve metrics on " << Ipv4Text(metrics->address) << ":"
          << metrics->port << ": " << LastSystemError() << '\n';
      return nullptr;
    }
    sockets->metricsAddress =
        Ipv4Text(metrics->address) + ":" + std::to_string(PortOf(*sockets->listeners.back()));
  }
  return sockets;
}

std::vector<std::uint16_t> RoomPorts(const Sockets& sockets) { return sockets.ports; }

std::string MetricsAddress(const Sockets& sockets) { return sockets.metricsAddress; }

Io& IoOf(Sockets& sockets) { return sockets; }

void RunLoop(Sockets& sockets, Engine& engine) {
  sockets.engine = &engine;
  if (!engine.done) {
    WaitForSignal(sockets);
    for (std::size_t index = 0; index < sockets.listeners.size(); ++index) {
      Accept(sockets, index);
    }
    ArmTimer(sockets);
    sockets.io.run();
  }
  sockets.engine = nullptr;
}

}  // namespace serving
