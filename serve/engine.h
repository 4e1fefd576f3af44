#pragma once

// The engine's own state, shared by its two halves: server.cc moves bytes (accept, read, write,
// deadlines, signals, the end), admission.cc decides what each greeted client becomes (a game, a
// player waiting in its room, a pair, a refusal), keeps the limits and logs how each one ended.

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "game/protocol.h"
#include "serve/address_ranges.h"
#include "serve/deadlines.h"
#include "serve/log.h"
#include "serve/metrics.h"
#include "serve/server.h"

namespace serving {

using asio::ip::tcp;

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
// No address may hold more than this fraction of the silent slots while others wait for one.
constexpr std::size_t SilentShares = 16;
// A client's greeting comes with the end of its connect, or a lost segment later: one silent this
// long from a crowded address may be closed to make room.
constexpr std::chrono::seconds SilentGrace{1};
// Descriptors it takes to start and serve one client: standard streams, the event loop's own,
// the signals' pipe, the reads' set and a client; each room's listener comes on top.
constexpr std::uint64_t StartFiles = 11;
// Descriptors the engine holds besides its connections: standard streams, listener, event loop.
constexpr std::uint64_t SpareFiles = 16;
// Out of descriptors, accepting rests this long: a retry at once would fail the same way.
constexpr std::chrono::milliseconds AcceptRest{500};
// Log text that may wait for a slow reader; beyond it lines are dropped and counted.
constexpr std::size_t LogCapacity = 1 << 16;
// How long the end waits for the log's reader to take the last lines.
constexpr std::chrono::milliseconds LogEndWait{2000};
// Messages a connection may have waiting: our greeting, the answer, a pick and a goodbye.
constexpr std::size_t QueueSize = 4;
// Any longer wait for a partner is as good as none; the deadline's clock arithmetic stays small.
constexpr std::uint32_t LongestWaitSeconds = 100U * 365 * 24 * 3600;
static_assert(ReceiveLimit <= std::numeric_limits<std::uint8_t>::max(),
              "receive offsets are kept in one byte");

// Where a connection stands. Each state but `Closed` has a deadline of its own (DeadlineOf), and
// the connection waits in that state's lane of the deadline queue. The moves between them:
//
//   Greeting ──greeting, beyond the limits──────────────▶ Refusing
//            ──greeting, a room to wait in──────────────▶ AwaitingPartner
//            ──greeting, a game (alone or as partner)───▶ Gap
//            ──bad greeting, none in time, evicted, gone─▶ Closed
//   AwaitingPartner ──a partner greets──────────────────▶ Gap
//                   ──waited long enough: the computer──▶ Gap
//                   ──waited too long, or a stop────────▶ Refusing
//                   ──a message, or the client left─────▶ Closed
//   Gap      ──pause over, more held────────────────────▶ Gap
//            ──pause over, the game goes on─────────────▶ Playing
//            ──pause over, the game is over─────────────▶ Lingering
//   Playing  ──a message answered───────────────────────▶ Playing (deadline anew)
//            ──the game ends on a message───────────────▶ Lingering
//            ──idle, a stop, the partner's end──────────▶ Gap (the goodbye held)
//            ──the connection failed or closed──────────▶ Closed
//   Refusing ──pause over: the refusal goes─────────────▶ Lingering
//   Lingering ──all sent: our side shut, then the client closes, or the wait ends──▶ Closed
//   any      ──a second stop────────────────────────────▶ Closed
enum class State : std::uint8_t {
  Greeting,         // accepted; its greeting is awaited
  AwaitingPartner,  // greeted; it waits in its room for a partner
  Gap,              // in a game; the next message held waits out the pause after the last
  Playing,          // in a game; its next message is awaited
  Refusing,         // greeted beyond the limits; the refusal waits out the pause
  Lingering,        // said its last: once that has left, our side is shut and what comes dropped
  Closed,           // its socket is closed; it is freed once its last operation comes back
};
constexpr std::size_t DeadlineLanes = 6;  // every state but Closed

// Why a client that sent a message while its game had not begun is dropped.
constexpr std::string_view EarlyMessageReason = "sent a message before its game began";

// Why a client is refused.
using Refusal = RefusalReason;

struct Connection;

// A port and the client waiting there for a partner, if any.
struct Room {
  explicit Room(asio::io_context& io, std::uint16_t roomPort)
      : acceptor(io), rest(io), port(roomPort) {}
  tcp::acceptor acceptor;
  asio::steady_timer rest;  // accepting rests while out of descriptors
  tcp::endpoint accepted;   // the address of the client being accepted, as the accept gave it
  std::uint16_t port;
  Connection* awaiting = nullptr;
  bool paused = false;  // accepting waits for a silent client to greet, leave or be closed
};

// Messages in the order they are to be sent, each in a write of its own.
struct Outbox {
  std::array<std::string_view, QueueSize> messages{};
  std::uint8_t count = 0;
};

using Deadlines = DeadlineQueue<Connection>;

// One accepted connection. The deadline queue owns it while it is open; a pending operation's
// handler holds it from then until that operation comes back.
struct Connection {
  explicit Connection(tcp::socket connected) : socket(std::move(connected)) {}
  tcp::socket socket;
  State state = State::Greeting;
  Deadlines::Place place;  // in the deadline queue, while open
  // The deadline of its state. A player's next pick awaited anew moves it later but leaves the
  // place in the lane as it was, and so untouched for each message: once the place comes due,
  // it moves to the deadline.
  Clock::time_point due;
  Room* room = nullptr;                  // where it was accepted
  std::uint32_t address = 0;             // IPv4, in host order
  std::unique_ptr<ServedGame> game;      // set once it plays
  Connection* partner = nullptr;         // the other player of a relayed game, while both are open
  Refusal refusal = Refusal::GameLimit;  // why, once refused
  std::string_view dropReason;           // why a client that was never answered is closed
  DropReason dropCause = DropReason::NoGreeting;  // the same, as the metrics count it
  GameKind kind = GameKind::Bot;                  // once it plays
  // A trusted balancer's connection: false until its PROXY header has named the player, whose
  // address `address` then is. Until then the header's bytes gather in `introduction`.
  bool introduced = true;
  bool quiet = false;  // a balancer's health check: closed without a log line
  std::string introduction;
  bool reading = false;     // the next receive is wanted
  bool readable = false;    // bytes (or an end) came that no receive has taken yet
  bool peerEnded = false;   // the client's end came before the last receive began
  bool drained = false;     // the client has ended and every byte of it has been read
  bool writing = false;     // a write is pending
  std::string_view unsent;  // Linux: of that write, what the system has not taken yet
  // Linux: the socket's descriptor once the engine's own set watches it alone; -1 before that.
  int descriptor = -1;
  bool saidAll = false;          // everything it had to say has left: a refused client was told so
  Outbox outbox;                 // to send now
  Outbox held;                   // to send when the pause ends, one per pause
  std::uint8_t received = 0;     // bytes in `buffer`
  std::uint8_t handedOn = 0;     // of those, the bytes handed on
  bool severalMessages = false;  // `buffer` holds several whole messages
  std::array<char, ReceiveLimit> buffer{};
};

// Counters for the summary line at the end.
struct Tally {
  std::uint64_t begun = 0;     // games begun: the last game's number
  std::uint64_t refused = 0;   // clients told so
  std::uint64_t dropped = 0;   // clients closed without an answer
  std::uint64_t stopped = 0;   // games ended by a stop
  std::uint64_t computer = 0;  // of the relay's games, those a lone player played
};

struct Scraper;
struct Reads;  // per system: how the engine learns that a connection has something to read

struct Server {
  Server(const ServerSettings& chosen, const GameMakers& makers)
      : settings(chosen), makeSolo(makers.solo), makePair(makers.pair) {}
  const ServerSettings& settings;
  const GameMaker& makeSolo;
  const PairMaker& makePair;
  ServerLog log;
  // One thread runs everything: no locks in the loop at all.
  asio::io_context io{ASIO_CONCURRENCY_HINT_UNSAFE};
  std::vector<std::unique_ptr<Room>> rooms;
  asio::signal_set signals{io};
  asio::steady_timer timer{io};
  std::optional<Clock::time_point> armedAt;
  Deadlines deadlines{DeadlineLanes};
  // What counts towards the limits, until its connection is closed.
  std::unordered_map<std::uint32_t, std::uint32_t> playersFrom;  // by address
  std::uint64_t openGames = 0;  // a player waiting for a partner holds one too
  std::size_t refusing = 0;     // refusals not yet closed
  std::size_t silent = 0;       // clients not greeted yet
  std::unordered_map<std::uint32_t, std::uint32_t> silentFrom;  // of those, by address
  bool silentCheckPosted = false;      // a look at the silent clients is due
  asio::steady_timer silentCheck{io};  // armed while a hog's silent clients are too young
  std::optional<std::uint64_t> openFilesLimit;
  std::uint64_t open = 0;  // connections not closed
  Tally tally;
  std::shared_ptr<Reads> reads;
  ServerMetrics metrics;
  tcp::acceptor metricsAcceptor{io};               // open with --metrics
  std::vector<std::shared_ptr<Scraper>> scrapers;  // open scrapes, at most MaxScrapers
  // Writes that went out whole when they were made (or failed then), with how: their ends are
  // taken once the turn that made them is over.
  std::vector<std::pair<std::shared_ptr<Connection>, asio::error_code>> finished;
  bool inTurn = false;          // the turn under way takes them at its end
  Clock::time_point turnBegan;  // when the turn under way began
  // Connections closed in the turn under way, freed once it is over: what the turn holds of them
  // stays valid until then.
  std::vector<std::shared_ptr<Connection>> closedInTurn;
  bool finishedPosted = false;  // else a turn of their own is due
  bool accepting = true;
  bool stopping = false;
  bool outOfFiles = false;  // accepting rests; logged once until an accept succeeds
};

// What the limits count a connection as.
enum class Standing : std::uint8_t { Silent, Waiting, Player, Refused };
Standing StandingOf(const Connection& connection);

inline void SetDrop(Connection& connection, DropReason cause, std::string_view text) {
  connection.dropCause = cause;
  connection.dropReason = text;
}

// server.cc has these.
// The connection as its handlers hold it: alive until the last of them returns. Only while open.
std::shared_ptr<Connection> Owner(const Connection& connection);
// Takes what one receive brought (`size` bytes in `buffer`), or its error.
void OnRead(Server& server, Connection& connection, const asio::error_code& error,
            std::size_t size);
void Log(Server& server, std::string_view line);
Clock::duration DeadlineOf(const Server& server, State state);
// Moves `connection` to `state` with that state's deadline from now.
void Enter(Server& server, Connection& connection, State state);
void Push(Outbox& box, const Messages& messages);
// Sends what the outbox holds, unless a write is under way (its end sends the rest).
void Send(Server& server, Connection& connection);
// Sends `messages` after a pause, apart from what went before.
void SendAfterPause(Server& server, Connection& connection, const Messages& messages);
// Goes on with each connection whose write finished in the turn just over.
void TakeFinishedWrites(Server& server);
// Runs `work` as one turn of the loop: the writes it finished have their ends taken after it,
// together, rather than each in a turn of its own.
template <typename Work>
void InTurn(Server& server, const Work& work) {
  server.inTurn = true;
  server.turnBegan = Clock::now();
  work();
  TakeFinishedWrites(server);
  server.inTurn = false;
  server.closedInTurn.clear();
}
void Close(Server& server, Connection& connection);

// admission.cc has these.
bool AllGamesBegun(const Server& server);
void Admit(Server& server, Connection& connection, std::string_view greeting);
void TellPartner(Server& server, Connection& connection, const Messages& messages);
void EndPartnerWait(Server& server, Connection& connection);
void Refuse(Server& server, Connection& connection, Refusal why);
void DropAllSilent(Server& server, DropReason cause, std::string_view reason);
// A trusted balancer's connection named its player: limits and log lines count `address` now.
void Reattribute(Server& server, Connection& connection, std::uint32_t address);
// The address holding more than its share of the silent slots (1 / SilentShares of them), if any.
std::optional<std::uint32_t> SilentHog(const Server& server);
// With more silent clients than --max-silent, the address over its share gives up its longest
// waiting, once they have been silent for SilentGrace. Runs after every receive already made has
// been handed on, so a client whose greeting came is never taken for silent; while the hog's
// clients are younger, it looks again a moment later.
void MakeRoomForSilent(Server& server);
// Closes one silent client, from the address that holds the most of them and the longest waiting
// there, passing over any with bytes waiting to be read: with `hogOnly`, only from an address
// over its share and silent for SilentGrace at least. False when none was closed.
bool CloseOneSilent(Server& server, bool hogOnly);
// Accepting goes on in every room that waited for silent clients to make room.
void ResumeAccepting(Server& server);
// Frees what `connection` holds of the limits and logs how it ended; just before it closes.
void Release(Server& server, Connection& connection);
std::string EndSummary(Server& server);
// The metrics as a scrape shows them now, gauges included.
ServerMetrics MetricsNow(Server& server);

// Takes the end of the write under way: the next message goes, or the game goes on.
void OnWrite(Server& server, Connection& connection, const asio::error_code& error);
// The write just made went out whole, or failed: its end is taken once the turn is over.
void FinishWrite(Server& server, const Connection& connection, const asio::error_code& error);

// io_linux.cc and io_windows.cc have these: one receive per message, made once the system has
// said there is something to read, and each message sent with one call.
// Readies the engine's reads; throws std::system_error when the system cannot.
void OpenReads(Server& server);
// Has the reads of a new connection watched, from now until it is closed.
void WatchReads(const Server& server, Connection& connection);
// The next receive is wanted: OnRead gets it once something has come.
void StartRead(Server& server, Connection& connection);
// Nothing is left to read: what waits for reads lets the loop end.
void StopReads(const Server& server);
// Sends what the system takes of `bytes` now, without waiting; would_block when it takes none.
std::size_t WriteSome(Connection& connection, std::string_view bytes, asio::error_code& error);
// Sends `rest` once the system takes it; OnWrite gets the end.
void WriteRest(Server& server, Connection& connection, std::string_view rest);
// True when bytes have come that no receive has taken yet, or the socket has failed.
bool HasBytesWaiting(const Connection& connection);
void ShutdownSend(Connection& connection, asio::error_code& error);
void CloseSocket(Connection& connection);

// scrapes.cc has these: the metrics served over HTTP on the event loop.
// Opens --metrics' listener; false, having said why on `err`, when it cannot.
bool OpenMetrics(Server& server, std::ostream& err);
void AcceptScrapers(Server& server);
void StopMetrics(Server& server);
// Says in the log when the open-files limit (raised at start) is below what the limits may hold.
void CheckOpenFiles(Server& server);

}  // namespace serving
