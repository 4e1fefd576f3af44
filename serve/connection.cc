#include "serve/connection.h"

#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include "serve/engine.h"
#include "serve/proxy_header.h"

namespace serving {

namespace {

using Row = std::array<bool, StateCount>;

// The drawing in the header, row by row: from which state to which.
constexpr Row MovesFrom(State from) {
  Row to{};
  auto allow = [&to](State state) { to[static_cast<std::size_t>(state)] = true; };
  allow(State::Closed);  // a second stop, from anywhere
  switch (from) {
    case State::Introducing:
      allow(State::Greeting);
      break;
    case State::Greeting:
      allow(State::Refusing);
      allow(State::AwaitingPartner);
      allow(State::Gap);
      break;
    case State::AwaitingPartner:
      allow(State::Gap);
      allow(State::Refusing);
      break;
    case State::Gap:
      allow(State::Gap);
      allow(State::Playing);
      allow(State::Lingering);
      break;
    case State::Playing:
      allow(State::Playing);
      allow(State::Lingering);
      allow(State::Gap);
      break;
    case State::Refusing:
      allow(State::Lingering);
      break;
    case State::Lingering:
      break;
    case State::Closed:
      to = Row{};  // nothing comes back from closed
      break;
  }
  return to;
}

constexpr std::array<Row, StateCount> Moves = {
    MovesFrom(State::Introducing), MovesFrom(State::Greeting), MovesFrom(State::AwaitingPartner),
    MovesFrom(State::Gap),         MovesFrom(State::Playing),  MovesFrom(State::Refusing),
    MovesFrom(State::Lingering),   MovesFrom(State::Closed)};

void HandOnReceived(Engine& engine, Connection& connection);

std::string_view PopFront(Outbox& box) {
  const std::string_view front = box.messages[0];
  for (std::size_t i = 1; i < box.count; ++i) {
    box.messages[i - 1] = box.messages[i];
  }
  --box.count;
  return front;
}

// True once it has nothing more to say but what waits to be sent: its game is over, or it is
// refused.
bool SaidLast(const Connection& connection) {
  return connection.game != nullptr ? connection.game->IsOver()
                                    : connection.standing == Standing::Refused;
}

bool IsPause(State state) { return state == State::Gap || state == State::Refusing; }

bool AllSent(const Connection& connection) {
  return !connection.writing && connection.outbox.count == 0;
}

void ReadOn(Engine& engine, const Connection& connection) { engine.io.WantRead(connection.id); }

// For a connection whose last message went out. Closing now, with the client's last pick unread
// or still on its way, would reset the connection, and a Windows client drops what it had not
// read yet when a reset comes: our "Bye!" would be lost. So our side is shut down and what still
// comes is read and dropped until the client closes too, an error comes or the deadline passes.
void Linger(Engine& engine, Connection& connection) {
  if (connection.ended) {
    // Nothing of the client is left unread: closing now sends our end after what we sent, with
    // no reset, and there is nothing to wait for.
    connection.told = true;
    Close(engine, connection);
    return;
  }
  if (connection.state != State::Lingering) {
    Move(engine, connection, State::Lingering);
  }
  if (!engine.io.ShutdownSend(connection.id)) {
    Close(engine, connection);
    return;
  }
  connection.told = true;
  ReadOn(engine, connection);
}

// Goes on once everything to send now has gone out, outside a pause.
void AfterSent(Engine& engine, Connection& connection) {
  if (SaidLast(connection)) {
    Linger(engine, connection);
  } else {
    HandOnReceived(engine, connection);
  }
}

// Ends a connection that left or failed: its game learns how, then the connection is closed.
void Fail(Engine& engine, Connection& connection, GameEnd end) {
  if (connection.game != nullptr) {
    TellPartner(engine, connection, connection.game->End(end).toPartner);
  } else if (connection.standing == Standing::Silent) {
    const DropReason cause =
        end == GameEnd::PeerClosed ? DropReason::PeerClosed : DropReason::ConnectionFailed;
    // A balancer's connect and close, with nothing said: its health check.
    const bool quiet = connection.state == State::Introducing && connection.introduction.empty() &&
                       end == GameEnd::PeerClosed;
    connection.drop = {cause, EndText(end), quiet};
  } else if (connection.standing == Standing::Waiting) {
    connection.drop.cause = DropReason::PeerClosed;
  }
  Close(engine, connection);
}

GameEnd EndOf(bool failed, bool closing) {
  return closing || !failed ? GameEnd::PeerClosed : GameEnd::ConnectionFailed;
}

// Its stream is over and all it sent has been handed on: it has left.
void Left(Engine& engine, Connection& connection) {
  Fail(engine, connection, EndOf(connection.endFailed, false));
}

// The next receive is wanted, unless the stream has ended: then the client has left.
void ReadOnOrLeave(Engine& engine, Connection& connection) {
  if (connection.ended) {
    Left(engine, connection);
  } else {
    ReadOn(engine, connection);
  }
}

void StartWrite(Engine& engine, Connection& connection) {
  const std::string_view message = PopFront(connection.outbox);
  connection.writing = true;
  const SendResult result = engine.io.Send(connection.id, message);
  if (result != SendResult::Pending) {
    FinishWrite(engine, connection, result);
  }
}

void KeepReceived(Connection& connection, std::string_view bytes) {
  bytes.copy(connection.buffer.data(), bytes.size());
  connection.received = static_cast<std::uint8_t>(bytes.size());
  connection.handedOn = 0;
  const std::string_view kept(connection.buffer.data(), bytes.size());
  connection.severalMessages = kept.size() >= 2 * ShortestMessageSize && !IsOneMessage(kept) &&
                               SplitMessages(kept).size() > 1;
}

// A trusted balancer's PROXY header, from what has come so far: the player it names is the
// client from now on, and what follows the header is its greeting. A health check (LOCAL) is
// closed without a word in the log.
void Introduce(Engine& engine, Connection& connection, std::string_view bytes) {
  connection.introduction.append(bytes);
  const ProxyHeader header = ReadProxyHeader(connection.introduction);
  if (header.verdict == ProxyVerdict::Incomplete) {
    ReadOnOrLeave(engine, connection);
    return;
  }
  if (header.verdict == ProxyVerdict::Invalid) {
    connection.drop = {DropReason::BadProxyHeader, header.reason, false};
    Close(engine, connection);
    return;
  }
  if (header.command == ProxyCommand::Local) {
    connection.drop.quiet = true;
    Close(engine, connection);
    return;
  }
  if (!header.source) {
    connection.drop = {DropReason::NoIpv4Source, "the balancer named a player not on IPv4", false};
    Close(engine, connection);
    return;
  }
  if (bytes.size() == ReceiveLimit && engine.io.BytesWaiting(connection.id)) {
    // The balancer sent header and greeting in one write, and a receive ended inside them: the
    // greeting is judged once all of it is in.
    ReadOn(engine, connection);
    return;
  }
  UncountSilent(engine, connection.address);
  connection.address = *header.source;
  CountSilent(engine, connection.address);
  const std::string greeting = connection.introduction.substr(header.length);
  std::string().swap(connection.introduction);
  Move(engine, connection, State::Greeting);
  if (greeting.empty()) {
    ReadOnOrLeave(engine, connection);
    return;
  }
  if (greeting.size() > connection.buffer.size()) {
    connection.drop = {DropReason::ForeignPeer, EndText(GameEnd::ForeignPeer), false};
    Close(engine, connection);
    return;
  }
  KeepReceived(connection, greeting);
  HandOnReceived(engine, connection);
}

// The next message of the last receive: the whole receive, unless it holds several whole
// messages.
std::string_view NextMessage(Connection& connection) {
  const std::string_view rest(connection.buffer.data() + connection.handedOn,
                              static_cast<std::size_t>(connection.received - connection.handedOn));
  std::string_view message = rest;
  if (connection.severalMessages && !IsOneMessage(rest)) {
    message = SplitMessages(rest).front();
  }
  connection.handedOn = static_cast<std::uint8_t>(connection.handedOn + message.size());
  return message;
}

// A message for a game in progress: the game's answer goes out, its partner hears what it has
// for it, and the next message is awaited from now. False when the connection waits for a write
// or has said its last, so the next message must wait too.
bool Play(Engine& engine, Connection& connection, std::string_view message) {
  const ServedStep step = connection.game->Receive(message);
  if (!step.logLine.empty()) {
    Log(engine, step.logLine);
  }
  if (step.roundPlayed) {
    ++engine.metrics.rounds;
  }
  if (step.pickWait) {
    Observe(engine.metrics.pickWait, std::chrono::duration<double>(*step.pickWait).count());
  }
  Push(connection.outbox, step.send);
  Move(engine, connection, connection.game->IsOver() ? State::Lingering : State::Playing);
  TellPartner(engine, connection, step.toPartner);
  if (connection.outbox.count > 0) {
    Send(engine, connection);
    return false;
  }
  if (connection.game->IsOver()) {
    Linger(engine, connection);
    return false;
  }
  return true;
}

// Hands the messages of the last receive on one at a time. Each step's messages are sent before
// the next message is taken, so no more than one step's messages ever wait. Once all is handed
// on, the next receive is wanted, or the end that came after them is taken.
void HandOnReceived(Engine& engine, Connection& connection) {
  while (connection.handedOn < connection.received) {
    if (SaidLast(connection)) {
      // What comes after the end is not taken; our last messages go on their way.
      connection.handedOn = connection.received;
      if (AllSent(connection) && !IsPause(connection.state)) {
        Linger(engine, connection);
      }
      return;
    }
    const std::string_view message = NextMessage(connection);
    switch (connection.state) {
      case State::Greeting:
        Admit(engine, connection, message);
        if (connection.state == State::AwaitingPartner && connection.ended) {
          Left(engine, connection);  // gone with its greeting: never paired
        }
        return;
      case State::AwaitingPartner:
        connection.drop = {DropReason::EarlyMessage, EarlyMessageReason, false};
        Close(engine, connection);
        return;
      default:
        if (!Play(engine, connection, message)) {
          return;
        }
    }
  }
  if (!SaidLast(connection)) {
    ReadOnOrLeave(engine, connection);
  }
}

// Ends its game from outside with `end`. The game's goodbye goes out after a pause: the last
// pick may have left just now.
void EndFromOutside(Engine& engine, Connection& connection, GameEnd end) {
  const ServedStep step = connection.game->End(end);
  SendAfterPause(engine, connection, step.send);
  TellPartner(engine, connection, step.toPartner);
}

// The pause is over: the first message held goes out, the next after another pause.
void EndPause(Engine& engine, Connection& connection) {
  if (connection.held.count > 0) {
    Push(connection.outbox, {PopFront(connection.held)});
  }
  if (connection.held.count > 0) {
    Move(engine, connection, connection.state);
  } else {
    Move(engine, connection, SaidLast(connection) ? State::Lingering : State::Playing);
  }
  if (engine.stopping && connection.game != nullptr && !SaidLast(connection)) {
    EndFromOutside(engine, connection, GameEnd::Stopped);  // the game opened while it stops
  }
  if (connection.writing) {
    return;  // its end goes on
  }
  if (connection.outbox.count > 0) {
    StartWrite(engine, connection);
  } else if (!IsPause(connection.state)) {
    AfterSent(engine, connection);
  }
}

// Sends what it still has to say as far as the system takes it at once; true when all of it went.
bool SendNow(Engine& engine, Connection& connection) {
  if (connection.writing) {
    return false;  // the write under way would interleave
  }
  bool all = true;
  for (Outbox* box : {&connection.outbox, &connection.held}) {
    for (std::size_t i = 0; i < box->count && all; ++i) {
      all = engine.io.Send(connection.id, box->messages[i]) == SendResult::Sent;
    }
  }
  return all;
}

}  // namespace

bool Allowed(State from, State to) {
  return Moves[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
}

void Start(Engine& engine, Connection& connection, bool introducing) {
  connection.place = Join(engine.deadlines, &connection);
  connection.state = introducing ? State::Introducing : State::Greeting;
  connection.due = engine.now + DeadlineOf(engine, connection.state);
  Schedule(engine.deadlines, connection.place, LaneOf(connection.state), connection.due);
  CountSilent(engine, connection.address);
  ReadOn(engine, connection);
}

void TakeBytes(Engine& engine, Connection& connection, std::string_view bytes, bool last) {
  connection.ended = connection.ended || last;
  switch (connection.state) {
    case State::Closed:
      return;
    case State::Lingering:
      if (last) {
        Close(engine, connection);
      } else {
        ReadOn(engine, connection);  // dropped
      }
      return;
    case State::Refusing:
      return;  // dropped; the refusal goes regardless
    case State::Introducing:
      Introduce(engine, connection, bytes);
      return;
    case State::Gap:
      // Kept for the game once the pause is over; the next read starts then.
      KeepReceived(connection, bytes);
      return;
    case State::Greeting:
    case State::AwaitingPartner:
    case State::Playing:
      KeepReceived(connection, bytes);
      HandOnReceived(engine, connection);
      return;
  }
}

void TakeEnd(Engine& engine, Connection& connection, bool failed) {
  connection.ended = true;
  connection.endFailed = failed;
  switch (connection.state) {
    case State::Closed:
    case State::Refusing:  // the refusal goes all the same: a client that shut its side reads on
      return;
    case State::Gap:
      if (SaidLast(connection)) {
        return;  // its goodbye goes all the same, then it closes
      }
      Left(engine, connection);
      return;
    case State::Lingering:
      Close(engine, connection);
      return;
    case State::Introducing:
    case State::Greeting:
    case State::AwaitingPartner:
    case State::Playing:
      Fail(engine, connection, EndOf(failed, false));
      return;
  }
}

void TakeWriteEnd(Engine& engine, Connection& connection, bool failed, bool closing) {
  connection.writing = false;
  if (connection.state == State::Closed) {
    return;
  }
  if (failed) {
    Fail(engine, connection, EndOf(true, closing));
    return;
  }
  if (connection.outbox.count > 0) {
    StartWrite(engine, connection);
  } else if (!IsPause(connection.state)) {  // in a pause the deadline goes on
    AfterSent(engine, connection);
  }
}

void Expire(Engine& engine, Connection& connection) {
  switch (connection.state) {
    case State::Introducing:
    case State::Greeting:
      connection.drop = {DropReason::NoGreeting, EndText(GameEnd::NoGreeting), false};
      Close(engine, connection);
      return;
    case State::AwaitingPartner:
      EndPartnerWait(engine, connection);
      return;
    case State::Gap:
    case State::Refusing:
      EndPause(engine, connection);
      return;
    case State::Playing:
      EndFromOutside(engine, connection, GameEnd::Idle);
      return;
    case State::Lingering:
      Close(engine, connection);
      return;
    case State::Closed:
      return;
  }
}

void EndGameForStop(Engine& engine, Connection& connection) {
  EndFromOutside(engine, connection, GameEnd::Stopped);
}

void Abort(Engine& engine, Connection& connection) {
  if (connection.state == State::Closed) {
    return;
  }
  if (connection.game != nullptr && !connection.game->IsOver()) {
    const ServedStep step = connection.game->End(GameEnd::Stopped);
    Push(connection.held, step.send);
    if (Connection* const partner = Find(engine, connection.partner)) {
      Push(partner->held, step.toPartner);
    }
  } else if (connection.standing == Standing::Waiting) {
    connection.drop = {DropReason::Stopped, EndText(GameEnd::Stopped), false};
  }
  connection.told = SendNow(engine, connection);
  Close(engine, connection);
}

void Move(Engine& engine, Connection& connection, State state) {
  if (!Allowed(connection.state, state)) {
    std::abort();  // a move the engine was never meant to make: its state would lie from here on
  }
  // The one place where a room's waiter is set and cleared.
  if (connection.state == State::AwaitingPartner && state != State::AwaitingPartner &&
      connection.room->waiter == connection.id) {
    connection.room->waiter = 0;
  } else if (state == State::AwaitingPartner) {
    connection.room->waiter = connection.id;
  }
  const bool later = state == State::Playing && connection.state == State::Playing;
  engine.io.Moved(connection.id, connection.state, state);
  connection.state = state;
  if (state == State::Closed) {
    Leave(engine.deadlines, connection.place);
    return;
  }
  connection.due = engine.now + DeadlineOf(engine, state);
  if (later) {
    return;  // its place in the lane comes due first
  }
  Schedule(engine.deadlines, connection.place, LaneOf(state), connection.due);
}

void Push(Outbox& box, const Messages& messages) {
  for (const std::string_view message : messages) {
    if (box.count < QueueSize) {
      box.messages[box.count++] = message;
    }
  }
}

void Send(Engine& engine, Connection& connection) {
  if (!connection.writing && connection.outbox.count > 0) {
    StartWrite(engine, connection);
  }
}

void SendAfterPause(Engine& engine, Connection& connection, const Messages& messages) {
  Push(connection.held, messages);
  Move(engine, connection, connection.game != nullptr ? State::Gap : State::Refusing);
}

void Close(Engine& engine, Connection& connection) {
  if (connection.state == State::Closed) {
    return;
  }
  Release(engine, connection);
  Move(engine, connection, State::Closed);
  engine.io.Close(connection.id);
  engine.closedInTurn.push_back(connection.id);
  EndIfDone(engine);
}

}  // namespace serving
