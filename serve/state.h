#pragma once

// The server's own state, shared by its two halves: server.cc serves connections (accept, read,
// write, deadlines, signals, the end), server_clients.cc decides what each client is to the
// limits (a game, a player waiting in its room, a pair, a refusal) and logs how it ended.

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "serve/server.h"
#include "serve/log.h"
#include "game/protocol.h"

namespace serving {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// A client has this long to greet.
constexpr std::chrono::seconds GreetingWait{10};
// The pause between two messages sent in a row (our greeting and our answer, a pick and a
// goodbye from outside): a peer takes what one receive brings as one message, so the first must
// have arrived alone. A human host takes seconds to answer.
constexpr std::chrono::milliseconds MessageGap{200};
// A game that is over has this long for its last messages to leave and the client to close,
// before its connection is closed regardless.
constexpr std::chrono::seconds FlushWait{5};
// Clients beyond the limits that may wait for their refusal at once; any more are closed at
// once, so that a crowd beyond the limits cannot take every descriptor.
constexpr std::size_t RefusalsAtOnce = 64;
// Descriptors the host holds besides its connections: standard streams, listener, event loop.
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

// Which deadline a connection waits for. Each stage has its own list, kept in deadline order for
// free: every deadline in one list is the time it was set plus the same wait, so a connection
// whose deadline is set again simply moves to the end of its list. Every open connection is on
// exactly one list. The timer is armed only for the earliest deadline.
enum class Stage : std::uint8_t { Greeting, Pause, Playing, Closing, Waiting };
constexpr std::size_t StageCount = 5;

// What a connection is to the limits: not greeted yet, waiting for a partner, a game, or a client
// to be refused.
enum class Kind : std::uint8_t { Silent, Waiting, Game, Refusal };

// Why a client is refused.
enum class Refusal : std::uint8_t { Full, Crowded, Done, NoPartner, Stopping };

struct Connection;

// A port and the client waiting there for a partner, if any.
struct Room {
  explicit Room(asio::io_context& io, std::uint16_t roomPort)
      : acceptor(io), rest(io), port(roomPort) {}
  tcp::acceptor acceptor;
  asio::steady_timer rest;  // accepting rests while out of descriptors
  std::uint16_t port;
  Connection* waiting = nullptr;
};

struct DeadlineList {
  Connection* first = nullptr;
  Connection* last = nullptr;
};

// Messages in the order they are to be sent, each in a write of its own.
struct Outbox {
  std::array<std::string_view, QueueSize> messages{};
  std::uint8_t count = 0;
};

// One accepted connection. Lives on the heap from its accept until its socket is closed and its
// last operation has come back.
struct Connection {
  explicit Connection(tcp::socket connected) : socket(std::move(connected)) {}
  tcp::socket socket;
  std::unique_ptr<ServedGame> game;  // set for a game
  Room* room = nullptr;              // where it was accepted
  Connection* partner = nullptr;     // the other player of a relayed game, while both are open
  std::uint64_t number = 0;          // the game's number
  std::uint32_t address = 0;         // IPv4, in host order
  Clock::time_point deadline;
  Connection* previous = nullptr;  // in the list of its stage
  Connection* next = nullptr;
  Stage stage = Stage::Greeting;
  Kind kind = Kind::Silent;
  Refusal refusal = Refusal::Full;
  std::string_view dropReason;  // why a client that was never answered is closed
  bool listed = false;
  bool reading = false;
  bool writing = false;
  bool closed = false;
  bool lingering = false;     // our side is shut down; what still comes is dropped
  bool told = false;          // a refused client got its refusal
  Outbox outbox;              // to send now
  Outbox held;                // to send when the pause ends
  std::uint8_t received = 0;  // bytes in `buffer`
  std::uint8_t taken = 0;     // of those, the bytes handed on
  bool split = false;         // `buffer` holds several whole messages
  std::array<char, ReceiveLimit> buffer{};
};

struct Server {
  Server(const ServerSettings& chosen, const GameMakers& makers)
      : settings(chosen), makeGame(makers.solo), makePair(makers.pair) {}
  const ServerSettings& settings;
  const GameMaker& makeGame;
  const PairMaker& makePair;
  ServerLog log;
  // One thread runs everything: no locks around each socket's operations.
  asio::io_context io{ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::vector<std::unique_ptr<Room>> rooms;
  asio::signal_set signals{io};
  asio::steady_timer timer{io};
  std::optional<Clock::time_point> armedAt;
  std::array<DeadlineList, StageCount> lists;
  // Connections that count towards the limits, until they are closed.
  std::unordered_map<std::uint32_t, std::uint32_t> gamesFrom;  // players by address
  std::uint64_t games = 0;     // games open, a player waiting for a partner included
  std::size_t refusing = 0;    // refusals open
  std::size_t silent = 0;      // clients not greeted yet
  std::uint64_t open = 0;      // connections alive
  std::uint64_t numbered = 0;  // games begun: the last game's number
  std::uint64_t refused = 0;   // clients told so
  std::uint64_t dropped = 0;   // clients closed without an answer
  std::uint64_t stoppedGames = 0;
  std::uint64_t computerGames = 0;  // of the relay's games, those a lone player played
  bool accepting = true;
  bool stopping = false;
  bool outOfFiles = false;  // accepting rests; logged once until an accept succeeds
};

// Shared by both halves; server.cc has these.
void Log(Server& server, std::string_view line);
std::string AddressText(std::uint32_t address);
void Push(Outbox& box, const std::vector<std::string_view>& messages);
DeadlineList& ListOf(Server& server, Stage stage);
Clock::duration WaitOf(const Server& server, Stage stage);
void Schedule(Server& server, Connection& connection, Stage stage);
bool IsOver(const Connection& connection);
void StartWrite(Server& server, Connection& connection);
void Close(Server& server, Connection& connection);
void Hold(Server& server, Connection& connection, const std::vector<std::string_view>& messages);

// server_clients.cc has these.
bool AllGamesBegun(const Server& server);
void DropSilent(Server& server, std::string_view reason);
void Uncount(Server& server, Connection& connection);
void TellPartner(Server& server, Connection& connection,
                 const std::vector<std::string_view>& messages);
void TakeGreeting(Server& server, Connection& connection, std::string_view message);
void PlayComputer(Server& server, Connection& connection);
void RefuseWaiting(Server& server, Connection& connection, Refusal why);
void MakeRoomForSilent(Server& server);
std::string EndSummary(Server& server);
void CheckOpenFiles(Server& server);

}  // namespace serving
