#include "serve/server.h"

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

#include "serve/log.h"
#include "serve/state.h"
#include "serve/system.h"
#include "connect/sockets.h"
#include "game/protocol.h"

namespace serving {

void Advance(Server& server, Connection& connection);
void Accept(Server& server, Room& room);
void StartRead(Server& server, Connection& connection);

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

int Run(const ServerSettings& settings, const GameMakers& makers, std::ostream& err,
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

}  // namespace serving

int Serve(const ServerSettings& settings, const GameMakers& makers, std::ostream& err,
          bool& outputHeld) {
  return serving::Run(settings, makers, err, outputHeld);
}
