// The loop on Linux: one epoll set, edge-triggered for the connections and level-triggered for the
// listeners and the signals' descriptor, waited on with the engine's next deadline as the time-out.
// Each wanted receive is one recv, made once the set has said that something came; each message
// is one send, and a send the system does not take whole has the set watch the socket for room.

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "connect/sockets.h"
#include "serve/address_ranges.h"
#include "serve/loop.h"
#include "serve/system.h"

namespace serving {

namespace {

// Events taken from the set in one wake at most; the rest come in the next. Few enough that in a
// burst of reads an accept, a scrape or a deadline waits about a millisecond, not several.
constexpr int BatchSize = 64;
// Clients accepted from one listener in one wake at most, so that a crowd leaves room for reads.
constexpr int AcceptBatch = 64;
// The epoll data of what is not a connection: connections' ids stay below these.
constexpr std::uint64_t SignalTag = std::uint64_t{1} << 63;
constexpr std::uint64_t ListenerTag = std::uint64_t{1} << 62;

struct Socket {
  int descriptor = -1;
  bool readable = false;  // something came (bytes or the end) that no receive has taken
  bool wanted = false;    // the engine wants the next receive
  bool peerEnded =
      false;            // the client's end has come: a receive that empties the queue is its last
  bool ended = false;   // its end has been handed in
  bool queued = false;  // in `ready`
  std::string_view unsent;  // of a send, what the system has not taken yet
};

struct Listener {
  int descriptor = -1;
  bool paused = false;                     // the engine waits for room
  std::optional<Clock::time_point> rests;  // out of descriptors: until then
};

}  // namespace

struct Sockets : Io {
  explicit Sockets(ServerLog& serverLog) : log(serverLog) {}
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  ~Sockets() override {
    for (auto& [id, socket] : sockets) {
      ::close(socket.descriptor);
    }
    for (const Listener& listener : listeners) {
      if (listener.descriptor >= 0) {
        ::close(listener.descriptor);
      }
    }
    for (const int descriptor : {signals, set}) {
      if (descriptor >= 0) {
        ::close(descriptor);
      }
    }
  }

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
  int set = -1;
  int signals = -1;
  std::vector<Listener> listeners;  // the rooms', then the metrics'
  std::vector<std::uint16_t> ports;
  std::string metricsAddress;
  std::unordered_map<ConnectionId, Socket> sockets;
  ConnectionId lastId = 0;
  std::vector<ConnectionId> ready;  // wanted and readable: read in a turn of their own
  std::array<epoll_event, BatchSize> events{};
  Engine* engine = nullptr;  // while the loop runs
};

void SocketsDeleter::operator()(Sockets* sockets) const { delete sockets; }

namespace {

bool IsClosing(int error) { return error == ECONNRESET || error == EPIPE || error == ECONNABORTED; }

bool IsOutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The log's thread makes the C library's socket calls cancellation points, with bookkeeping at
// each call; no thread is ever cancelled here, so the hot calls go to the system directly.
ssize_t ReceiveBytes(int descriptor, void* into, std::size_t size) {
  ssize_t got = 0;
  do {
    got = ::syscall(SYS_recvfrom, descriptor, into, size, 0, nullptr, nullptr);
  } while (got < 0 && errno == EINTR);
  return got;
}

ssize_t SendBytes(int descriptor, std::string_view bytes) {
  ssize_t sent = 0;
  do {
    sent = ::syscall(SYS_sendto, descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL, nullptr, 0);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

// What the set watches a descriptor for.
enum class Interest : std::uint32_t {
  Nothing = 0,
  // A listener or the signals: level-triggered, reported while anything waits.
  Waiting = EPOLLIN,
  // A connection: edge-triggered, once for each arrival, its end included.
  Reads = EPOLLIN | EPOLLRDHUP | EPOLLET,
  ReadsAndRoom = EPOLLIN | EPOLLRDHUP | EPOLLET | EPOLLOUT,  // a send waits for room
};

enum class Change : int { Add = EPOLL_CTL_ADD, Modify = EPOLL_CTL_MOD };

bool Watch(const Sockets& sockets, Change change, int descriptor, Interest interest,
           std::uint64_t data) {
  epoll_event watched{};
  watched.events = static_cast<std::uint32_t>(interest);
  watched.data.u64 = data;
  return ::epoll_ctl(sockets.set, static_cast<int>(change), descriptor, &watched) == 0;
}

Socket* SocketOf(Sockets& sockets, ConnectionId id) {
  const auto found = sockets.sockets.find(id);
  return found == sockets.sockets.end() ? nullptr : &found->second;
}

// One receive for a connection that wants one: its bytes, its end, or nothing yet.
void ReadNow(Sockets& sockets, ConnectionId id, Socket& socket) {
  Engine& engine = *sockets.engine;
  socket.wanted = false;
  if (socket.ended) {
    Ended(engine, id, false);
    return;
  }
  const bool peerEnded = socket.peerEnded;
  std::array<char, ReceiveLimit> buffer;
  const ssize_t got = ReceiveBytes(socket.descriptor, buffer.data(), buffer.size());
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    socket.readable = false;
    socket.wanted = true;  // nothing after all: the next edge brings it
    return;
  }
  if (got <= 0) {
    socket.ended = true;
    Ended(engine, id, got < 0 && !IsClosing(errno));  // a reset is the client's way to close too
    return;
  }
  const auto size = static_cast<std::size_t>(got);
  // A full buffer may have left bytes behind, which no new edge would announce. A receive that
  // did not fill it took everything there; when the client's end had come before, nothing
  // follows.
  socket.readable = size == buffer.size();
  const bool last = peerEnded && size < buffer.size();
  socket.ended = last;
  Received(engine, id, std::string_view(buffer.data(), size), last);
}

// The socket has room: the send under way goes on, and its end is told once it is done.
void WriteOn(Sockets& sockets, ConnectionId id, Socket& socket) {
  while (!socket.unsent.empty()) {
    const ssize_t sent = SendBytes(socket.descriptor, socket.unsent);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;  // the next edge says when there is room
      }
      const bool closing = IsClosing(errno);
      socket.unsent = {};
      WriteFailed(*sockets.engine, id, closing);
      return;
    }
    socket.unsent.remove_prefix(static_cast<std::size_t>(sent));
  }
  Watch(sockets, Change::Modify, socket.descriptor, Interest::Reads, id);
  Written(*sockets.engine, id);
}

void TakeConnectionEvent(Sockets& sockets, const epoll_event& event) {
  const ConnectionId id = event.data.u64;
  const std::uint32_t events = event.events;
  Socket* socket = SocketOf(sockets, id);
  if (socket == nullptr) {
    return;  // closed earlier in this wake
  }
  socket->peerEnded = socket->peerEnded || (events & (EPOLLRDHUP | EPOLLHUP)) != 0;
  if (!socket->unsent.empty() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
    WriteOn(sockets, id, *socket);
    socket = SocketOf(sockets, id);
    if (socket == nullptr) {
      return;
    }
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) == 0) {
    return;
  }
  socket->readable = true;
  if (socket->wanted) {
    ReadNow(sockets, id, *socket);
  }
}

// A client's address as the accept gave it: IPv4 in host order, 0 for anything else.
std::uint32_t AddressOf(const sockaddr_in& address) {
  return address.sin_family == AF_INET ? ntohl(address.sin_addr.s_addr) : 0;
}

void Rest(Sockets& sockets, std::size_t index) {
  Listener& listener = sockets.listeners[index];
  listener.rests = sockets.engine->now + AcceptRest;
  Watch(sockets, Change::Modify, listener.descriptor, Interest::Nothing, ListenerTag | index);
}

void AcceptOn(Sockets& sockets, std::size_t index) {
  Engine& engine = *sockets.engine;
  for (int taken = 0; taken < AcceptBatch; ++taken) {
    Listener& listener = sockets.listeners[index];
    if (listener.descriptor < 0 || listener.paused || listener.rests) {
      return;
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int descriptor = ::accept4(listener.descriptor, reinterpret_cast<sockaddr*>(&address),
                                     &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;
      }
      if (errno == ECONNABORTED || errno == EINTR) {
        continue;
      }
      if (!AcceptFailed(engine, index, IsOutOfDescriptors(errno))) {
        Rest(sockets, index);
        return;
      }
      continue;
    }
    const int enabled = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &enabled, sizeof enabled);
    ArmHandleAgainstVanishedPeer(descriptor);
    const ConnectionId id = ++sockets.lastId;
    Socket& socket = sockets.sockets[id];
    socket.descriptor = descriptor;
    // A connection whose bytes came before this is reported at once.
    if (!Watch(sockets, Change::Add, descriptor, Interest::Reads, id)) {
      socket.readable = true;  // then every wanted receive is simply tried
    }
    if (!Accepted(engine, {index, id, AddressOf(address)})) {
      Listener& paused = sockets.listeners[index];
      if (paused.descriptor >= 0) {
        paused.paused = true;
        Watch(sockets, Change::Modify, paused.descriptor, Interest::Nothing, ListenerTag | index);
      }
      return;
    }
  }
}

void TakeSignals(Sockets& sockets) {
  signalfd_siginfo info{};
  while (::read(sockets.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    StopSignal(*sockets.engine);
  }
}

// The connections that became readable while no receive was wanted, and are wanted now.
void ReadReady(Sockets& sockets) {
  std::vector<ConnectionId> ready;
  ready.swap(sockets.ready);
  for (const ConnectionId id : ready) {
    Socket* const socket = SocketOf(sockets, id);
    if (socket != nullptr) {
      socket->queued = false;
      if (socket->wanted && (socket->readable || socket->ended)) {
        ReadNow(sockets, id, *socket);
      }
    }
  }
}

void EndRests(Sockets& sockets) {
  for (std::size_t index = 0; index < sockets.listeners.size(); ++index) {
    Listener& listener = sockets.listeners[index];
    if (listener.rests && *listener.rests <= sockets.engine->now) {
      listener.rests.reset();
      if (listener.descriptor >= 0 && !listener.paused) {
        Watch(sockets, Change::Modify, listener.descriptor, Interest::Waiting, ListenerTag | index);
      }
    }
  }
}

// Milliseconds to wait for the set: until the next deadline, rounded up so that deadlines close
// together are met in one wake.
int WaitFor(const Sockets& sockets, const Engine& engine) {
  if (!sockets.ready.empty()) {
    return 0;
  }
  std::optional<Clock::time_point> next = NextDeadline(engine);
  for (const Listener& listener : sockets.listeners) {
    if (listener.rests && (!next || *listener.rests < *next)) {
      next = listener.rests;
    }
  }
  if (!next) {
    return -1;
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return wait <= 0
             ? 0
             : static_cast<int>(std::min<decltype(wait)>(wait, std::numeric_limits<int>::max()));
}

// A listening socket on `where` (host order); -1 with errno set on failure. SO_REUSEADDR only
// lets it past TIME_WAIT: a port that is listened on still fails to bind.
int Listen(const Endpoint& where) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    return -1;
  }
  const int enabled = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(where.port);
  address.sin_addr.s_addr = htonl(where.address);
  if (::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &enabled, sizeof enabled) != 0 ||
      ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(descriptor, SOMAXCONN) != 0) {
    const int failure = errno;
    ::close(descriptor);
    errno = failure;
    return -1;
  }
  return descriptor;
}

std::uint16_t PortOf(int descriptor) {
  sockaddr_in where{};
  socklen_t length = sizeof where;
  ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&where), &length);
  return ntohs(where.sin_port);
}

bool OpenListeners(Sockets& sockets, const ServerSettings& settings, std::ostream& err) {
  for (const std::uint16_t port : settings.ports) {
    const int descriptor = Listen({settings.network.listenAddress, port});
    if (descriptor < 0) {
      err << settings.program << ": can not listen on port " << port << ": " << LastSystemError()
          << '\n';
      return false;
    }
    sockets.listeners.push_back({descriptor, false, std::nullopt});
    sockets.ports.push_back(PortOf(descriptor));
  }
  if (const std::optional<Endpoint>& metrics = settings.network.metrics) {
    const int descriptor = Listen(*metrics);
    if (descriptor < 0) {
      err << settings.program << ": can not serve metrics on " << Ipv4Text(metrics->address) << ":"
          << metrics->port << ": " << LastSystemError() << '\n';
      return false;
    }
    sockets.listeners.push_back({descriptor, false, std::nullopt});
    sockets.metricsAddress = Ipv4Text(metrics->address) + ":" + std::to_string(PortOf(descriptor));
  }
  return true;
}

}  // namespace

SendResult Sockets::Send(ConnectionId id, std::string_view bytes) {
  Socket* const socket = SocketOf(*this, id);
  if (socket == nullptr) {
    return SendResult::Failed;
  }
  const ssize_t sent = SendBytes(socket->descriptor, bytes);
  if (sent == static_cast<ssize_t>(bytes.size())) {
    return SendResult::Sent;
  }
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    return IsClosing(errno) ? SendResult::Closing : SendResult::Failed;
  }
  socket->unsent = bytes.substr(sent > 0 ? static_cast<std::size_t>(sent) : 0);
  // Watched for room from now on: an edge comes once the system has taken some of what waits,
  // at once when room came since the send.
  if (!Watch(*this, Change::Modify, socket->descriptor, Interest::ReadsAndRoom, id)) {
    socket->unsent = {};
    return SendResult::Failed;
  }
  return SendResult::Pending;
}

void Sockets::WantRead(ConnectionId id) {
  Socket* const socket = SocketOf(*this, id);
  if (socket == nullptr || socket->wanted) {
    return;
  }
  socket->wanted = true;
  if ((socket->readable || socket->ended) && !socket->queued) {
    socket->queued = true;
    ready.push_back(id);
  }
}

bool Sockets::ShutdownSend(ConnectionId id) {
  const Socket* const socket = SocketOf(*this, id);
  return socket != nullptr && ::shutdown(socket->descriptor, SHUT_WR) == 0;
}

void Sockets::Close(ConnectionId id) {
  const auto found = sockets.find(id);
  if (found != sockets.end()) {
    ::close(found->second.descriptor);  // out of the set as well
    sockets.erase(found);
  }
}

bool Sockets::BytesWaiting(ConnectionId id) {
  const Socket* const socket = SocketOf(*this, id);
  int count = 0;
  return socket != nullptr && (::ioctl(socket->descriptor, FIONREAD, &count) != 0 || count > 0);
}

void Sockets::Accepting(std::size_t listener, bool on) {
  Listener& waiting = listeners[listener];
  if (waiting.descriptor < 0 || waiting.paused == !on) {
    return;
  }
  waiting.paused = !on;
  if (!waiting.rests) {
    // Level-triggered: clients already waiting in the listen queue are reported at once.
    Watch(*this, Change::Modify, waiting.descriptor, on ? Interest::Waiting : Interest::Nothing,
          ListenerTag | listener);
  }
}

void Sockets::CloseListener(std::size_t listener) {
  Listener& closing = listeners[listener];
  if (closing.descriptor >= 0) {
    ::close(closing.descriptor);
    closing.descriptor = -1;
  }
}

SocketsHandle OpenSockets(const ServerSettings& settings, ServerLog& log, std::ostream& err) {
  SocketsHandle sockets(new Sockets(log));
  sockets->set = ::epoll_create1(EPOLL_CLOEXEC);
  // The stop signals come as reads of a descriptor of their own. They are blocked before the
  // log's thread starts, so that no thread takes them the old way.
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signal : StopSignals()) {
    sigaddset(&stops, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  sockets->signals = ::signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sockets->set < 0 || sockets->signals < 0 ||
      !Watch(*sockets, Change::Add, sockets->signals, Interest::Waiting, SignalTag)) {
    err << settings.program << ": can not start: " << LastSystemError() << '\n';
    return nullptr;
  }
  if (!OpenListeners(*sockets, settings, err)) {
    return nullptr;
  }
  for (std::size_t index = 0; index < sockets->listeners.size(); ++index) {
    if (!Watch(*sockets, Change::Add, sockets->listeners[index].descriptor, Interest::Waiting,
               ListenerTag | index)) {
      err << settings.program << ": can not start: " << LastSystemError() << '\n';
      return nullptr;
    }
  }
  return sockets;
}

std::vector<std::uint16_t> RoomPorts(const Sockets& sockets) { return sockets.ports; }

std::string MetricsAddress(const Sockets& sockets) { return sockets.metricsAddress; }

Io& IoOf(Sockets& sockets) { return sockets; }

void RunLoop(Sockets& sockets, Engine& engine) {
  sockets.engine = &engine;
  while (!engine.done) {
    const int count =
        ::epoll_wait(sockets.set, sockets.events.data(), BatchSize, WaitFor(sockets, engine));
    engine.now = Clock::now();
    for (int i = 0; i < count && !engine.done; ++i) {
      const epoll_event& event = sockets.events[static_cast<std::size_t>(i)];
      const std::uint64_t data = event.data.u64;
      if (data == SignalTag) {
        TakeSignals(sockets);
      } else if ((data & ListenerTag) != 0) {
        AcceptOn(sockets, static_cast<std::size_t>(data & ~ListenerTag));
      } else {
        TakeConnectionEvent(sockets, event);
      }
    }
    ReadReady(sockets);
    EndRests(sockets);
    const std::optional<Clock::time_point> next = NextDeadline(engine);
    if (next && *next <= engine.now) {
      DeadlinesDue(engine);
    }
    AfterWake(engine);
  }
  sockets.engine = nullptr;
}

}  // namespace serving
