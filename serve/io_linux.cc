// Sockets on Linux: an epoll set of the engine's own, edge-triggered, which the event loop watches
// as one descriptor. A connection is added once, at its accept, and asio lets go of its socket
// then: asio's own set would report every message a second time, for nothing. Every wake takes a
// batch of connections with something to read, and each wanted receive is one recv: asio's own
// reads would try a receive before every wait, one that finds nothing in most rounds. A write the
// system does not take at once has the set watch the socket for room as well.
//
// The loop learns of the set through an operation of its reactor's own kind, from asio's detail
// layer as Debian's asio 1.22 has it: asio's public waits have the system watch the descriptor
// anew after every wake, a call per wake that this one does without. The set stays watched,
// edge-triggered, from its start; a wake says that something came, and the next wait is only
// queued.

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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
  // The batch's connections with what the set said of each. Handling one may close another of
  // it, which stays valid until the turn is over. Kept from wake to wake so that a wake
  // allocates nothing.
  std::vector<std::pair<Connection*, std::uint32_t>> batch;
};

namespace {

asio::error_code LastError() { return {errno, asio::error::get_system_category()}; }

// The log's thread makes the C library's socket calls cancellation points, with bookkeeping at
// each call; no thread is ever cancelled here, so the hot calls go to the system directly.
ssize_t Receive(int descriptor, void* into, std::size_t size) {
  return ::syscall(SYS_recvfrom, descriptor, into, size, 0, nullptr, nullptr);
}

ssize_t SendBytes(int descriptor, const void* bytes, std::size_t size) {
  return ::syscall(SYS_sendto, descriptor, bytes, size, MSG_NOSIGNAL, nullptr, 0);
}

void ReadNow(Server& server, Connection& connection) {
  connection.readable = false;
  connection.reading = false;
  const bool ended = connection.peerEnded;
  asio::error_code error;
  ssize_t got = 0;
  do {
    got = Receive(connection.descriptor, connection.buffer.data(), connection.buffer.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    connection.reading = true;  // nothing after all: the next edge brings it
    return;
  }
  const std::size_t size = got > 0 ? static_cast<std::size_t>(got) : 0;
  if (got == 0) {
    error = asio::error::eof;
  } else if (got < 0) {
    error = LastError();
  }
  // All the client sent has been read: its end came, or had come before a receive that did not
  // fill the buffer.
  connection.drained = connection.drained || error == asio::error::eof ||
                       (ended && !error && size < connection.buffer.size());
  // A full buffer may have left bytes behind, which no new edge would announce.
  connection.readable = !error && size == connection.buffer.size();
  OnRead(server, connection, error, size);
}

// The socket has room: the write under way goes on, and its end is taken once it is done.
void WriteOn(Server& server, Connection& connection) {
  asio::error_code error;
  while (!connection.unsent.empty()) {
    const std::size_t sent = WriteSome(connection, connection.unsent, error);
    if (error) {
      if (error == asio::error::would_block) {
        return;  // the next edge says when there is room
      }
      break;
    }
    connection.unsent.remove_prefix(sent);
  }
  connection.unsent = {};
  OnWrite(server, connection, error);
}

// True when the batch was full: more may wait, and no new edge would announce them.
bool TakeBatch(Server& server) {
  Reads& reads = *server.reads;
  const int count =
      ::epoll_wait(reads.set, reads.events.data(), static_cast<int>(reads.events.size()), 0);
  auto& batch = reads.batch;
  for (int i = 0; i < count; ++i) {
    const epoll_event& event = reads.events[static_cast<std::size_t>(i)];
    Connection& connection = *static_cast<Connection*>(event.data.ptr);
    connection.peerEnded = connection.peerEnded || (event.events & (EPOLLRDHUP | EPOLLHUP)) != 0;
    batch.emplace_back(&connection, event.events);
  }
  for (const auto& [connection, events] : batch) {
    if (connection->state != State::Closed && !connection->unsent.empty() &&
        (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
      WriteOn(server, *connection);
    }
    if (connection->state == State::Closed ||
        (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) == 0) {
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
  asio::error_code error;
  connection.descriptor = connection.socket.release(error);  // stays non-blocking
  epoll_event watched{};
  watched.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  watched.data.ptr = &connection;
  // A connection whose bytes came before this is reported at once. Closing its socket takes it
  // out of the set again.
  if (error ||
      ::epoll_ctl(server.reads->set, EPOLL_CTL_ADD, connection.descriptor, &watched) != 0) {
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

std::size_t WriteSome(Connection& connection, std::string_view bytes, asio::error_code& error) {
  ssize_t sent = 0;
  do {
    sent = SendBytes(connection.descriptor, bytes.data(), bytes.size());
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    error = LastError();  // would_block when the system took none
    return 0;
  }
  if (error) {
    error.clear();
  }
  return static_cast<std::size_t>(sent);
}

void WriteRest(Server& server, Connection& connection, std::string_view rest) {
  connection.unsent = rest;
  // Watched for room from now on: an edge comes once the system has taken some of what waits.
  // The socket is ready at once when room came since the write, and the batch goes on with it.
  epoll_event watched{};
  watched.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  watched.data.ptr = &connection;
  if (::epoll_ctl(server.reads->set, EPOLL_CTL_MOD, connection.descriptor, &watched) != 0) {
    const asio::error_code error = LastError();
    connection.unsent = {};
    FinishWrite(server, connection, error);
  }
}

bool HasBytesWaiting(const Connection& connection) {
  int count = 0;
  return ::ioctl(connection.descriptor, FIONREAD, &count) != 0 || count > 0;
}

void ShutdownSend(Connection& connection, asio::error_code& error) {
  error.clear();
  if (::shutdown(connection.descriptor, SHUT_WR) != 0) {
    error = LastError();
  }
}

void CloseSocket(Connection& connection) {
  if (connection.descriptor >= 0) {
    ::close(connection.descriptor);
    connection.descriptor = -1;
  }
  asio::error_code ignored;
  connection.socket.close(ignored);
}

}  // namespace serving
