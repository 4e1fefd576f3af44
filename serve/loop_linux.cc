// The loop on Linux: one epoll set, edge-triggered for the connections and level-triggered for the
// listeners and the signals' descriptor, waited on with the engine's next deadline as the time-out.
// Each wanted receive is one recv, made once the set has said that something came; each message
// is one send, and a send the system does not take whole has the set watch the socket for room.
// SIGUSR2 restarts the program in place (restart.h): the next process's socket pair and exit, and
// the reports of the processes this one took over from, come through the same set.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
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
#include "serve/restart.h"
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
// The next process's socket pair, and its end (a pidfd); each older process's socket pair, with
// its descriptor below the tag.
constexpr std::uint64_t NextTag = std::uint64_t{1} << 61;
constexpr std::uint64_t NextEndTag = NextTag | 1;
constexpr std::uint64_t PredecessorTag = std::uint64_t{1} << 60;
constexpr std::uint64_t TagBits = SignalTag | ListenerTag | NextTag | PredecessorTag;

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

// The process a restart in place started: until it says it listens, then, once the clients are
// handed over, the one this process reports its counts to until it ends.
struct Next {
  Started started;
  int channel = -1;
  Clock::time_point signalled;  // when the restart was asked for
  Clock::time_point due;        // it must listen by then
  bool handedOver = false;
  std::optional<Clock::time_point> report;
  std::string reported;  // the counts it has last been told
};

// A process this one took over from, whose games still go on: its counts as it last reported
// them, already in the engine's inherited counts.
struct Predecessor {
  int channel = -1;
  ServerMetrics last;
};

}  // namespace

struct Sockets : LoggedIo {
  explicit Sockets(ServerLog& serverLog) : LoggedIo(serverLog) {}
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
    for (const int descriptor : {signals, set, takeOverFrom}) {
      if (descriptor >= 0) {
        ::close(descriptor);
      }
    }
    if (next) {
      for (const int descriptor : {next->channel, next->started.exited}) {
        if (descriptor >= 0) {
          ::close(descriptor);
        }
      }
    }
    for (const Predecessor& predecessor : predecessors) {
      ::close(predecessor.channel);
    }
  }

  SendResult Send(ConnectionId id, std::string_view bytes) override;
  void WantRead(ConnectionId id) override;
  bool ShutdownSend(ConnectionId id) override;
  void Close(ConnectionId id) override;
  bool BytesWaiting(ConnectionId id) override;
  void Accepting(std::size_t listener, bool on) override;
  void CloseListener(std::size_t listener) override;

  const ServerSettings* settings = nullptr;
  int set = -1;
  int signals = -1;
  int takeOverFrom = -1;           // the socket pair to the process this one replaces, at start
  std::vector<std::string> notes;  // on the listeners given at start, logged once it runs
  std::optional<Next> next;
  std::vector<Predecessor> predecessors;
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

void Unwatch(const Sockets& sockets, int descriptor) {
  ::epoll_ctl(sockets.set, EPOLL_CTL_DEL, descriptor, nullptr);
}

void CloseDescriptor(int& descriptor) {
  if (descriptor >= 0) {
    ::close(descriptor);
    descriptor = -1;
  }
}

// The restart under way has failed: this process serves on as before, and says why once.
void FailRestart(Sockets& sockets, const std::string& why, bool running) {
  Next& next = *sockets.next;
  if (running) {
    EndNow(next.started);
  }
  CloseDescriptor(next.channel);
  CloseDescriptor(next.started.exited);
  sockets.next.reset();
  sockets.Log("restart failed: " + why + "; this process serves on");
}

// SIGUSR2: the program's file is started anew with this process's arguments and listeners.
void BeginRestart(Sockets& sockets) {
  const Engine& engine = *sockets.engine;
  const ServerSettings& settings = *sockets.settings;
  if (sockets.next) {
    sockets.Log(
        "restart: " +
        std::string(sockets.next->handedOver ? "handed over already" : "under way already") +
        ", to process " + std::to_string(sockets.next->started.pid));
    return;
  }
  if (engine.stopping || !engine.accepting) {
    sockets.Log("restart: not while this process stops");
    return;
  }
  if (settings.start.file.empty()) {
    sockets.Log(
        "restart failed: the program's file was not found in PATH at start; this "
        "process serves on");
    return;
  }
  std::array<int, 2> pair{};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair.data()) != 0) {
    sockets.Log("restart failed: no socket pair: " + LastSystemError() +
                "; this process serves on");
    return;
  }
  std::vector<ListenerToGive> listeners;
  for (std::size_t room = 0; room < settings.ports.size(); ++room) {
    listeners.push_back({sockets.listeners[room].descriptor, settings.ports[room], false});
  }
  if (settings.network.metrics) {
    listeners.push_back(
        {sockets.listeners.back().descriptor, settings.network.metrics->port, true});
  }
  Next next;
  next.started = StartNext(settings.start.file, settings.start.arguments, listeners, pair[1]);
  ::close(pair[1]);
  next.channel = pair[0];
  if (next.started.pid < 0) {
    ::close(next.channel);
    sockets.Log("restart failed: can not run " + settings.start.file + ": " + next.started.error +
                "; this process serves on");
    return;
  }
  next.signalled = engine.now;
  next.due = engine.now + ListenWait;
  Watch(sockets, Change::Add, next.channel, Interest::Waiting, NextTag);
  if (next.started.exited >= 0) {
    Watch(sockets, Change::Add, next.started.exited, Interest::Waiting, NextEndTag);
  }
  sockets.next = std::move(next);
}

// A duration in seconds to the millisecond, as "0.052".
std::string SecondsText(Clock::duration duration) {
  constexpr int Decimals = 3;
  constexpr std::size_t Room = 32;
  std::array<char, Room> text{};
  const double seconds = std::chrono::duration<double>(duration).count();
  const auto [end, failure] = std::to_chars(text.data(), text.data() + text.size(), seconds,
                                            std::chars_format::fixed, Decimals);
  return failure == std::errc() ? std::string(text.data(), end) : std::string("?");
}

// The next process listens on `rooms`: this one stops accepting, hands it every client of those
// rooms not in a game yet and its counts, and finishes its games.
void HandOver(Sockets& sockets, const std::vector<std::uint16_t>& rooms) {
  Engine& engine = *sockets.engine;
  Next& next = *sockets.next;
  TellSystemd("MAINPID=" + std::to_string(next.started.pid));
  const Clock::time_point deadline = Clock::now() + HandOverWait;
  std::size_t waiting = 0;
  std::size_t silent = 0;
  bool cut = false;
  for (HandedOver& client : BeginHandOver(engine, rooms)) {
    const Socket* const socket = SocketOf(sockets, client.id);
    if (socket == nullptr) {
      continue;
    }
    client.unsent = socket->unsent.size();
    if (cut || !SendRecord(next.channel, ClientRecord(client), socket->descriptor, deadline)) {
      cut = true;  // the rest are finished here
      continue;
    }
    ++(client.state == State::AwaitingPartner ? waiting : silent);
    HandedOff(engine, client.id);
  }
  BeginDrain(engine);
  cut = cut || !SendRecord(next.channel, CountsRecord(MetricsNow(engine)), -1, deadline) ||
        !SendRecord(next.channel, HandedRecord(), -1, deadline);
  Unwatch(sockets, next.channel);  // it says nothing more; a report that cannot go is skipped
  Unwatch(sockets, next.started.exited);
  CloseDescriptor(next.started.exited);
  next.handedOver = true;
  next.report = engine.now + ReportEvery;
  sockets.Log("restart: process " + std::to_string(next.started.pid) + " listens: handed over " +
              std::to_string(waiting) + " players waiting and " + std::to_string(silent) +
              " clients not greeted yet; " + std::to_string(GamesInProgress(engine)) +
              " games go on here for at most " + std::to_string(engine.settings.drainSeconds) +
              " s" + (cut ? "; the hand-over was cut off, the rest finish here" : "") + "; " +
              SecondsText(Clock::now() - next.signalled) + " s from the signal");
}

// What the next process said before the hand-over: that it listens, or anything else.
void TakeFromNext(Sockets& sockets) {
  Next& next = *sockets.next;
  Record record;
  const Receipt receipt = ReceiveRecord(next.channel, record, std::nullopt);
  if (receipt == Receipt::Nothing) {
    return;
  }
  const std::string& file = sockets.settings->start.file;
  if (receipt == Receipt::Ended) {
    CloseDescriptor(next.channel);  // its end says how, or the wait runs out
    if (next.started.exited < 0) {
      const std::string end = EndOf(next.started);
      if (!end.empty()) {
        FailRestart(sockets, file + " " + end + " before it listened", false);
      }
    }
    return;
  }
  if (record.descriptor >= 0) {
    ::close(record.descriptor);
  }
  const std::optional<std::vector<std::uint16_t>> rooms =
      record.kind == RecordKind::Listening ? ReadListening(record.body) : std::nullopt;
  if (!rooms) {
    FailRestart(sockets, file + " is not marrowvex: it said " + Quoted(record.body), true);
    return;
  }
  HandOver(sockets, *rooms);
}

// The next process ended before it listened.
void TakeNextEnd(Sockets& sockets) {
  const std::string end = EndOf(sockets.next->started);
  if (!end.empty()) {
    FailRestart(sockets, sockets.settings->start.file + " " + end + " before it listened", false);
  }
}

// Tells the next process the counts as they stand, when they changed since it was last told; the
// last time, as this process ends, waits a moment for room.
void Report(Sockets& sockets, bool last) {
  Next& next = *sockets.next;
  const Engine& engine = *sockets.engine;
  // At the last, this process's gauges go to nothing; those of older processes still going stay
  // theirs.
  ServerMetrics counts = last ? AtEnd(OwnMetricsNow(*sockets.engine)) : MetricsNow(*sockets.engine);
  if (last) {
    AddChange(counts, ServerMetrics{}, engine.inherited);
  }
  const std::string record = CountsRecord(counts);
  if (next.channel < 0 || (!last && record == next.reported)) {
    return;
  }
  const std::optional<Clock::time_point> wait =
      last ? std::optional<Clock::time_point>(Clock::now() + LastReportWait) : std::nullopt;
  if (SendRecord(next.channel, record, -1, wait)) {
    next.reported = record;
  }
}

// The restart's deadlines: the next process's wait to listen, and the reports.
void RestartDue(Sockets& sockets) {
  if (!sockets.next) {
    return;
  }
  Next& next = *sockets.next;
  const Clock::time_point now = sockets.engine->now;
  if (!next.handedOver && next.due <= now) {
    FailRestart(sockets,
                sockets.settings->start.file + " did not say it listens within " +
                    std::to_string(ListenWait.count()) + " s: ended",
                true);
  } else if (next.report && *next.report <= now) {
    Report(sockets, false);
    next.report = now + ReportEvery;
  }
}

std::optional<Clock::time_point> RestartDeadline(const Sockets& sockets) {
  if (!sockets.next) {
    return std::nullopt;
  }
  return sockets.next->handedOver ? sockets.next->report : sockets.next->due;
}

// A client handed over by the process before, under a name of this back end.
void Adopt(Sockets& sockets, HandedOver client, int descriptor) {
  const ConnectionId id = ++sockets.lastId;
  Socket& socket = sockets.sockets[id];
  socket.descriptor = descriptor;
  // What came before the hand-over is reported at once.
  if (!Watch(sockets, Change::Add, descriptor, Interest::Reads, id)) {
    socket.readable = true;
  }
  client.id = id;
  sockets.engine->now = Clock::now();
  if (!TakeHandedOver(*sockets.engine, client)) {
    sockets.Close(id);
  }
}

// One record from a process this one took over from; `older` gathers the processes it hands on.
// Returns the state of a client taken in.
std::optional<State> TakeRecord(Sockets& sockets, Predecessor& from, const Record& record,
                                std::vector<Predecessor>& older) {
  int descriptor = record.descriptor;
  std::optional<State> taken;
  switch (record.kind) {
    case RecordKind::Client:
      if (const std::optional<HandedOver> client = ReadClientRecord(record.body);
          client && descriptor >= 0) {
        taken = client->state;
        Adopt(sockets, *client, std::exchange(descriptor, -1));
      }
      break;
    case RecordKind::Counts:
      if (const std::optional<ServerMetrics> counts = ReadCounts(record.body)) {
        AddChange(sockets.engine->inherited, from.last, *counts);
        from.last = *counts;
      }
      break;
    case RecordKind::Predecessor:
      if (const std::optional<ServerMetrics> counts = ReadCounts(record.body);
          counts && descriptor >= 0) {
        older.push_back({std::exchange(descriptor, -1), *counts});
      }
      break;
    case RecordKind::Listening:
    case RecordKind::Handed:
    case RecordKind::Unknown:
      break;
  }
  if (descriptor >= 0) {
    ::close(descriptor);
  }
  return taken;
}

void HearFrom(Sockets& sockets, std::vector<Predecessor>& older) {
  for (Predecessor& predecessor : older) {
    ::fcntl(predecessor.channel, F_SETFL, ::fcntl(predecessor.channel, F_GETFL) | O_NONBLOCK);
    Watch(sockets, Change::Add, predecessor.channel, Interest::Waiting,
          PredecessorTag | static_cast<std::uint64_t>(predecessor.channel));
    sockets.predecessors.push_back(predecessor);
  }
  older.clear();
}

// Started by a restart in place: says it listens, then takes what the process before hands over.
void TakeOver(Sockets& sockets) {
  Predecessor from{std::exchange(sockets.takeOverFrom, -1), {}};
  const Clock::time_point deadline = Clock::now() + HandOverWait;
  std::vector<Predecessor> older;
  std::size_t waiting = 0;
  std::size_t silent = 0;
  bool handed = SendRecord(from.channel, ListeningRecord(sockets.ports), -1, deadline);
  Record record;
  while (handed && ReceiveRecord(from.channel, record, deadline) == Receipt::Got) {
    if (record.kind == RecordKind::Handed) {
      break;
    }
    const std::optional<State> taken = TakeRecord(sockets, from, record, older);
    if (taken) {
      ++(*taken == State::AwaitingPartner ? waiting : silent);
    }
    record = Record{};
  }
  handed = handed && record.kind == RecordKind::Handed;
  older.push_back(from);
  HearFrom(sockets, older);
  sockets.Log("taken over" + std::string(handed ? "" : ", the hand-over cut off") + ": " +
              std::to_string(waiting) + " players waiting and " + std::to_string(silent) +
              " clients not greeted yet");
}

// What a process this one took over from reports, until it ends.
void TakeFromPredecessor(Sockets& sockets, int channel) {
  auto found = std::find_if(sockets.predecessors.begin(), sockets.predecessors.end(),
                            [channel](const Predecessor& each) { return each.channel == channel; });
  if (found == sockets.predecessors.end()) {
    return;
  }
  std::vector<Predecessor> older;
  Record record;
  Receipt receipt = Receipt::Got;
  while ((receipt = ReceiveRecord(channel, record, std::nullopt)) == Receipt::Got) {
    TakeRecord(sockets, *found, record, older);
    record = Record{};
  }
  if (receipt == Receipt::Ended) {
    ::close(channel);
    sockets.predecessors.erase(found);
  }
  HearFrom(sockets, older);
}

// This process ends: the next one is told its last counts, and takes over the reports of any
// older process still going.
void ReportLast(Sockets& sockets) {
  if (sockets.next && sockets.next->handedOver) {
    Report(sockets, true);
    const Clock::time_point deadline = Clock::now() + LastReportWait;
    for (const Predecessor& predecessor : sockets.predecessors) {
      SendRecord(sockets.next->channel, PredecessorRecord(predecessor.last), predecessor.channel,
                 deadline);
    }
  }
  for (const Predecessor& predecessor : sockets.predecessors) {
    ::close(predecessor.channel);
  }
  sockets.predecessors.clear();
}

void TakeSignals(Sockets& sockets) {
  signalfd_siginfo info{};
  while (::read(sockets.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGUSR2) {
      BeginRestart(sockets);
    } else {
      StopSignal(*sockets.engine);
    }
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
  if (const std::optional<Clock::time_point> restart = RestartDeadline(sockets);
      restart && (!next || *restart < *next)) {
    next = restart;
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

// Every room's listener, and the metrics', each taken from those given at start when one fits;
// the rest are closed.
bool OpenListeners(Sockets& sockets, const ServerSettings& settings, Given& given,
                   std::ostream& err) {
  for (const std::uint16_t port : settings.ports) {
    int descriptor = TakeRoomListener(given, port, settings.network.listenAddress);
    if (descriptor < 0) {
      descriptor = Listen({settings.network.listenAddress, port});
    }
    if (descriptor < 0) {
      err << settings.program << ": can not listen on port " << port << ": " << LastSystemError()
          << '\n';
      return false;
    }
    sockets.listeners.push_back({descriptor, false, std::nullopt});
    sockets.ports.push_back(PortOf(descriptor));
  }
  if (const std::optional<Endpoint>& metrics = settings.network.metrics) {
    int descriptor = TakeMetricsListener(given, *metrics);
    if (descriptor < 0) {
      descriptor = Listen(*metrics);
    }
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
  sockets->settings = &settings;
  // Read before any thread starts: the variables that name them leave the environment.
  Given given = TakeGiven();
  sockets->takeOverFrom = given.channel;
  sockets->set = ::epoll_create1(EPOLL_CLOEXEC);
  // The stop signals come as reads of a descriptor of their own. They are blocked before the
  // log's thread starts, so that no thread takes them the old way.
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signal : StopSignals()) {
    sigaddset(&stops, signal);
  }
  sigaddset(&stops, SIGUSR2);  // a restart in place
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  sockets->signals = ::signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sockets->set < 0 || sockets->signals < 0 ||
      !Watch(*sockets, Change::Add, sockets->signals, Interest::Waiting, SignalTag)) {
    err << settings.program << ": can not start: " << LastSystemError() << '\n';
    return nullptr;
  }
  const bool listening = OpenListeners(*sockets, settings, given, err);
  CloseUnused(given);
  if (!listening) {
    return nullptr;
  }
  sockets->notes = given.notes;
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

namespace {

// One event of the set, to whatever its data names.
void TakeEvent(Sockets& sockets, const epoll_event& event) {
  const std::uint64_t data = event.data.u64;
  const bool starting = sockets.next && !sockets.next->handedOver;
  if (data == SignalTag) {
    TakeSignals(sockets);
  } else if (data == NextTag || data == NextEndTag) {
    if (starting) {
      data == NextTag ? TakeFromNext(sockets) : TakeNextEnd(sockets);
    }
  } else if ((data & PredecessorTag) != 0) {
    TakeFromPredecessor(sockets, static_cast<int>(data & ~TagBits));
  } else if ((data & ListenerTag) != 0) {
    AcceptOn(sockets, static_cast<std::size_t>(data & ~ListenerTag));
  } else {
    TakeConnectionEvent(sockets, event);
  }
}

}  // namespace

void RunLoop(Sockets& sockets, Engine& engine) {
  sockets.engine = &engine;
  for (const std::string& note : sockets.notes) {
    sockets.Log(note);
  }
  if (sockets.takeOverFrom >= 0) {
    TakeOver(sockets);
  } else {
    TellSystemd("READY=1");
  }
  while (!engine.done) {
    const int count =
        ::epoll_wait(sockets.set, sockets.events.data(), BatchSize, WaitFor(sockets, engine));
    engine.now = Clock::now();
    for (int i = 0; i < count && !engine.done; ++i) {
      TakeEvent(sockets, sockets.events[static_cast<std::size_t>(i)]);
    }
    ReadReady(sockets);
    EndRests(sockets);
    RestartDue(sockets);
    const std::optional<Clock::time_point> next = NextDeadline(engine);
    if (next && *next <= engine.now) {
      DeadlinesDue(engine);
    }
    AfterWake(engine);
  }
  ReportLast(sockets);
  sockets.engine = nullptr;
}

}  // namespace serving
