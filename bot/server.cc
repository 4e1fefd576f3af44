#include "bot/server.h"

#include <algorithm>
#include <array>
#include <cerrno>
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

#include <SFML/Network/IpAddress.hpp>
#include <asio.hpp>

#include "bot/server_log.h"
#include "bot/system.h"
#include "connect/sockets.h"
#include "game/protocol.h"

namespace {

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

void Advance(Server& server, Connection& connection);
void Accept(Server& server, Room& room);
void StartRead(Server& server, Connection& connection);
void StartWrite(Server& server, Connection& connection);
void Close(Server& server, Connection& connection);

void Log(Server& server, std::string_view line) { LogLine(server.log, line); }

// "192.168.1.5"
std::string AddressText(std::uint32_t address) { return sf::IpAddress(address).toString(); }

void Push(Outbox& box, const std::vector<std::string_view>& messages) {
  for (const std::string_view message : messages) {
    if (box.count < QueueSize) {
      box.messages[box.count++] = message;
    }
  }
}

std::string_view PopFront(Outbox& box) {
  const std::string_view front = box.messages[0];
  for (std::size_t i = 1; i < box.count; ++i) {
    box.messages[i - 1] = box.messages[i];
  }
  --box.count;
  return front;
}

DeadlineList& ListOf(Server& server, Stage stage) {
  return server.lists[static_cast<std::size_t>(stage)];
}

void Unlink(Server& server, Connection& connection) {
  if (!connection.listed) {
    return;
  }
  DeadlineList& list = ListOf(server, connection.stage);
  (connection.previous != nullptr ? connection.previous->next : list.first) = connection.next;
  (connection.next != nullptr ? connection.next->previous : list.last) = connection.previous;
  connection.previous = nullptr;
  connection.next = nullptr;
  connection.listed = false;
}

void OnTimer(Server& server);

void ArmFor(Server& server, Clock::time_point deadline) {
  if (server.armedAt && *server.armedAt <= deadline) {
    return;
  }
  server.armedAt = deadline;
  server.timer.expires_at(deadline);
  server.timer.async_wait([&server](const asio::error_code& error) {
    if (error != asio::error::operation_aborted) {
      OnTimer(server);
    }
  });
}

Clock::duration WaitOf(const Server& server, Stage stage) {
  switch (stage) {
    case Stage::Greeting:
      return GreetingWait;
    case Stage::Pause:
      return MessageGap;
    case Stage::Playing:
      return std::chrono::seconds(server.settings.idleSeconds);
    case Stage::Closing:
      return FlushWait;
    case Stage::Waiting:
      return std::chrono::seconds(std::min(
          {server.settings.partnerWaitSeconds,
           server.settings.botAfterSeconds.value_or(LongestWaitSeconds), LongestWaitSeconds}));
  }
  return FlushWait;
}

// Puts `connection` at the end of `stage`'s list with a deadline of now plus the stage's wait.
void Schedule(Server& server, Connection& connection, Stage stage) {
  Unlink(server, connection);
  DeadlineList& list = ListOf(server, stage);
  connection.stage = stage;
  connection.deadline = Clock::now() + WaitOf(server, stage);
  connection.previous = list.last;
  connection.next = nullptr;
  (list.last != nullptr ? list.last->next : list.first) = &connection;
  list.last = &connection;
  connection.listed = true;
  ArmFor(server, connection.deadline);
}

bool IsOver(const Connection& connection) {
  return connection.kind == Kind::Refusal ||
         (connection.kind == Kind::Game && connection.game->IsOver());
}

void StopAccepting(Server& server) {
  server.accepting = false;
  for (const std::unique_ptr<Room>& room : server.rooms) {
    asio::error_code ignored;
    room->acceptor.close(ignored);
    room->rest.cancel();
  }
}

bool AllGamesBegun(const Server& server) {
  return server.settings.games != 0 && server.numbered >= server.settings.games;
}

// Drops every client that has not greeted; `reason` goes to the log.
void DropSilent(Server& server, std::string_view reason) {
  while (Connection* const first = ListOf(server, Stage::Greeting).first) {
    first->dropReason = reason;
    Close(server, *first);
  }
}

// Once all the games asked for have begun and are over, the host takes no more clients; then
// the program ends when nothing is left open.
void EndIfDone(Server& server) {
  if (server.accepting && AllGamesBegun(server) && server.games == 0) {
    StopAccepting(server);
    DropSilent(server, "the host's games are over");
  }
  if (server.accepting || server.open > 0) {
    return;
  }
  server.signals.cancel();
  server.timer.cancel();
  server.armedAt.reset();
}

// Frees a closed connection once no operation of its is pending; otherwise the operation's
// handler comes back here.
void Release(Server& server, Connection& connection) {
  if (connection.reading || connection.writing) {
    return;
  }
  delete &connection;
  --server.open;
  EndIfDone(server);
}

std::string RefusalReason(const Server& server, const Connection& connection) {
  switch (connection.refusal) {
    case Refusal::Full:
      return "games in progress at the limit of " + std::to_string(server.settings.maxGames);
    case Refusal::Crowded:
      return std::string(server.makePair ? "players" : "games") +
             " from that address at the limit of " + std::to_string(server.settings.maxPerAddress);
    case Refusal::Done:
      return "all " + std::to_string(server.settings.games) + " games have begun";
    case Refusal::NoPartner:
      return "no partner in room " + std::to_string(connection.room->port) + " within " +
             std::to_string(WaitOf(server, Stage::Waiting) / std::chrono::seconds(1)) + " s";
    case Refusal::Stopping:
      return "the server stops";
  }
  return {};
}

void UncountAddress(Server& server, std::uint32_t address) {
  const auto from = server.gamesFrom.find(address);
  if (from != server.gamesFrom.end() && --from->second == 0) {
    server.gamesFrom.erase(from);
  }
}

// Logs how the connection ends and stops counting it towards the limits. A relayed game ends
// with its last connection.
void Uncount(Server& server, Connection& connection) {
  const std::string address = AddressText(connection.address);
  switch (connection.kind) {
    case Kind::Silent:
      --server.silent;
      ++server.dropped;
      Log(server, "dropped " + address + ": " + std::string(connection.dropReason));
      return;
    case Kind::Waiting:
      connection.room->waiting = nullptr;
      --server.games;
      UncountAddress(server, connection.address);
      ++server.dropped;
      Log(server,
          "dropped " + address + ": " +
              (connection.dropReason.empty()
                   ? "left room " + std::to_string(connection.room->port) + " before a partner came"
                   : std::string(connection.dropReason)));
      return;
    case Kind::Game:
      UncountAddress(server, connection.address);
      if (connection.partner != nullptr) {
        connection.partner->partner = nullptr;
        connection.partner = nullptr;
        return;
      }
      Log(server, connection.game->EndLine(address));
      --server.games;
      return;
    case Kind::Refusal:
      --server.refusing;
      if (connection.told) {
        ++server.refused;
        Log(server,
            "refused " + address + ": " + RefusalReason(server, connection) + ", ended: told so");
      } else {
        ++server.dropped;
        Log(server, "dropped " + address + ": " + RefusalReason(server, connection) +
                        ", the refusal could not be sent");
      }
      return;
  }
}

// Closes the connection for good. `connection` may be gone when this returns.
void Close(Server& server, Connection& connection) {
  Unlink(server, connection);
  Uncount(server, connection);
  asio::error_code ignored;
  connection.socket.close(ignored);
  connection.closed = true;
  Release(server, connection);
}

// For a connection whose last message went out. Closing now, with the peer's last pick unread
// or still on its way, would reset the connection, and a Windows peer drops what it had not read
// yet when a reset comes: our "Bye!" would be lost. So our side is shut down and what still
// comes is read and dropped until the peer closes too, an error comes or the closing deadline
// passes.
void Linger(Server& server, Connection& connection) {
  if (connection.stage != Stage::Closing) {
    Schedule(server, connection, Stage::Closing);
  }
  asio::error_code error;
  connection.socket.shutdown(tcp::socket::shutdown_send, error);
  if (error) {
    Close(server, connection);
    return;
  }
  connection.lingering = true;
  StartRead(server, connection);
}

// Goes on once everything to send now has gone out.
void Continue(Server& server, Connection& connection) {
  if (connection.kind == Kind::Refusal) {
    connection.told = true;
  }
  if (IsOver(connection)) {
    Linger(server, connection);
  } else {
    Advance(server, connection);
  }
}

// Sends `messages` after a pause, apart from what went before; a pending read is cancelled.
void Hold(Server& server, Connection& connection, const std::vector<std::string_view>& messages) {
  Push(connection.held, messages);
  Schedule(server, connection, Stage::Pause);
  if (connection.reading) {
    asio::error_code ignored;
    connection.socket.cancel(ignored);
  }
}

// Hands what one player's step has for the other player of a relayed game to that player's
// connection: the first player's pick once both are in, at once; a goodbye after a pause.
void TellPartner(Server& server, Connection& connection,
                 const std::vector<std::string_view>& messages) {
  Connection* const partner = connection.partner;
  if (partner == nullptr || messages.empty()) {
    return;
  }
  if (partner->game->IsOver()) {
    Hold(server, *partner, messages);
    return;
  }
  Push(partner->outbox, messages);
  if (partner->stage == Stage::Playing) {
    Schedule(server, *partner, Stage::Playing);  // its next pick is awaited from now
  }
  if (!partner->writing && partner->stage != Stage::Pause) {
    StartWrite(server, *partner);
  }
}

// Ends a failed connection: a game learns how, then the connection is closed.
void Fail(Server& server, Connection& connection, GameEnd end) {
  if (connection.kind == Kind::Game) {
    TellPartner(server, connection, connection.game->End(end).toPartner);
  } else if (connection.kind == Kind::Silent) {
    connection.dropReason = EndText(end);
  }
  Close(server, connection);
}

void OnWrite(Server& server, Connection& connection, const asio::error_code& error) {
  connection.writing = false;
  if (connection.closed) {
    Release(server, connection);
    return;
  }
  if (error) {
    Fail(server, connection, GameEnd::ConnectionFailed);
    return;
  }
  if (connection.outbox.count > 0) {
    StartWrite(server, connection);
  } else if (connection.stage != Stage::Pause) {  // in a pause the timer goes on
    Continue(server, connection);
  }
}

void StartWrite(Server& server, Connection& connection) {
  const std::string_view message = PopFront(connection.outbox);
  connection.writing = true;
  asio::async_write(connection.socket, asio::buffer(message.data(), message.size()),
                    [&server, &connection](const asio::error_code& error, std::size_t /*sent*/) {
                      OnWrite(server, connection, error);
                    });
}

bool IsPeerClosing(const asio::error_code& error) {
  return error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::error::connection_aborted || error == asio::error::broken_pipe;
}

void OnRead(Server& server, Connection& connection, const asio::error_code& error,
            std::size_t size) {
  connection.reading = false;
  if (connection.closed) {
    Release(server, connection);
    return;
  }
  if (connection.lingering) {
    if (error) {
      Close(server, connection);
    } else {
      StartRead(server, connection);
    }
    return;
  }
  if (connection.stage == Stage::Pause) {  // ended from outside while the read waited
    return;
  }
  if (error) {
    Fail(server, connection,
         IsPeerClosing(error) ? GameEnd::PeerClosed : GameEnd::ConnectionFailed);
    return;
  }
  connection.received = static_cast<std::uint8_t>(size);
  connection.taken = 0;
  const std::string_view bytes(connection.buffer.data(), size);
  connection.split = !IsOneMessage(bytes) && SplitMessages(bytes).size() > 1;
  Advance(server, connection);
}

void StartRead(Server& server, Connection& connection) {
  if (connection.reading) {
    return;  // a relayed player is read all along, to learn at once when it leaves
  }
  connection.reading = true;
  connection.socket.async_read_some(
      asio::buffer(connection.buffer),
      [&server, &connection](const asio::error_code& error, std::size_t size) {
        OnRead(server, connection, error, size);
      });
}

// The next message of the last receive: the whole receive, unless it holds several whole
// messages.
std::string_view NextMessage(Connection& connection) {
  const std::string_view rest(connection.buffer.data() + connection.taken,
                              static_cast<std::size_t>(connection.received - connection.taken));
  std::string_view message = rest;
  if (connection.split && !IsOneMessage(rest)) {
    message = SplitMessages(rest).front();
  }
  connection.taken = static_cast<std::uint8_t>(connection.taken + message.size());
  return message;
}

// Sends our greeting now and `answer` after a pause.
void Answer(Server& server, Connection& connection, const std::vector<std::string_view>& answer) {
  Push(connection.outbox, {Greeting});
  Push(connection.held, answer);
  Schedule(server, connection, Stage::Pause);
  StartWrite(server, connection);
}

// `joining`: the client would join a partner's game rather than open one.
std::optional<Refusal> RefusalFor(const Server& server, std::uint32_t address, bool joining) {
  if (AllGamesBegun(server) || server.stopping) {
    return Refusal::Done;
  }
  if (!joining && server.games >= server.settings.maxGames) {
    return Refusal::Full;
  }
  const auto from = server.gamesFrom.find(address);
  if (from != server.gamesFrom.end() && from->second >= server.settings.maxPerAddress) {
    return Refusal::Crowded;
  }
  return std::nullopt;
}

// A client that greeted waits in its room for a partner; it has our greeting at once.
void WaitForPartner(Server& server, Connection& connection) {
  connection.kind = Kind::Waiting;
  connection.room->waiting = &connection;
  Push(connection.outbox, {Greeting});
  Schedule(server, connection, Stage::Waiting);
  StartWrite(server, connection);
}

// `second` greeted where `first` waited: the two play one relayed game. The first was greeted
// long ago; the second has our greeting now and, like the first, the acceptance a moment later.
void Pair(Server& server, Connection& first, Connection& second) {
  first.room->waiting = nullptr;
  const std::uint64_t number = ++server.numbered;
  SeatPair seats = server.makePair({number, first.room->port, {first.address, second.address}});
  const std::array<Connection*, 2> players{&first, &second};
  for (std::size_t seat = 0; seat < players.size(); ++seat) {
    players[seat]->kind = Kind::Game;
    players[seat]->number = number;
    players[seat]->game = std::move(seats[seat]);
  }
  first.partner = &second;
  second.partner = &first;
  Hold(server, first, first.game->Open().send);
  Answer(server, second, second.game->Open().send);
}

// A client that waited long enough for a partner plays the computer.
void PlayComputer(Server& server, Connection& connection) {
  connection.room->waiting = nullptr;
  connection.kind = Kind::Game;
  connection.number = ++server.numbered;
  ++server.computerGames;
  connection.game = server.makeGame(connection.number, connection.room->port);
  Hold(server, connection, connection.game->Open().send);
}

// A client that waited for a partner is refused after all.
void RefuseWaiting(Server& server, Connection& connection, Refusal why) {
  connection.room->waiting = nullptr;
  --server.games;
  UncountAddress(server, connection.address);
  ++server.refusing;
  connection.kind = Kind::Refusal;
  connection.refusal = why;
  Hold(server, connection, {RefusalAnswer});
}

// A client's first message: a valid greeting begins a game or a refusal; anything else ends it.
void TakeGreeting(Server& server, Connection& connection, std::string_view message) {
  const GreetingVerdict verdict = CheckGreeting(message).verdict;
  if (verdict != GreetingVerdict::Valid) {
    connection.dropReason = EndText(
        verdict == GreetingVerdict::ForeignPeer ? GameEnd::ForeignPeer : GameEnd::WrongVersion);
    Close(server, connection);
    return;
  }
  Room& room = *connection.room;
  Connection* const partner = server.makePair ? room.waiting : nullptr;
  const std::optional<Refusal> refusal = RefusalFor(server, connection.address, partner != nullptr);
  if (refusal && server.refusing >= RefusalsAtOnce) {
    connection.dropReason = "clients waiting for their refusal at the limit of 64";
    Close(server, connection);
    return;
  }
  --server.silent;
  if (refusal) {
    ++server.refusing;
    connection.kind = Kind::Refusal;
    connection.refusal = *refusal;
    Answer(server, connection, {RefusalAnswer});
    return;
  }
  ++server.gamesFrom[connection.address];
  if (partner != nullptr) {
    Pair(server, *partner, connection);
    return;
  }
  ++server.games;
  if (server.makePair) {
    WaitForPartner(server, connection);
    return;
  }
  connection.kind = Kind::Game;
  connection.number = ++server.numbered;
  connection.game = server.makeGame(connection.number, room.port);
  Answer(server, connection, connection.game->Open().send);
}

// Hands the messages of the last receive on one at a time. Each step's messages are sent before
// the next message is taken, so no more than one step's messages ever wait.
void Advance(Server& server, Connection& connection) {
  while (connection.taken < connection.received) {
    if (IsOver(connection)) {
      // What comes after the end is not taken; our last messages go on their way.
      connection.taken = connection.received;
      if (!connection.writing && connection.outbox.count == 0 && connection.stage != Stage::Pause) {
        Linger(server, connection);
      }
      return;
    }
    const std::string_view message = NextMessage(connection);
    if (connection.kind == Kind::Silent) {
      TakeGreeting(server, connection, message);
      return;
    }
    if (connection.kind == Kind::Waiting) {
      connection.dropReason = "sent a message before its game began";
      Close(server, connection);
      return;
    }
    const ServedStep step = connection.game->Take(message);
    if (!step.logLine.empty()) {
      Log(server, step.logLine);
    }
    Push(connection.outbox, step.send);
    Schedule(server, connection, connection.game->IsOver() ? Stage::Closing : Stage::Playing);
    TellPartner(server, connection, step.toPartner);
    if (connection.outbox.count > 0) {
      if (!connection.writing) {
        StartWrite(server, connection);
      }
      return;
    }
    if (connection.game->IsOver()) {
      Linger(server, connection);
      return;
    }
  }
  StartRead(server, connection);
}

// Ends the game of `connection` from outside with `end`. The game's goodbye goes out after a
// pause: the last pick may have left just now. A pending read is cancelled.
void EndFromOutside(Server& server, Connection& connection, GameEnd end) {
  const ServedStep step = connection.game->End(end);
  Hold(server, connection, step.send);
  TellPartner(server, connection, step.toPartner);
}

// The pause is over: the first message held goes out, the next after another pause.
void EndPause(Server& server, Connection& connection) {
  if (connection.held.count > 0) {
    Push(connection.outbox, {PopFront(connection.held)});
  }
  if (connection.held.count > 0) {
    Schedule(server, connection, Stage::Pause);
  } else {
    Schedule(server, connection, IsOver(connection) ? Stage::Closing : Stage::Playing);
  }
  if (server.stopping && connection.kind == Kind::Game &&
      !IsOver(connection)) {  // the game opened while the host stops
    ++server.stoppedGames;
    EndFromOutside(server, connection, GameEnd::Stopped);
  }
  if (connection.writing) {
    return;  // its handler goes on
  }
  if (connection.outbox.count > 0) {
    StartWrite(server, connection);
  } else if (connection.stage != Stage::Pause) {
    Continue(server, connection);
  }
}

// Takes the first connection off `list` when its deadline has come; null otherwise.
Connection* TakeDue(DeadlineList& list, Clock::time_point now) {
  Connection* const due = list.first;
  if (due == nullptr || due->deadline > now) {
    return nullptr;
  }
  list.first = due->next;
  (list.first != nullptr ? list.first->previous : list.last) = nullptr;
  due->next = nullptr;
  due->listed = false;
  return due;
}

// Ends what waits for a deadline that has come; `connection` is on no list.
void Expire(Server& server, Connection& connection) {
  switch (connection.stage) {
    case Stage::Greeting:
      connection.dropReason = EndText(GameEnd::NoGreeting);
      Close(server, connection);
      return;
    case Stage::Pause:
      EndPause(server, connection);
      return;
    case Stage::Playing:
      EndFromOutside(server, connection, GameEnd::Idle);
      return;
    case Stage::Closing:
      Close(server, connection);
      return;
    case Stage::Waiting:
      if (server.settings.botAfterSeconds &&
          *server.settings.botAfterSeconds <= server.settings.partnerWaitSeconds) {
        PlayComputer(server, connection);
      } else {
        RefuseWaiting(server, connection, Refusal::NoPartner);
      }
      return;
  }
}

void OnTimer(Server& server) {
  server.armedAt.reset();
  const Clock::time_point now = Clock::now();
  for (DeadlineList& list : server.lists) {
    while (Connection* const due = TakeDue(list, now)) {
      Expire(server, *due);
    }
  }
  for (const DeadlineList& list : server.lists) {
    if (list.first != nullptr) {
      ArmFor(server, list.first->deadline);
    }
  }
}

// The first stop: no more clients, a goodbye to every game, the rest in order.
void Stop(Server& server) {
  server.stopping = true;
  StopAccepting(server);
  DropSilent(server, EndText(GameEnd::Stopped));
  while (Connection* const waiting = ListOf(server, Stage::Waiting).first) {
    RefuseWaiting(server, *waiting, Refusal::Stopping);
  }
  // Ending a game takes both its players off the list.
  while (Connection* const playing = ListOf(server, Stage::Playing).first) {
    ++server.stoppedGames;
    EndFromOutside(server, *playing, GameEnd::Stopped);
  }
  EndIfDone(server);
}

// Sends what a connection still has to say as far as the system takes it at once.
void SendNow(Connection& connection) {
  if (connection.writing) {
    return;  // the write under way would interleave
  }
  asio::error_code error;
  connection.socket.non_blocking(true, error);
  for (Outbox* box : {&connection.outbox, &connection.held}) {
    for (std::size_t i = 0; i < box->count && !error; ++i) {
      connection.socket.write_some(asio::buffer(box->messages[i].data(), box->messages[i].size()),
                                   error);
    }
  }
}

// A second stop: every game is told goodbye as far as it can be at once, and everything closes.
void Abort(Server& server) {
  server.stopping = true;
  StopAccepting(server);
  for (const DeadlineList& list : server.lists) {
    // Closing frees the connection and takes it off its list, so its successor is read first.
    Connection* connection = list.first;
    while (connection != nullptr) {
      Connection* const next = connection->next;
      if (connection->kind == Kind::Game && !connection->game->IsOver()) {
        ++server.stoppedGames;
        const ServedStep step = connection->game->End(GameEnd::Stopped);
        Push(connection->held, step.send);
        if (connection->partner != nullptr) {
          Push(connection->partner->held, step.toPartner);
        }
      } else if (connection->kind == Kind::Waiting) {
        connection->dropReason = EndText(GameEnd::Stopped);
      }
      SendNow(*connection);
      Close(server, *connection);
      connection = next;
    }
  }
}

void WaitForSignal(Server& server) {
  server.signals.async_wait([&server](const asio::error_code& error, int /*signal*/) {
    if (error) {
      return;
    }
    if (server.stopping) {
      Abort(server);
      return;
    }
    Stop(server);
    if (server.accepting || server.open > 0) {
      WaitForSignal(server);
    }
  });
}

// The longest-waiting client that has not greeted makes room for a newcomer.
void MakeRoomForSilent(Server& server) {
  while (server.silent > server.settings.maxSilent) {
    Connection* const oldest = ListOf(server, Stage::Greeting).first;
    oldest->dropReason = "no greeting yet, room made for a newcomer";
    Close(server, *oldest);
  }
}

// Takes a newly accepted connection on; it has ten seconds to greet.
void Take(Server& server, Room& room, tcp::socket socket) {
  asio::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) {
    return;  // gone already
  }
  socket.set_option(tcp::no_delay(true), error);
  ArmHandleAgainstVanishedPeer(socket.native_handle());
  auto* const connection = new Connection(std::move(socket));
  connection->room = &room;
  connection->address = peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
  ++server.open;
  ++server.silent;
  Schedule(server, *connection, Stage::Greeting);
  StartRead(server, *connection);
  MakeRoomForSilent(server);
}

bool IsOutOfDescriptors(const asio::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error.value() == ENFILE;
}

// Accepting rests a moment: no descriptor is to be had now, and asking again at once would spin.
void Rest(Server& server, Room& room, const asio::error_code& error) {
  if (!server.outOfFiles && IsOutOfDescriptors(error)) {
    Log(server, "out of descriptors with " + std::to_string(server.open) +
                    " connections: accepting rests for a moment at a time");
  }
  server.outOfFiles = IsOutOfDescriptors(error);
  room.rest.expires_after(AcceptRest);
  room.rest.async_wait([&server, &room](const asio::error_code& waitError) {
    if (!waitError && server.accepting) {
      Accept(server, room);
    }
  });
}

void Accept(Server& server, Room& room) {
  room.acceptor.async_accept([&server, &room](const asio::error_code& error, tcp::socket socket) {
    if (!server.accepting) {
      return;
    }
    if (!error) {
      server.outOfFiles = false;
      Take(server, room, std::move(socket));
    } else if (error != asio::error::connection_aborted && error != asio::error::interrupted &&
               error != asio::error::try_again) {
      Rest(server, room, error);
      return;
    }
    if (server.accepting) {
      Accept(server, room);
    }
  });
}

std::string EndSummary(Server& server) {
  const std::uint64_t lost = DroppedLines(server.log);
  return std::string(server.settings.summary) + ": games " + std::to_string(server.numbered) +
         (server.makePair ? ", against the computer " + std::to_string(server.computerGames)
                          : std::string()) +
         ", stopped " + std::to_string(server.stoppedGames) + ", refused " +
         std::to_string(server.refused) + ", dropped " + std::to_string(server.dropped) +
         (lost == 0 ? std::string() : ", log lines dropped " + std::to_string(lost));
}

// Says when the open-files limit is below what the limits may hold open.
void CheckOpenFiles(Server& server) {
  const ServerSettings& settings = server.settings;
  const std::optional<std::uint64_t> files = RaiseOpenFilesLimit();
  const std::uint64_t players = server.makePair ? 2 : 1;
  const std::uint64_t wanted = players * settings.maxGames + RefusalsAtOnce + settings.maxSilent +
                               SpareFiles + server.rooms.size();
  if (files && *files < wanted) {
    Log(server, "open files limited to " + std::to_string(*files) + ", fewer than the " +
                    std::to_string(wanted) + " that --max-games " +
                    std::to_string(settings.maxGames) + " and --max-silent " +
                    std::to_string(settings.maxSilent) + " need");
  }
}

}  // namespace

int Serve(const ServerSettings& settings, const GameMakers& makers, std::ostream& err,
          bool& outputHeld) {
  outputHeld = false;
  Server server(settings, makers);
  asio::error_code error;
  for (const std::uint16_t port : settings.ports) {
    auto room = std::make_unique<Room>(server.io, port);
    const std::optional<sf::SocketHandle> handle = OpenListeningSocket(port);
    if (handle) {
      room->acceptor.assign(tcp::v4(), *handle, error);
    }
    if (handle && !error) {
      room->port = room->acceptor.local_endpoint(error).port();  // port 0 becomes the real one
    }
    if (!handle || error) {
      err << settings.program << ": can not listen on port " << port << '\n';
      return 1;
    }
    server.rooms.push_back(std::move(room));
  }
  for (const int signal : StopSignals()) {
    server.signals.add(signal, error);
  }
  WaitForSignal(server);
  StartLog(server.log, WriteStandardOutput, LogCapacity);
  for (const std::unique_ptr<Room>& room : server.rooms) {
    Log(server, "listening on port " + std::to_string(room->port));
  }
  CheckOpenFiles(server);
  for (const std::unique_ptr<Room>& room : server.rooms) {
    Accept(server, *room);
  }
  server.io.run();
  outputHeld = !FinishLog(server.log, EndSummary(server), LogEndWait);
  return 0;
}
