// Reads on Linux: an epoll set of the engine's own, edge-triggered, which the event loop watches
// as one descriptor. A connection is added once, at its accept; every wake takes a batch of
// connections with something to read, and each wanted receive is one recv. asio's own reads
// would try a receive before every wait, one that finds nothing in most rounds.
//
// The loop learns of the set through an operation of its reactor's own kind, from asio's detail
// layer as Debian's asio 1.22 has it: asio's public waits have the system watch the descriptor
// anew after every wake, a call per wake that this one does without. The set stays watched,
// edge-triggered, from its start; a wake says that something came, and the next wait is only
// queued.

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <sys/epoll.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>

#include "serve/engine.h"

namespace serving {

// Connections taken from the set in one wake at most; the rest come in the next. Few enough that
// in a burst of reads an accept, a scrape or a deadline waits about a millisecond, not several:
// a scrape waits once for its accept, once for its request and once for its answer.
constexpr std::size_t BatchSize = 64;

using Reactor = asio::detail::reactor;

// The wait for the set to be readable. The reactor reports the set, and it is done with no call
// of its own; being "exhausted", the next one is queued without asking the system anything, and
// the set's next edge ends it.
class SetReadable : public asio::detail::reactor_op {
 public:
  explicit SetReadable(Server& served)
      : reactor_op(asio::error_code(), &Perform, &Complete), server(served) {}

 private:
  static status Perform(reactor_op* /*wait*/) { return done_and_exhausted; }
  static void Complete(void* owner, asio::detail::operation* base, const asio::error_code& error,
                       std::size_t /*bytes*/);
  Server& server;
};

struct Reads {
  explicit Reads(asio::io_context& io) : reactor(asio::use_service<Reactor>(io)) {}
  Reads(const Reads&) = delete;
  Reads& operator=(const Reads&) = delete;
  ~Reads() { Close(); }
  void Close() {
    if (set < 0) {
      return;
    }
    // A queued wait comes back aborted and frees itself.
    reactor.deregister_descriptor(set, registration, true);
    ::close(set);
    reactor.cleanup_descriptor_data(registration);
    set = -1;
  }
  Reactor& reactor;
  int set = -1;  // the epoll set, readable when a connection is
  Reactor::per_descriptor_data registration = nullptr;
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

// True when the batch was full: more may wait, and no new edge would announce them.
bool TakeBatch(Server& server) {
  Reads& reads = *server.reads;
  const int count =
      ::epoll_wait(reads.set, reads.events.data(), static_cast<int>(reads.events.size()), 0);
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
  return count == static_cast<int>(BatchSize);
}

}  // namespace

void SetReadable::Complete(void* owner, asio::detail::operation* base,
                           const asio::error_code& error, std::size_t /*bytes*/) {
  auto* wait = static_cast<SetReadable*>(base);
  if (owner == nullptr || error) {
    delete wait;  // the loop is gone, or the reads were stopped
    return;
  }
  Server& server = wait->server;
  bool full = false;
  InTurn(server, [&server, &full] { full = TakeBatch(server); });
  Reads& reads = *server.reads;
  if (reads.set < 0) {
    delete wait;  // the batch ended the reads
  } else if (full) {
    reads.reactor.post_immediate_completion(wait, false);  // the rest in a turn of its own
  } else {
    reads.reactor.start_op(Reactor::read_op, reads.set, reads.registration, wait, false, true);
  }
}

void OpenReads(Server& server) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_create1");
  }
  server.reads = std::make_shared<Reads>(server.io);
  Reads& reads = *server.reads;
  reads.reactor.init_task();
  if (const int failed = reads.reactor.register_descriptor(set, reads.registration)) {
    ::close(set);
    throw std::system_error(failed, std::generic_category(), "epoll_ctl");
  }
  reads.set = set;
  reads.batch.reserve(BatchSize);
  reads.reactor.start_op(Reactor::read_op, set, reads.registration, new SetReadable(server), false,
                         true);
}

void WatchReads(const Server& server, Connection& connection) {
  epoll_event watched{};
  watched.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  watched.data.ptr = &connection;
  // A connection whose bytes came before this is reported at once. Closing its socket takes it
  // out of the set again.
  if (::epoll_ctl(server.reads->set, EPOLL_CTL_ADD, connection.socket.native_handle(), &watched) !=
      0) {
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
      InTurn(server, [&server, &owner] {
        if (owner->state != State::Closed && owner->reading) {
          ReadNow(server, *owner);
        }
      });
    });
  }
}

void StopReads(const Server& server) { server.reads->Close(); }

}  // namespace serving
