#pragma once

// One accepted connection of the engine, from its accept to its close: where it stands, what it
// holds, and every move it makes. It does no I/O: it takes events (bytes received, the end of its
// stream, a write done or failed, a deadline, a stop) and answers through the engine's Io (send
// these bytes, shut down, close, read on), the engine's admission (a greeting to judge, a partner
// to tell), the log and the metrics.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "game/messages.h"
#include "game/protocol.h"
#include "serve/deadlines.h"
#include "serve/metrics.h"
#include "serve/served_game.h"

namespace serving {

// Names a connection between the engine and its back end; never reused within a run. 0 is none.
using ConnectionId = std::uint64_t;

// Where a connection stands. Each state but `Closed` has a deadline of its own (DeadlineOf), and
// the connection waits in that state's lane of the deadline queue. The moves, exactly as
// Allowed() has them ("left" is the end of its stream or a failed receive or send):
//
//   Introducing ──a PROXY header naming a player──────────▶ Greeting
//               ──a health check, a bad header, none in time, left, a stop, handed over──▶ Closed
//   Greeting ──greeting, beyond the limits────────────────▶ Refusing
//            ──greeting, a room to wait in────────────────▶ AwaitingPartner
//            ──greeting, a game (alone or as partner)─────▶ Gap
//            ──bad greeting, none in time, evicted, left, a stop, handed over──▶ Closed
//   AwaitingPartner ──a partner greets────────────────────▶ Gap
//                   ──waited long enough: the computer────▶ Gap
//                   ──waited too long, or a stop──────────▶ Refusing
//                   ──a message, it left, or handed over──▶ Closed
//   Gap      ──pause over, more held──────────────────────▶ Gap
//            ──pause over, the game goes on───────────────▶ Playing
//            ──pause over, the game is over───────────────▶ Lingering
//            ──its partner's end: the goodbye held anew───▶ Gap
//            ──left while its game went on, a write failed▶ Closed
//   Playing  ──a message answered─────────────────────────▶ Playing (deadline anew)
//            ──the game ends on a message─────────────────▶ Lingering
//            ──idle, a stop, the partner's end────────────▶ Gap (the goodbye held)
//            ──left────────────────────────────────────────▶ Closed
//   Refusing ──pause over: the refusal goes───────────────▶ Lingering
//            ──a write failed──────────────────────────────▶ Closed
//   Lingering ──all sent: our side shut, then it leaves, or the wait ends──▶ Closed
//   any      ──a second stop──────────────────────────────▶ Closed
enum class State : std::uint8_t {
  Introducing,      // a trusted balancer's connection; the PROXY header naming its player awaited
  Greeting,         // accepted; its greeting is awaited
  AwaitingPartner,  // greeted; it waits in its room for a partner
  Gap,              // in a game; the next message held waits out the pause after the last
  Playing,          // in a game; its next message is awaited
  Refusing,         // greeted beyond the limits; the refusal waits out the pause
  Lingering,        // said its last: once that has left, our side is shut and what comes dropped
  Closed,           // closed; freed once the turn that closed it is over
};
constexpr std::size_t StateCount = 8;
constexpr std::size_t DeadlineLanes = StateCount - 1;  // every state but Closed

// True when the drawing above has a move from `from` to `to` (a state to itself included where
// it is drawn).
bool Allowed(State from, State to);

// What the limits count a connection as, from its greeting on.
enum class Standing : std::uint8_t { Silent, Waiting, Player, Refused };

// How a connection that was never answered is closed, for the log and the metrics.
struct Drop {
  DropReason cause = DropReason::NoGreeting;
  std::string_view text;  // the log's words
  bool quiet = false;     // a balancer's health check: counted as one, no log line
};

// A connection has at most this many messages waiting: our greeting, the answer, a pick and a
// goodbye.
constexpr std::size_t QueueSize = 4;

// Messages in the order they are to be sent, each in a write of its own.
struct Outbox {
  std::array<std::string_view, QueueSize> messages{};
  std::uint8_t count = 0;
};

struct Room;
struct Connection;
using Deadlines = DeadlineQueue<Connection>;

struct Connection {
  ConnectionId id = 0;
  State state = State::Greeting;
  Standing standing = Standing::Silent;
  Deadlines::Place place;  // in the deadline queue, until closed
  // The deadline of its state. A player's next pick awaited anew moves it later but leaves the
  // place in the lane as it was, and so untouched for each message: once the place comes due,
  // it moves to the deadline.
  Clock::time_point due;
  Room* room = nullptr;              // where it was accepted
  std::uint32_t address = 0;         // IPv4, host order: the balancer's player once introduced
  std::unique_ptr<ServedGame> game;  // once it plays
  GameKind kind = GameKind::Bot;     // once it plays
  ConnectionId partner = 0;          // the other player of a relayed game, while both are open
  RefusalReason refusal = RefusalReason::GameLimit;  // once refused
  Drop drop;                                         // set before a close without an answer
  std::string introduction;                          // Introducing: the header's bytes so far
  bool ended = false;            // its stream has ended: every byte of it has been handed in
  bool endFailed = false;        // it ended in a failed receive, not an orderly end
  bool writing = false;          // a write is under way
  bool told = false;             // everything it had to say has left
  bool handedOver = false;       // gone to the next process of a restart in place: no end here
  Outbox outbox;                 // to send now
  Outbox held;                   // to send when the pause ends, one per pause
  std::uint8_t received = 0;     // bytes in `buffer`
  std::uint8_t handedOn = 0;     // of those, the bytes handed on
  bool severalMessages = false;  // `buffer` holds several whole messages
  std::array<char, ReceiveLimit> buffer{};
};

struct Engine;

// The events of one connection, each taken within a turn of the engine (engine.h).
// It was accepted and has joined the engine: its header or greeting is awaited.
void Start(Engine& engine, Connection& connection, bool introducing);
// A receive brought `bytes` (at most ReceiveLimit), after the engine asked for one; `last` when
// the stream ended right after them.
void TakeBytes(Engine& engine, Connection& connection, std::string_view bytes, bool last);
// Its stream ended (`failed`: in an error, not an orderly end), after the engine asked for a read.
void TakeEnd(Engine& engine, Connection& connection, bool failed);
// The write under way went out whole, or failed; `closing` when the client had closed or reset.
void TakeWriteEnd(Engine& engine, Connection& connection, bool failed, bool closing);
// Its state's deadline has come.
void Expire(Engine& engine, Connection& connection);
// The first stop: a game in progress is told goodbye after a pause.
void EndGameForStop(Engine& engine, Connection& connection);
// A second stop: what it has to say goes now as far as the system takes it, and it closes.
void Abort(Engine& engine, Connection& connection);

// What admission asks of a connection.
// Moves it to `state`, with that state's deadline from now. A move not drawn above stops the
// program: it is a fault of the engine's own.
void Move(Engine& engine, Connection& connection, State state);
void Push(Outbox& box, const Messages& messages);
// Sends what the outbox holds, unless a write is under way (its end sends the rest).
void Send(Engine& engine, Connection& connection);
// Sends `messages` after a pause, apart from what went before.
void SendAfterPause(Engine& engine, Connection& connection, const Messages& messages);
// Closes it for good: what it held of the limits is freed and how it ended recorded. Closing a
// closed connection does nothing.
void Close(Engine& engine, Connection& connection);

}  // namespace serving
