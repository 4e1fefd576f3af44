#include "serve/server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SFML/Network/IpAddress.hpp>
#include <asio.hpp>

#include "connect/sockets.h"
#include "game/protocol.h"
#include "serve/engine.h"
#include "serve/log.h"
#include "serve/proxy_header.h"
#include "serve/system.h"

namespace serving {

std::shared_ptr<Connection> Owner(const Connection& connection) { return connection.place->item; }

namespace {

void Accept(Server& server, Room& room);
void StartWrite(Server& server, Connection& connection);
void HandOnReceived(Server& server, Connection& connection);

std::size_t LaneOf(State state) { return static_cast<std::size_t>(state); }

std::string_view PopFront(Outbox& box) {
  const std::string_view front = box.messages[0];
  for (std::size_t i = 1; i < box.count; ++i) {
    box.messages[i - 1] = box.messages[i];
  }
  --box.count;
  return front;
}

bool IsOver(const Connection& connection) {
  return connection.game != nullptr ? connection.game->IsOver()
                                    : StandingOf(connection) == Standing::Refused;
}

bool IsPause(State state) { return state == State::Gap || state == State::Refusing; }

bool AllSent(const Connection& connection) {
  return !connection.writing && connection.outbox.count == 0;
}

void OnTimer(Server& server);

// The timer is armed only for the earliest deadline; a later one finds it armed already. It is
// armed to the next whole millisecond, so that deadlines close together are met in one wake.
void ArmTimer(Server& server, Clock::time_point due) {
  const Clock::time_point deadline{
      std::chrono::ceil<std::chrono::milliseconds>(due.time_since_epoch())};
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

void StopAccepting(Server& server) {
  server.accepting = false;
  for (const std::unique_ptr<Room>& room : server.rooms) {
    asio::error_code ignored;
    room->acceptor.close(ignored);
    room->rest.cancel();
  }
  server.silentCheck.cancel();
}

// Once all the games asked for have begun and are over, no more clients are taken; then the
// loop ends when nothing is left open.
void EndIfDone(Server& server) {
  if (server.accepting && AllGamesBegun(server) && server.openGames == 0) {
    StopAccepting(server);
    DropAllSilent(server, DropReason::Stopped, "the host's games are over");
  }
  if (server.accepting || server.open > 0) {
    return;
  }
  server.signals.cancel();
  server.timer.cancel();
  server.armedAt.reset();
  StopMetrics(server);
  StopReads(server);
}

// For a connection whose last message went out. Closing now, with the client's last pick unread
// or still on its way, would reset the connection, and a Windows client drops what it had not
// read yet when a reset comes: our "Bye!" would be lost. So our side is shut down and what still
// comes is read and dropped until the client closes too, an error comes or the deadline passes.
void Linger(Server& server, Connection& connection) {
  if (connection.drained) {
    // The client has ended and nothing of it is left unread: closing now sends our end after
    // what we sent, with no reset, and there is nothing to wait for.
    connection.saidAll = true;
    Close(server, connection);
    return;
  }
  if (connection.state != State::Lingering) {
    Enter(server, connection, State::Lingering);
  }
  asio::error_code error;
  ShutdownSend(connection, error);
  if (error) {
    Close(server, connection);
    return;
  }
  connection.saidAll = true;
  StartRead(server, connection);
}

// Goes on once everything to send now has gone out, outside a pause.
void AfterSent(Server& server, Connection& connection) {
  if (IsOver(connection)) {
    Linger(server, connection);
  } else {
    HandOnReceived(server, connection);
  }
}

// Ends a failed connection: its game learns how, then the connection is closed.
void Fail(Server& server, Connection& connection, GameEnd end) {
  if (connection.game != nullptr) {
    TellPartner(server, connection, connection.game->End(end).toPartner);
  } else if (connection.state == State::Greeting) {
    SetDrop(connection,
            end == GameEnd::PeerClosed ? DropReason::PeerClosed : DropReason::ConnectionFailed,
            EndText(end));
    connection.quiet = !connection.introduced && connection.introduction.empty() &&
                       end == GameEnd::PeerClosed;  // a balancer's connect and close
  } else if (connection.state == State::AwaitingPartner) {
    connection.dropCause = DropReason::PeerClosed;
  }
  Close(server, connection);
}

bool IsClientClosing(const asio::error_code& error) {
  return error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::error::connection_aborted || error == asio::error::broken_pipe;
}

// A message goes out at once as far as the system takes it: most do whole, with no wait and no
// handler. Its end is taken later all the same, once the turn that sent it is over: taken at
// once, it would move the game on in the middle of one of its steps.
void StartWrite(Server& server, Connection& connection) {
  const std::string_view message = PopFront(connection.outbox);
  connection.writing = true;
  asio::error_code error;
  const std::size_t sent = WriteSome(connection, message, error);
  if (error ? error == asio::error::would_block || error == asio::error::try_again
            : sent < message.size()) {
    WriteRest(server, connection, message.substr(error ? 0 : sent));
    return;
  }
  FinishWrite(server, connection, error);
}

void KeepReceived(Connection& connection, std::size_t size) {
  connection.received = static_cast<std::uint8_t>(size);
  connection.handedOn = 0;
  const std::string_view bytes(connection.buffer.data(), size);
  connection.severalMessages =
      size >= 2 * ShortestMessageSize && !IsOneMessage(bytes) && SplitMessages(bytes).size() > 1;
}

// Reads a trusted balancer's PROXY header from what has come so far: the player it names is the
// client from now on, and what follows the header is its greeting. A health check (LOCAL) is
// closed without a word in the log.
void Introduce(Server& server, Connection& connection, std::size_t size) {
  connection.introduction.append(connection.buffer.data(), size);
  const ProxyHeader header = ReadProxyHeader(connection.introduction);
  if (header.verdict == ProxyVerdict::Incomplete) {
    StartRead(server, connection);
    return;
  }
  if (header.verdict == ProxyVerdict::Invalid) {
    SetDrop(connection, DropReason::BadProxyHeader, header.reason);
    Close(server, connection);
    return;
  }
  if (header.command == ProxyCommand::Local) {
    connection.quiet = true;
    Close(server, connection);
    return;
  }
  if (!header.source) {
    SetDrop(connection, DropReason::NoIpv4Source, "the balancer named a player not on IPv4");
    Close(server, connection);
    return;
  }
  Reattribute(server, connection, *header.source);
  connection.introduced = true;
  const std::string greeting = connection.introduction.substr(header.length);
  std::string().swap(connection.introduction);
  if (greeting.empty()) {
    StartRead(server, connection);
    return;
  }
  if (greeting.size() > connection.buffer.size()) {
    SetDrop(connection, DropReason::ForeignPeer, EndText(GameEnd::ForeignPeer));
    Close(server, connection);
    return;
  }
  greeting.copy(connection.buffer.data(), greeting.size());
  KeepReceived(connection, greeting.size());
  HandOnReceived(server, connection);
}

}  // namespace

void OnRead(Server& server, Connection& connection, const asio::error_code& error,
            std::size_t size) {
  connection.reading = false;
  switch (connection.state) {
    case State::Closed:
      return;
    case State::Lingering:
      if (error) {
        Close(server, connection);
      } else {
        StartRead(server, connection);  // dropped
      }
      return;
    case State::Gap:
      // What came is kept for the game once the pause is over; the next read starts then.
      if (!error) {
        KeepReceived(connection, size);
      }
      return;
    case State::Refusing:
      return;
    case State::Greeting:
    case State::AwaitingPartner:
    case State::Playing:
      break;
  }
  if (error) {
    Fail(server, connection,
         IsClientClosing(error) ? GameEnd::PeerClosed : GameEnd::ConnectionFailed);
    return;
  }
  if (!connection.introduced) {
    Introduce(server, connection, size);
    return;
  }
  KeepReceived(connection, size);
  HandOnReceived(server, connection);
}

namespace {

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
// or has ended, so the next message must wait too.
bool Play(Server& server, Connection& connection, std::string_view message) {
  const ServedStep step = connection.game->Receive(message);
  if (!step.logLine.empty()) {
    Log(server, step.logLine);
  }
  if (step.roundPlayed) {
    ++server.metrics.rounds;
  }
  if (step.pickWait) {
    Observe(server.metrics.pickWait, std::chrono::duration<double>(*step.pickWait).count());
  }
  Push(connection.outbox, step.send);
  Enter(server, connection, connection.game->IsOver() ? State::Lingering : State::Playing);
  TellPartner(server, connection, step.toPartner);
  if (connection.outbox.count > 0) {
    Send(server, connection);
    return false;
  }
  if (connection.game->IsOver()) {
    Linger(server, connection);
    return false;
  }
  return true;
}

// Hands the messages of the last receive on one at a time. Each step's messages are sent before
// the next message is taken, so no more than one step's messages ever wait.
void HandOnReceived(Server& server, Connection& connection) {
  while (connection.handedOn < connection.received) {
    if (IsOver(connection)) {
      // What comes after the end is not taken; our last messages go on their way.
      connection.handedOn = connection.received;
      if (AllSent(connection) && !IsPause(connection.state)) {
        Linger(server, connection);
      }
      return;
    }
    const std::string_view message = NextMessage(connection);
    switch (connection.state) {
      case State::Greeting:
        Admit(server, connection, message);
        return;
      case State::AwaitingPartner:
        SetDrop(connection, DropReason::EarlyMessage, EarlyMessageReason);
        Close(server, connection);
        return;
      default:
        if (!Play(server, connection, message)) {
          return;
        }
    }
  }
  StartRead(server, connection);
}

// Ends the game of `connection` from outside with `end`. The game's goodbye goes out after a
// pause: the last pick may have left just now.
void EndFromOutside(Server& server, Connection& connection, GameEnd end) {
  const ServedStep step = connection.game->End(end);
  SendAfterPause(server, connection, step.send);
  TellPartner(server, connection, step.toPartner);
}

// The pause is over: the first message held goes out, the next after another pause.
void EndPause(Server& server, Connection& connection) {
  if (connection.held.count > 0) {
    Push(connection.outbox, {PopFront(connection.held)});
  }
  if (connection.held.count > 0) {
    Enter(server, connection, connection.state);
  } else {
    Enter(server, connection, IsOver(connection) ? State::Lingering : State::Playing);
  }
  if (server.stopping && connection.game != nullptr && !IsOver(connection)) {
    ++server.tally.stopped;  // the game opened while the server stops
    EndFromOutside(server, connection, GameEnd::Stopped);
  }
  if (connection.writing) {
    return;  // its handler goes on
  }
  if (connection.outbox.count > 0) {
    StartWrite(server, connection);
  } else if (!IsPause(connection.state)) {
    AfterSent(server, connection);
  }
}

// Ends what waited for a deadline that has come.
void Expire(Server& server, Connection& connection) {
  switch (connection.state) {
    case State::Greeting:
      SetDrop(connection, DropReason::NoGreeting, EndText(GameEnd::NoGreeting));
      Close(server, connection);
      return;
    case State::AwaitingPartner:
      EndPartnerWait(server, connection);
      return;
    case State::Gap:
    case State::Refusing:
      EndPause(server, connection);
      return;
    case State::Playing:
      EndFromOutside(server, connection, GameEnd::Idle);
      return;
    case State::Lingering:
      Close(server, connection);
      return;
    case State::Closed:
      return;
  }
}

void OnTimer(Server& server) {
  server.armedAt.reset();
  const Clock::time_point now = Clock::now();
  InTurn(server, [&server, now] {
    while (const std::shared_ptr<Connection> due = PopDue(server.deadlines, now)) {
      if (due->due > now) {
        Schedule(server.deadlines, due->place, LaneOf(due->state), due->due);  // moved later
      } else {
        Expire(server, *due);
      }
    }
  });
  if (const std::optional<Clock::time_point> next = Earliest(server.deadlines)) {
    ArmTimer(server, *next);
  }
}

// The first stop: no more clients, a goodbye to every game, the rest in order.
void Stop(Server& server) {
  server.stopping = true;
  StopAccepting(server);
  DropAllSilent(server, DropReason::Stopped, EndText(GameEnd::Stopped));
  while (const auto awaiting = FirstIn(server.deadlines, LaneOf(State::AwaitingPartner))) {
    Refuse(server, *awaiting, Refusal::Stopping);
  }
  // Ending a game takes both its players out of the lane.
  while (const auto playing = FirstIn(server.deadlines, LaneOf(State::Playing))) {
    ++server.tally.stopped;
    EndFromOutside(server, *playing, GameEnd::Stopped);
  }
  EndIfDone(server);
}

// Sends what a connection still has to say as far as the system takes it at once; true when all
// of it went.
bool SendNow(Connection& connection) {
  if (connection.writing) {
    return false;  // the write under way would interleave
  }
  asio::error_code error;
  bool all = true;
  for (Outbox* box : {&connection.outbox, &connection.held}) {
    for (std::size_t i = 0; i < box->count && all; ++i) {
      const std::string_view message = box->messages[i];
      all = WriteSome(connection, message, error) == message.size() && !error;
    }
  }
  return all;
}

// A second stop: every game is told goodbye as far as it can be at once, and everything closes.
void Abort(Server& server) {
  server.stopping = true;
  StopAccepting(server);
  for (const std::shared_ptr<Connection>& connection : AllItems(server.deadlines)) {
    if (connection->game != nullptr && !connection->game->IsOver()) {
      ++server.tally.stopped;
      const ServedStep step = connection->game->End(GameEnd::Stopped);
      Push(connection->held, step.send);
      if (connection->partner != nullptr) {
        Push(connection->partner->held, step.toPartner);
      }
    } else if (connection->state == State::AwaitingPartner) {
      SetDrop(*connection, DropReason::Stopped, EndText(GameEnd::Stopped));
    }
    connection->saidAll = SendNow(*connection);
    Close(server, *connection);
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

// A newly accepted connection has GreetingWait to greet.
void AddConnection(Server& server, Room& room, tcp::socket socket) {
  const tcp::endpoint client = room.accepted;
  asio::error_code error;
  socket.set_option(tcp::no_delay(true), error);
  socket.non_blocking(true, error);  // a receive made when bytes are there never waits
  ArmHandleAgainstVanishedPeer(socket.native_handle());
  const auto connection = std::make_shared<Connection>(std::move(socket));
  connection->room = &room;
  connection->address = client.address().is_v4() ? client.address().to_v4().to_uint() : 0;
  connection->introduced = !InAnyRange(server.settings.network.proxyFrom, connection->address);
  connection->place = Enter(server.deadlines, connection);
  WatchReads(server, *connection);
  ++server.open;
  ++server.silent;
  ++server.silentFrom[connection->address];
  Enter(server, *connection, State::Greeting);
  StartRead(server, *connection);
}

// True when accepting may go on now; otherwise the room waits in the listen queue, where a crowd's
// greetings wait too, for silent clients to greet, leave or be timed out. An address over its
// share makes room for others as its clients age, so others keep coming in meanwhile.
bool RoomForSilent(Server& server, Room& room) {
  if (server.silent < server.settings.maxSilent) {
    return true;
  }
  if (!server.silentCheckPosted) {
    // After the receives already made: in a crowd, many have greeted by now.
    server.silentCheckPosted = true;
    asio::post(server.io, [&server] { MakeRoomForSilent(server); });
  }
  if (SilentHog(server)) {
    return true;
  }
  room.paused = true;
  return false;
}

bool IsOutOfDescriptors(const asio::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error.value() == ENFILE;
}

// Accepting rests a moment: no descriptor is to be had now, and asking again at once would spin.
// Out of descriptors, a silent client makes room first, so that one address holding all it can
// get keeps no newcomer out.
void Rest(Server& server, Room& room, const asio::error_code& error) {
  if (IsOutOfDescriptors(error) && CloseOneSilent(server, false)) {
    Accept(server, room);
    return;
  }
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
  // The accept itself gives the client's address: asking the socket afterwards is one more call.
  room.acceptor.async_accept(
      room.accepted, [&server, &room](const asio::error_code& error, tcp::socket socket) {
        if (!server.accepting) {
          return;
        }
        if (!error) {
          server.outOfFiles = false;
          AddConnection(server, room, std::move(socket));
          if (!RoomForSilent(server, room)) {
            return;
          }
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

// Opens a room on each port; false, having said why on `err`, when one cannot be opened.
bool OpenRooms(Server& server, std::ostream& err) {
  for (const std::uint16_t port : server.settings.ports) {
    auto room = std::make_unique<Room>(server.io, port);
    asio::error_code error;
    const std::optional<sf::SocketHandle> handle =
        OpenListeningSocket(port, sf::IpAddress(server.settings.network.listenAddress));
    if (handle) {
      room->acceptor.assign(tcp::v4(), *handle, error);
    }
    if (handle && !error) {
      room->port = room->acceptor.local_endpoint(error).port();  // port 0 becomes the real one
    }
    if (!handle || error) {
      err << server.settings.program << ": can not listen on port " << port << ": "
          << (error ? error.message() : LastSystemError()) << '\n';
      return false;
    }
    server.rooms.push_back(std::move(room));
  }
  return true;
}

// The server with its rooms open and its signals taken; empty, having said why on `err`, when
// that cannot be done (too few descriptors for the loop itself, a port taken).
std::unique_ptr<Server> Open(const ServerSettings& settings, const GameMakers& makers,
                             std::ostream& err) {
  // Raised before anything is opened: a thousand rooms need more than the usual soft limit.
  const std::optional<std::uint64_t> files = RaiseOpenFilesLimit();
  const std::uint64_t needed =
      StartFiles + settings.ports.size() + (settings.network.metrics ? 1 : 0);
  if (files && *files < needed) {
    // Said before the loop is made: its own failure to get one is no clean way out.
    err << settings.program << ": can not start: open files limited to " << *files
        << ", fewer than the " << needed << " it needs\n";
    return nullptr;
  }
  try {
    auto server = std::make_unique<Server>(settings, makers);
    server->openFilesLimit = files;
    OpenReads(*server);
    for (const int signal : StopSignals()) {
      server->signals.add(signal);
    }
    if (!OpenRooms(*server, err) || !OpenMetrics(*server, err)) {
      return nullptr;
    }
    return server;
  } catch (const std::system_error& failure) {
    err << settings.program << ": can not start: " << failure.what() << '\n';
    return nullptr;
  }
}

int Run(const ServerSettings& settings, const GameMakers& makers, std::ostream& err,
        bool& standardOutputBlocked) {
  standardOutputBlocked = false;
  const std::unique_ptr<Server> opened = Open(settings, makers, err);
  if (!opened) {
    return 1;
  }
  Server& server = *opened;
  WaitForSignal(server);
  StartLog(server.log, WriteStandardOutput, LogCapacity);
  for (const std::unique_ptr<Room>& room : server.rooms) {
    Log(server, "listening on port " + std::to_string(room->port));
  }
  if (server.metricsAcceptor.is_open()) {
    asio::error_code ignored;
    const tcp::endpoint metrics = server.metricsAcceptor.local_endpoint(ignored);
    Log(server,
        "metrics on " + metrics.address().to_string() + ":" + std::to_string(metrics.port()));
    AcceptScrapers(server);
  }
  CheckOpenFiles(server);
  for (const std::unique_ptr<Room>& room : server.rooms) {
    Accept(server, *room);
  }
  server.io.run();
  standardOutputBlocked = !FinishLog(server.log, EndSummary(server), LogEndWait);
  return 0;
}

}  // namespace

void ResumeAccepting(Server& server) {
  for (const std::unique_ptr<Room>& room : server.rooms) {
    if (room->paused && server.accepting && server.silent < server.settings.maxSilent) {
      room->paused = false;
      Accept(server, *room);
    }
  }
}

void Log(Server& server, std::string_view line) { LogLine(server.log, line); }

Clock::duration DeadlineOf(const Server& server, State state) {
  switch (state) {
    case State::Greeting:
      return GreetingWait;
    case State::AwaitingPartner:
      return std::chrono::seconds(std::min(
          {server.settings.partnerWaitSeconds,
           server.settings.botAfterSeconds.value_or(LongestWaitSeconds), LongestWaitSeconds}));
    case State::Gap:
    case State::Refusing:
      return MessageGap;
    case State::Playing:
      return std::chrono::seconds(server.settings.idleSeconds);
    case State::Lingering:
    case State::Closed:
      return FlushWait;
  }
  return FlushWait;
}

void Enter(Server& server, Connection& connection, State state) {
  const bool later = state == State::Playing && connection.state == State::Playing;
  connection.state = state;
  if (later) {
    // The pick that moved it came before the turn began: the clock is read once a turn here.
    connection.due = (server.inTurn ? server.turnBegan : Clock::now()) + DeadlineOf(server, state);
    return;  // its place in the lane comes due first
  }
  connection.due = Clock::now() + DeadlineOf(server, state);
  Schedule(server.deadlines, connection.place, LaneOf(state), connection.due);
  ArmTimer(server, connection.due);
}

void Push(Outbox& box, const Messages& messages) {
  for (const std::string_view message : messages) {
    if (box.count < QueueSize) {
      box.messages[box.count++] = message;
    }
  }
}

void OnWrite(Server& server, Connection& connection, const asio::error_code& error) {
  connection.writing = false;
  if (connection.state == State::Closed) {
    return;
  }
  if (error) {
    Fail(server, connection,
         IsClientClosing(error) ? GameEnd::PeerClosed : GameEnd::ConnectionFailed);
    return;
  }
  if (connection.outbox.count > 0) {
    StartWrite(server, connection);
  } else if (!IsPause(connection.state)) {  // in a pause the timer goes on
    AfterSent(server, connection);
  }
}

void FinishWrite(Server& server, const Connection& connection, const asio::error_code& error) {
  server.finished.emplace_back(Owner(connection), error);
  if (!server.inTurn && !server.finishedPosted) {
    server.finishedPosted = true;
    asio::post(server.io, [&server] { InTurn(server, [] {}); });
  }
}

void TakeFinishedWrites(Server& server) {
  server.finishedPosted = false;
  // Each end may make and finish more writes, which this takes too.
  for (std::size_t i = 0; i < server.finished.size(); ++i) {
    const auto [owner, error] = std::move(server.finished[i]);
    OnWrite(server, *owner, error);
  }
  server.finished.clear();
}

void Send(Server& server, Connection& connection) {
  if (!connection.writing && connection.outbox.count > 0) {
    StartWrite(server, connection);
  }
}

void SendAfterPause(Server& server, Connection& connection, const Messages& messages) {
  Push(connection.held, messages);
  Enter(server, connection, connection.game != nullptr ? State::Gap : State::Refusing);
}

// Closes the connection for good: what it held of the limits is freed and how it ended logged.
// The caller holds the connection: the queue lets go of it here.
void Close(Server& server, Connection& connection) {
  Release(server, connection);
  CloseSocket(connection);
  connection.state = State::Closed;
  --server.open;
  if (server.inTurn) {
    server.closedInTurn.push_back(connection.place->item);
  }
  Leave(server.deadlines, connection.place);
  EndIfDone(server);
}

}  // namespace serving

int Serve(const ServerSettings& settings, const GameMakers& makers, std::ostream& err,
          bool& standardOutputBlocked) {
  return serving::Run(settings, makers, err, standardOutputBlocked);
}
