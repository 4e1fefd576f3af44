// The loop on Windows: asio's public interface. Each wanted receive is one asynchronous read;
// each message is sent at once as far as the system takes it, and the rest asynchronously.

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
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
  bool wanted = false;
  std::array<char, ReceiveLimit> buffer{};
};

struct Listener {
  Listener(asio::io_context& io, bool isRoom) : acceptor(io), rest(io), room(isRoom) {}
  tcp::acceptor acceptor;
  asio::steady_timer rest;  // out of descriptors, accepting rests
  tcp::endpoint peer;       // the client being accepted, as the accept gave it
  bool room = true;
  bool paused = false;
};

}  // namespace

struct Sockets : Io {
  explicit Sockets(ServerLog& serverLog) : log(serverLog) {}

  SendResult Send(ConnectionId id, std::string_view bytes) override;
  void WantRead(ConnectionId id) override;
  bool ShutdownSend(ConnectionId id) override;
  void Close(ConnectionId id) override;
  bool BytesWaiting(ConnectionId id) override;
  void Accepting(std::size_t listener, bool on) override;
  void CloseListener(std::size_t listener) override;
  void Log(std::string_view line) override { LogLine(log, line); }
  std::uint64_t DroppedLogLines() override { return DroppedLines(log); }

  ServerLog& log;
  asio::io_context io{1};
  asio::signal_set signals{io};
  asio::steady_timer timer{io};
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

std::shared_ptr<Socket> SocketOf(const Sockets& sockets, ConnectionId id) {
  const auto found = sockets.sockets.find(id);
  return found == sockets.sockets.end() ? nullptr : found->second;
}

void ArmTimer(Sockets& sockets);

// Every handler is a wake: the clock is read first, and what waited for the wake comes after.
template <typename Work>
void Wake(Sockets& sockets, const Work& work) {
  Engine& engine = *sockets.engine;
  engine.now = Clock::now();
  work(engine);
  AfterWake(engine);
  if (engine.done) {
    asio::error_code ignored;
    sockets.signals.cancel(ignored);
    sockets.timer.cancel();
    return;
  }
  ArmTimer(sockets);
}

void ArmTimer(Sockets& sockets) {
  const std::optional<Clock::time_point> next = NextDeadline(*sockets.engine);
  if (!next) {
    return;
  }
  const Clock::time_point deadline{
      std::chrono::ceil<std::chrono::milliseconds>(next->time_since_epoch())};
  if (sockets.armedAt && *sockets.armedAt <= deadline) {
    return;
  }
  sockets.armedAt = deadline;
  sockets.timer.expires_at(deadline);
  sockets.timer.async_wait([&sockets](const asio::error_code& error) {
    if (error == asio::error::operation_aborted) {
      return;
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
    if (!sockets.engine->done) {
      WaitForSignal(sockets);
    }
  });
}

bool IsOutOfDescriptors(const asio::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory;
}

void Accept(Sockets& sockets, std::size_t index);

void Take(Sockets& sockets, std::size_t index, tcp::socket socket) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
  ArmHandleAgainstVanishedPeer(socket.native_handle());
  Listener& listener = *sockets.listeners[index];
  const std::uint32_t address =
      listener.peer.address().is_v4() ? listener.peer.address().to_v4().to_uint() : 0;
  const ConnectionId id = ++sockets.lastId;
  sockets.sockets.emplace(id, std::make_shared<Socket>(std::move(socket)));
  if (Accepted(*sockets.engine, index, id, address)) {
    Accept(sockets, index);
  } else if (listener.acceptor.is_open()) {
    listener.paused = true;
  }
}

void Accept(Sockets& sockets, std::size_t index) {
  Listener& listener = *sockets.listeners[index];
  listener.acceptor.async_accept(listener.peer, [&sockets, index](const asio::error_code& error,
                                                                  tcp::socket socket) {
    Listener& accepting = *sockets.listeners[index];
    if (error == asio::error::operation_aborted || !accepting.acceptor.is_open()) {
      return;
    }
    Wake(sockets, [&](Engine& engine) {
      if (!error) {
        Take(sockets, index, std::move(socket));
      } else if (error == asio::error::connection_aborted || error == asio::error::interrupted ||
                 error == asio::error::try_again ||
                 AcceptFailed(engine, index, IsOutOfDescriptors(error))) {
        Accept(sockets, index);
      } else {
        accepting.rest.expires_after(AcceptRest);
        accepting.rest.async_wait([&sockets, index](const asio::error_code& waitError) {
          if (!waitError && sockets.listeners[index]->acceptor.is_open()) {
            Accept(sockets, index);
          }
        });
      }
    });
  });
}

// A listener as connect/ makes it (the system's own rules for a port in use), for asio to own.
bool OpenListener(Sockets& sockets, std::uint32_t address, std::uint16_t port, bool room) {
  auto listener = std::make_unique<Listener>(sockets.io, room);
  const std::optional<sf::SocketHandle> handle = OpenListeningSocket(port, sf::IpAddress(address));
  if (!handle) {
    return false;
  }
  asio::error_code error;
  listener->acceptor.assign(tcp::v4(), *handle, error);
  if (error) {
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
  const std::size_t sent = socket->socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
  if (!error && sent == bytes.size()) {
    return SendResult::Sent;
  }
  if (error && error != asio::error::would_block && error != asio::error::try_again) {
    return IsClosing(error) ? SendResult::Closing : SendResult::Failed;
  }
  const std::string_view rest = bytes.substr(error ? 0 : sent);
  asio::async_write(socket->socket, asio::buffer(rest.data(), rest.size()),
                    [this, id, socket](const asio::error_code& writeError, std::size_t /*sent*/) {
                      if (writeError == asio::error::operation_aborted || !SocketOf(*this, id)) {
                        return;
                      }
                      Wake(*this, [&](Engine& engine) {
                        if (writeError) {
                          WriteFailed(engine, id, IsClosing(writeError));
                        } else {
                          Written(engine, id);
                        }
                      });
                    });
  return SendResult::Pending;
}

void Sockets::WantRead(ConnectionId id) {
  const std::shared_ptr<Socket> socket = SocketOf(*this, id);
  if (!socket || socket->wanted) {
    return;
  }
  socket->wanted = true;
  socket->socket.async_read_some(
      asio::buffer(socket->buffer),
      [this, id, socket](const asio::error_code& error, std::size_t size) {
        socket->wanted = false;
        if (error == asio::error::operation_aborted || !SocketOf(*this, id)) {
          return;
        }
        Wake(*this, [&](Engine& engine) {
          if (error) {
            Ended(engine, id, !IsClosing(error));  // a reset is the client's way to close too
          } else {
            Received(engine, id, std::string_view(socket->buffer.data(), size), false);
          }
        });
      });
}

bool Sockets::ShutdownSend(ConnectionId id) {
  const std::shared_ptr<Socket> socket = SocketOf(*this, id);
  asio::error_code error;
  if (socket) {
    socket->socket.shutdown(tcp::socket::shutdown_send, error);
  }
  return socket && !error;
}

void Sockets::Close(ConnectionId id) {
  const auto found = sockets.find(id);
  if (found != sockets.end()) {
    asio::error_code ignored;
    found->second->socket.close(ignored);  // what is pending comes back aborted
    sockets.erase(found);
  }
}

bool Sockets::BytesWaiting(ConnectionId id) {
  const std::shared_ptr<Socket> socket = SocketOf(*this, id);
  asio::error_code error;
  return socket && (socket->socket.available(error) > 0 || error);
}

void Sockets::Accepting(std::size_t index, bool on) {
  Listener& listener = *listeners[index];
  if (on && listener.paused && listener.acceptor.is_open()) {
    listener.paused = false;
    Accept(*this, index);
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
    sockets->signals.add(signal);
  }
  for (const std::uint16_t port : settings.ports) {
    if (!OpenListener(*sockets, settings.network.listenAddress, port, true)) {
      err << settings.program << ": can not listen on port " << port << ": " << LastSystemError()
          << '\n';
      return nullptr;
    }
    sockets->ports.push_back(PortOf(*sockets->listeners.back()));
  }
  if (const std::optional<Endpoint>& metrics = settings.network.metrics) {
    if (!OpenListener(*sockets, metrics->address, metrics->port, false)) {
      err << settings.program << ": can not serve metrics on " << Ipv4Text(metrics->address)
          << ":" << metrics->port << ": " << LastSystemError() << '\n';
      return nullptr;
    }
    sockets->metricsAddress = Ipv4Text(metrics->address) + ":" +
                              std::to_string(PortOf(*sockets->listeners.back()));
  }
  return sockets;
}

std::vector<std::uint16_t> RoomPorts(const Sockets& sockets) { return sockets.ports; }

std::string MetricsAddress(const Sockets& sockets) { return sockets.metricsAddress; }

Io& IoOf(Sockets& sockets) { return sockets; }

void RunLoop(Sockets& sockets, Engine& engine) {
  sockets.engine = &engine;
  WaitForSignal(sockets);
  for (std::size_t index = 0; index < sockets.listeners.size(); ++index) {
    Accept(sockets, index);
  }
  ArmTimer(sockets);
  sockets.io.run();
  sockets.engine = nullptr;
}

}  // namespace serving
