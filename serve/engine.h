#pragma once

// The serving engine without its sockets: every connection (connection.h), the rooms, the limits
// (admission.cc), the deadlines, the metrics and their scrapes (scrapes.cc). A back end (one per
// system, loop.h) owns the sockets and the loop: it tells the engine what happened through the
// events below, and the engine answers through the back end's Io. A test drives it the same way,
// with an Io of its own and a clock it sets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "serve/connection.h"
#include "serve/metrics.h"
#include "serve/server.h"

namespace serving {

// A client has this long to greet.
constexpr std::chrono::seconds GreetingWait{10};
// The pause between two messages sent in a row (our greeting and our answer, a pick and a
// goodbye from outside): a peer takes what one receive brings as one message, so the first must
// have arrived alone. A human host takes seconds to answer.
constexpr std::chrono::milliseconds MessageGap{200};
// A connection that has said its last has this long for it to leave and the client to close,
// before it is closed regardless.
constexpr std::chrono::seconds FlushWait{5};
// Clients beyond the limits that may wait for their refusal at once; any more are closed at
// once, so that a crowd beyond the limits cannot take every descriptor.
constexpr std::size_t RefusalsAtOnce = 64;
// Unless --max-silent says otherwise, clients that have not greeted may hold this fraction of the
// open-files limit: silence can then never take the descriptors that players need.
constexpr std::uint64_t SilentFilesShare = 2;
// The same where the system sets no limit on open files.
constexpr std::uint32_t SilentWithoutFileLimit = 4096;
// No address may hold more than this fraction of the silent slots but for ShareGrace; a trusted
// balancer's connections are not counted against its own address.
constexpr std::uint32_t SilentShares = 16;
// A punctual client greets the moment its connect ends: one beyond its address's share of the
// silent clients has this long to show it is one.
constexpr std::chrono::milliseconds ShareGrace{100};
// A client's greeting comes with the end of its connect, or a lost segment later: one silent this
// long may be closed to make room for a newcomer, and none sooner.
constexpr std::chrono::seconds SilentGrace{1};
// Descriptors it takes to start and serve one client: standard streams, the loop's own, the
// signals', and a client; each room's listener comes on top.
constexpr std::uint64_t StartFiles = 11;
// Descriptors the engine holds besides its connections: standard streams, listener, event loop.
constexpr std::uint64_t SpareFiles = 16;
// Out of descriptors, accepting rests this long: a retry at once would fail the same way.
constexpr std::chrono::milliseconds AcceptRest{500};
// Any longer wait for a partner is as good as none; the deadline's clock arithmetic stays small.
constexpr std::uint32_t LongestWaitSeconds = 100U * 365 * 24 * 3600;

// Why a client that sent a message while its game had not begun is dropped.
constexpr std::string_view EarlyMessageReason = "sent a message before its game began";

// How a send went.
enum class SendResult : std::uint8_t {
  Sent,     // all of it went
  Pending,  // the system took part or none; the back end sends the rest and reports its end
  Closing,  // the client had closed or reset the connection
  Failed,   // another error
};

// What the engine asks of the sockets. Each call names a connection the back end knows and has
// not been told to close. None of them calls an event of the engine's: what they start is
// reported later.
struct Io {
  virtual ~Io() = default;
  // Sends what the system takes of `bytes` at once. `bytes` stay valid until the write's end is
  // reported (Written, WriteFailed) or the connection is closed.
  virtual SendResult Send(ConnectionId id, std::string_view bytes) = 0;
  // The next receive is wanted: Received or Ended comes once, when something has come. Asked
  // again before that, it changes nothing.
  virtual void WantRead(ConnectionId id) = 0;
  // Ends our sending side; false when the system refuses (the connection is broken).
  virtual bool ShutdownSend(ConnectionId id) = 0;
  virtual void Close(ConnectionId id) = 0;
  // True when bytes have come that no receive has taken yet, or the socket has failed.
  virtual bool BytesWaiting(ConnectionId id) = 0;
  // Accepting on the listener goes on, or waits (clients wait in the listen queue meanwhile).
  virtual void Accepting(std::size_t listener, bool on) = 0;
  // The listener is closed for good.
  virtual void CloseListener(std::size_t listener) = 0;
  virtual void Log(std::string_view line) = 0;
  // Log lines dropped so far, for the metrics and the summary.
  virtual std::uint64_t DroppedLogLines() = 0;
  // Told of every move of a connection from one state to another, for a trace.
  virtual void Moved(ConnectionId /*id*/, State /*from*/, State /*to*/) {}
};

// A port and the client waiting there for a partner, if any. Listener i is room i; the metrics
// listener comes after the rooms.
struct Room {
  std::uint16_t port = 0;
  ConnectionId waiter = 0;
  bool paused = false;  // accepting waits for a silent client to greet, leave or be closed
};

// A scrape of the metrics: its request so far, then its answer.
struct Scrape {
  std::string request;
  std::string response;  // sent from here: it stays until the scrape is closed
  Clock::time_point accepted;
  Clock::time_point due;
  bool answering = false;
};

struct Engine {
  Engine(const ServerSettings& chosen, const GameMakers& makers, Io& backEnd)
      : settings(chosen), makeSolo(makers.solo), makePair(makers.pair), io(backEnd) {}
  const ServerSettings& settings;
  const GameMaker& makeSolo;
  const PairMaker& makePair;
  Io& io;
  // Now, as the back end (or a test) read the clock at the start of the turn.
  Clock::time_point now;
  std::vector<Room> rooms;
  bool metricsListener = false;  // --metrics' listener, after the rooms
  // The one owner of every connection, open or closed in the turn under way.
  std::unordered_map<ConnectionId, std::unique_ptr<Connection>> connections;
  Deadlines deadlines{DeadlineLanes};
  std::vector<ConnectionId> closedInTurn;  // freed once the turn is over
  // Writes that went out whole or failed when they were made: their ends are taken once the
  // turn that made them is over, not in the middle of a game's step.
  struct FinishedWrite {
    ConnectionId id;
    bool failed;
    bool closing;
  };
  std::vector<FinishedWrite> finished;
  bool inTurn = false;
  // What counts towards the limits, until its connection is closed.
  std::unordered_map<std::uint32_t, std::uint32_t> playersFrom;  // by address
  std::uint64_t openGames = 0;  // a player waiting for a partner holds one too
  std::size_t refusing = 0;     // refusals not yet closed
  std::unordered_map<std::uint32_t, std::uint32_t> silentFrom;  // silent clients by address
  std::uint32_t silentBudget = 0;  // clients not greeted yet that are held (SilentBudget)
  std::string silentShareReason;   // the drop reason for an address at its share
  // Accepted beyond their address's share, in the order they came, each with its ShareGrace's end.
  struct OverShareEntry {
    ConnectionId id;
    Clock::time_point due;
  };
  std::deque<OverShareEntry> overShare;
  bool resumeDue = false;  // a client left the silent ones: paused rooms may go on, after the wake
  std::optional<Clock::time_point> silentCheckAt;  // paused rooms look again then
  std::optional<std::uint64_t> openFilesLimit;
  ServerMetrics metrics;  // the one count of games, refusals, drops and endings
  // The counts of the processes this one took over from at restarts in place, as they last
  // reported them: part of every count shown, the summary's and the game numbers.
  ServerMetrics inherited;
  // Set once the rooms are handed over at a restart in place: the games here go on until then,
  // and those still going are told goodbye at that moment.
  bool handedOver = false;
  std::optional<Clock::time_point> drainEnds;
  std::unordered_map<ConnectionId, std::unique_ptr<Scrape>> scrapes;
  bool accepting = true;
  bool stopping = false;
  bool outOfFiles = false;  // accepting rests; logged once until an accept succeeds
  bool done = false;        // nothing left to serve: the loop ends
};

// A client just accepted: on which listener, the name the back end knows it by, and its address
// (IPv4 in host order, 0 when not IPv4).
struct Arrival {
  std::size_t listener = 0;
  ConnectionId id = 0;
  std::uint32_t address = 0;
};

// The events, each one turn of the engine. The back end sets `now` before each.
// False when the listener is to wait (Accepting comes when it may go on).
bool Accepted(Engine& engine, const Arrival& arrival);
// An accept on `listener` failed; `outOfDescriptors` when no descriptor was to be had. True when
// it may be tried again at once; otherwise the listener rests for AcceptRest.
bool AcceptFailed(Engine& engine, std::size_t listener, bool outOfDescriptors);
// `last`: the stream ended right after these bytes.
void Received(Engine& engine, ConnectionId id, std::string_view bytes, bool last);
// The stream ended: `failed` for an error, not the client's close or reset.
void Ended(Engine& engine, ConnectionId id, bool failed);
// A send that was Pending went out whole, or failed.
void Written(Engine& engine, ConnectionId id);
void WriteFailed(Engine& engine, ConnectionId id, bool closing);
// Every deadline up to `now`.
void DeadlinesDue(Engine& engine);
// A stop signal: the first stops in order, a second at once.
void StopSignal(Engine& engine);
// After a wake's events: what waited for them (paused rooms go on once clients have greeted).
void AfterWake(Engine& engine);
// The earliest deadline the back end must wake for; empty when there is none.
std::optional<Clock::time_point> NextDeadline(const Engine& engine);

// A client that moves to the next process at a restart in place: one not in a game yet, with
// what the next process needs to go on with it as if it had been there all along. Its socket
// travels beside it.
struct HandedOver {
  ConnectionId id = 0;
  State state = State::Greeting;  // Introducing, Greeting or AwaitingPartner
  std::uint16_t room = 0;         // the port
  std::uint32_t address = 0;      // the player's, once a balancer's PROXY header named one
  Clock::duration waited{};       // silent, or waiting for a partner, so far
  std::string received;           // Introducing: the PROXY header's bytes so far
  std::size_t unsent = 0;         // AwaitingPartner: bytes of our greeting not sent yet
};

// A restart in place, in the process that hands over: accepting stops for good (the next process
// listens), and the clients of `rooms` (the ports the next process serves) that are in no game
// yet are returned, those that have waited longest first.
std::vector<HandedOver> BeginHandOver(Engine& engine, const std::vector<std::uint16_t>& rooms);
// The client has gone to the next process: it leaves this engine without a log line or a count.
void HandedOff(Engine& engine, ConnectionId id);
// The clients are handed over: the metrics listener is closed (the next process has its own), and
// the games here go on for --drain seconds at most.
void BeginDrain(Engine& engine);
// In the next process: takes in a client handed over, under the id of its socket here. False when
// no room here has its port (the caller closes it).
bool TakeHandedOver(Engine& engine, const HandedOver& client);
// Games begun, here and in the processes this one took over from.
std::uint64_t GamesBegun(const Engine& engine);
// Games in progress in this process.
std::uint64_t GamesInProgress(const Engine& engine);

// Makes the rooms (port 0 is given the listener's real port by the caller) and logs that it
// listens, with the open-files check.
void Begin(Engine& engine, const std::vector<std::uint16_t>& ports, bool withMetrics);
// The summary line at the end.
std::string EndSummary(Engine& engine);
// The metrics as a scrape shows them now, gauges included, with the counts of the processes
// this one took over from.
ServerMetrics MetricsNow(Engine& engine);
// The same of this process alone.
ServerMetrics OwnMetricsNow(Engine& engine);

// Within the engine.
Connection* Find(Engine& engine, ConnectionId id);
void Log(Engine& engine, std::string_view line);
Clock::duration DeadlineOf(const Engine& engine, State state);
std::size_t LaneOf(State state);
std::size_t OpenConnections(const Engine& engine);
std::size_t SilentConnections(const Engine& engine);
// Runs `work` as one turn: the writes it finished have their ends taken after it, and the
// connections it closed are freed.
template <typename Work>
void InTurn(Engine& engine, const Work& work);
// A write that went out whole or failed at once: its end is taken once the turn is over.
void FinishWrite(Engine& engine, const Connection& connection, SendResult result);
// Once nothing is left to serve, the loop ends.
void EndIfDone(Engine& engine);
void StopAccepting(Engine& engine);
// Its deadline is now `waited` earlier than its state's wait from now: the time it spent in that
// state in the process before a restart counts.
void Backdate(Engine& engine, Connection& connection, Clock::duration waited);

// admission.cc has these.
bool AllGamesBegun(const Engine& engine);
// A client's first message.
void Admit(Engine& engine, Connection& connection, std::string_view greeting);
// Hands what one player's step has for the other player of a relayed game to that player.
void TellPartner(Engine& engine, const Connection& connection, const Messages& messages);
void EndPartnerWait(Engine& engine, Connection& connection);
// A client handed over while it waited for a partner waits here: it has our greeting, but for
// `unsent`, which goes now. A partner already waiting in its room plays it at once.
void TakeWaiting(Engine& engine, Connection& connection, std::string_view unsent,
                 Clock::duration waited);
// A client that waited for a partner is refused after all.
void Refuse(Engine& engine, Connection& connection, RefusalReason why);
void DropAllSilent(Engine& engine, DropReason cause, std::string_view reason);
// A client has greeted, or its balancer named another player: the silent counts follow.
void CountSilent(Engine& engine, std::uint32_t address);
void UncountSilent(Engine& engine, std::uint32_t address);
// Clients not greeted yet that may be held: --max-silent, or a share of the open-files limit.
std::uint32_t SilentBudget(const ServerSettings& settings, std::optional<std::uint64_t> files);
// The most silent clients one address may hold, and the words for a newcomer beyond them.
std::uint32_t SilentShare(const Engine& engine);
std::string_view SilentShareReason(Engine& engine);
// A newly accepted client whose address (unless a trusted balancer's) holds its share of silent
// clients already, with nothing of it to read yet, is looked at again after ShareGrace
// (CloseOverShare, with the deadlines): still silent then, it is closed.
void TakeSilent(Engine& engine, const Connection& connection, bool trusted);
void CloseOverShare(Engine& engine);
// After an accept: true when accepting may go on, once the longest silent has made room if the
// silent clients are over the budget; otherwise the room waits (admission.cc).
bool RoomForSilent(Engine& engine, Room& room);
// Closes the longest silent client, past its grace and with nothing to read; false when there is
// none.
bool CloseOneSilent(Engine& engine);
// Accepting goes on in the rooms that waited, where there is room now.
void ResumeAccepting(Engine& engine);
// Frees what `connection` holds of the limits and records how it ended; just before it closes.
void Release(Engine& engine, Connection& connection);
void CheckOpenFiles(Engine& engine);

// scrapes.cc has these: the metrics served over HTTP, each scrape a connection of its own.
void TakeScraper(Engine& engine, ConnectionId id);
// True when `id` is a scrape's: the events go there.
bool ScrapeReceived(Engine& engine, ConnectionId id, std::string_view bytes);
bool ScrapeEnded(Engine& engine, ConnectionId id);
bool ScrapeWritten(Engine& engine, ConnectionId id);
void ExpireScrapes(Engine& engine);
std::optional<Clock::time_point> NextScrapeDeadline(const Engine& engine);
void CloseScrapes(Engine& engine);

template <typename Work>
void InTurn(Engine& engine, const Work& work) {
  const bool outer = !engine.inTurn;
  engine.inTurn = true;
  work();
  if (!outer) {
    return;
  }
  // Each end may make and finish more writes, which this takes too.
  for (std::size_t i = 0; i < engine.finished.size(); ++i) {
    const Engine::FinishedWrite write = engine.finished[i];
    if (Connection* const connection = Find(engine, write.id)) {
      TakeWriteEnd(engine, *connection, write.failed, write.closing);
    }
  }
  engine.finished.clear();
  engine.inTurn = false;
  for (const ConnectionId id : engine.closedInTurn) {
    engine.connections.erase(id);
  }
  engine.closedInTurn.clear();
}

}  // namespace serving
