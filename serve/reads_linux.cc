// Reads on Linux: an epoll set of the engine's own, edge-triggered, which the event loop watches
// as one descriptor. A connection is added once, at its accept; every wake takes a batch of
// connections with something to read, and each wanted receive is one recv. asio's own reads
// would try a receive before every wait, one that finds nothing in most rounds.

#include <array>
#include <memory>
#include <system_error>
#include <vector>

#include <sys/epoll.h>
#include <unistd.h>

#include <asio.hpp>

#include "serve/engine.h"

namespace serving {

// Connections taken from the set in one wake at most; the rest come in the next. Few enough that
// in a burst of reads an accept, a scrape or a deadline waits about a millisecond, not several:
// a scrape waits once for its accept, once for its request and once for its answer.
constexpr std::size_t BatchSize = 64;

struct Reads {
  explicit Reads(asio::io_context& io) : wake(io) {}
  asio::posix::stream_descriptor wake;  // the epoll set, readable when a connection is
  std::array<epoll_event, BatchSize> events{};
  // The batch's connections, each held through it: handling one may close another of it. Kept
  // from wake to wake so that a wake allocates nothing.
  std::vector<std::shared_ptr<Connection>> batch;
};

namespace {

void ReadNow(Server& server, Connection& connection) {
  connection.readable = false;
  connection.reading = false;
  const bool ended = connection.peerEnded;
  asio::error_code error;
  const std::size_t size = connection.socket.read_some(asio::buffer(connection.buffer), error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    connection.reading = true;  // nothing after all: the next edge brings it
    return;
  }
  // All the client sent has been read: its end came, or had come before a receive that did not
  // fill the buffer.
  connection.drained = connection.drained || error == asio::error::eof ||
                       (ended && !error && size < connection.buffer.size());
  // A full buffer may have left bytes behind, which no new edge would announce.
  connection.readable = !error && size == connection.buffer.size();
  OnRead(server, connection, error, size);
}

void TakeBatch(Server& server) {
  Reads& reads = *server.reads;
  const int count = ::epoll_wait(reads.wake.native_handle(), reads.events.data(),
                                 static_cast<int>(reads.events.size()), 0);
  std::vector<std::shared_ptr<Connection>>& batch = reads.batch;
  for (int i = 0; i < count; ++i) {
    const epoll_event& event = reads.events[static_cast<std::size_t>(i)];
    Connection& connection = *static_cast<Connection*>(event.data.ptr);
    connection.peerEnded = connection.peerEnded || (event.events & (EPOLLRDHUP | EPOLLHUP)) != 0;
    batch.push_back(Owner(connection));
  }
  for (const std::shared_ptr<Connection>& connection : batch) {
    if (connection->state == State::Closed) {
      continue;
    }
    connection->readable = true;
    if (connection->reading) {
      ReadNow(server, *connection);
    }
  }
  batch.clear();
}

void Wait(Server& server, const std::shared_ptr<Reads>& reads) {
  reads->wake.async_wait(asio::posix::stream_descriptor::wait_read,
                         [&server, reads](const asio::error_code& error) {
                           if (error) {
                             return;
                           }
                           TakeBatch(server);
                           Wait(server, reads);
                         });
}

}  // namespace

void OpenReads(Server& server) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_create1");
  }
  server.reads = std::make_shared<Reads>(server.io);
  server.reads->wake.assign(set);
  server.reads->batch.reserve(BatchSize);
  Wait(server, server.reads);
}

void WatchReads(const Server& server, Connection& connection) {
  epoll_event watched{};
  watched.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  watched.data.ptr = &connection;
  // A connection whose bytes came before this is reported at once. Closing its socket takes it
  // out of the set again.
  if (::epoll_ctl(server.reads->wake.native_handle(), EPOLL_CTL_ADD,
                  connection.socket.native_handle(), &watched) != 0) {
    connection.readable = true;  // then every wanted receive is simply tried
  }
}

void StartRead(Server& server, Connection& connection) {
  if (connection.reading) {
    return;  // a relayed player is read all along, to learn at once when it leaves
  }
  connection.reading = true;
  if (connection.readable) {
    // Bytes came while none was wanted: taken in a turn of their own, not inside the caller.
    asio::post(server.io, [&server, owner = Owner(connection)] {
      if (owner->state != State::Closed && owner->reading) {
        ReadNow(server, *owner);
      }
    });
  }
}

void StopReads(const Server& server) {
  asio::error_code ignored;
  server.reads->wake.close(ignored);
}

}  // namespace serving
