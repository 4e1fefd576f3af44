#include "bot/server.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <SFML/Network/IpAddress.hpp>
#include <asio.hpp>

#include "bot/game.h"
#include "bot/system.h"
#include "connect/sockets.h"
#include "game/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// A client has this long to greet.
constexpr std::chrono::seconds GreetingWait{10};
// A game that is over has this long for its last messages to leave and the client to close,
// before its connection is closed regardless.
constexpr std::chrono::seconds FlushWait{5};
// Clients beyond the limits that may wait for their refusal at once; any more are closed at
// once, so that a crowd beyond the limits cannot take every descriptor.
constexpr std::size_t RefusalsAtOnce = 64;
// Descriptors the host holds besides its connections: standard streams, listener, event loop.
constexpr std::uint64_t SpareFiles = 16;
// Log text written at once even while the loop is busy.
constexpr std::size_t LogFlushSize = 1 << 16;
// Messages a connection may have waiting: the most one step sends, plus "Bye!".
constexpr std::size_t QueueSize = 4;
static_assert(ReceiveLimit <= std::numeric_limits<std::uint8_t>::max(),
              "receive offsets are kept in one byte");

// Which deadline a connection waits for. Each stage has its own list, kept in deadline order for
// free: every deadline in one list is the time it was set plus the same wait, so a connection
// whose deadline is set again simply moves to the end of its list. The timer is armed only for
// the earliest deadline, so an idle host wakes for nothing.
enum class Stage : std::uint8_t { Greeting, Playing, Closing };
constexpr std::size_t StageCount = 3;

// Why a client is refused.
enum class Refusal : std::uint8_t { None, Full, Crowded };

struct Client;

struct DeadlineList {
  Client* first = nullptr;
  Client* last = nullptr;
};

// One accepted connection: a game, or a client waiting to be refused. Lives on the heap from
// its accept until its socket is closed and its last operation has come back.
struct Client {
  Client(tcp::socket connected, const BotGame& newGame)
      : socket(std::move(connected)), game(newGame) {}
  tcp::socket socket;
  BotGame game;
  std::uint64_t number = 0;   // the game's number; 0 for a client to be refused
  std::uint32_t address = 0;  // IPv4, in host order
  Clock::time_point deadline;
  Client* previous = nullptr;  // in the list of its stage
  Client* next = nullptr;
  Stage stage = Stage::Greeting;
  Refusal refusal = Refusal::None;
  bool listed = false;
  bool reading = false;
  bool writing = false;
  bool closed = false;
  bool retired = false;       // logged and no longer counted towards the limits
  bool lingering = false;     // our side is shut down; what still comes is dropped
  bool answered = false;      // a refused client was told so
  std::uint8_t queued = 0;    // messages in `queue`
  std::uint8_t received = 0;  // bytes in `buffer`
  std::uint8_t taken = 0;     // of those, the bytes handed to the game
  bool split = false;         // `buffer` holds several whole messages
  std::array<std::string_view, QueueSize> queue{};
  std::array<char, ReceiveLimit> buffer{};
};

struct Server {
  Server(const BotOptions& chosen, std::ostream& output) : options(chosen), out(output) {}
  const BotOptions& options;
  std::ostream& out;
  // One thread runs everything: no locks around each socket's operations.
  asio::io_context io{ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  tcp::acceptor acceptor{io};
  asio::signal_set signals{io, SIGINT, SIGTERM};
  asio::steady_timer timer{io};
  std::optional<Clock::time_point> armedAt;
  std::array<DeadlineList, StageCount> lists;
  std::unordered_map<std::uint32_t, std::uint32_t> gamesFrom;  // games in progress by address
  std::uint64_t numbered = 0;    // games begun: the last game's number
  std::uint64_t inProgress = 0;  // games begun and not closed
  std::uint64_t open = 0;        // clients alive
  std::size_t refusing = 0;      // clients waiting to be refused
  std::uint64_t refused = 0;
  std::uint64_t dropped = 0;
  std::uint64_t stoppedGames = 0;
  bool accepting = true;
  bool acceptPaused = false;  // out of descriptors until a connection closes
  std::string log;
  bool flushPosted = false;
  std::uint64_t seedState = 0;
};

void Advance(Server& server, Client& client);
void Accept(Server& server);

// "192.168.1.5"
std::string AddressText(std::uint32_t address) { return sf::IpAddress(address).toString(); }

// One seed per game from the one drawn at start, without a system call per game.
std::uint64_t NextSeed(Server& server) {
  if (server.options.seed) {
    return *server.options.seed;
  }
  return NextRandom(server.seedState);
}

void FlushLog(Server& server) {
  server.out.write(server.log.data(), static_cast<std::streamsize>(server.log.size()));
  server.out.flush();
  server.log.clear();
}

// Lines are gathered and written once the handlers ready now have run, so that a busy loop
// writes many lines at a time.
void Log(Server& server, std::string_view line) {
  server.log.append(line);
  server.log.push_back('\n');
  if (server.log.size() >= LogFlushSize) {
    FlushLog(server);
  } else if (!server.flushPosted) {
    server.flushPosted = true;
    asio::post(server.io, [&server] {
      server.flushPosted = false;
      FlushLog(server);
    });
  }
}

DeadlineList& ListOf(Server& server, Stage stage) {
  return server.lists[static_cast<std::size_t>(stage)];
}

void Unlink(Server& server, Client& client) {
  if (!client.listed) {
    return;
  }
  DeadlineList& list = ListOf(server, client.stage);
  (client.previous != nullptr ? client.previous->next : list.first) = client.next;
  (client.next != nullptr ? client.next->previous : list.last) = client.previous;
  client.previous = nullptr;
  client.next = nullptr;
  client.listed = false;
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

// Puts `client` at the end of `stage`'s list with a deadline of now plus `wait`.
void Schedule(Server& server, Client& client, Stage stage, Clock::duration wait) {
  Unlink(server, client);
  DeadlineList& list = ListOf(server, stage);
  client.stage = stage;
  client.deadline = Clock::now() + wait;
  client.previous = list.last;
  client.next = nullptr;
  (list.last != nullptr ? list.last->next : list.first) = &client;
  list.last = &client;
  client.listed = true;
  ArmFor(server, client.deadline);
}

void Queue(Client& client, const std::vector<std::string_view>& messages) {
  for (const std::string_view message : messages) {
    if (client.queued < QueueSize) {
      client.queue[client.queued++] = message;
    }
  }
}

// Ends the program's run once nothing is left to do.
void EndIfDone(Server& server) {
  if (server.accepting || server.open > 0) {
    return;
  }
  server.signals.cancel();
  server.timer.cancel();
  server.armedAt.reset();
}

// Frees a closed client once no operation of its is pending; otherwise the operation's handler
// comes back here.
void Release(Server& server, Client& client) {
  if (client.reading || client.writing) {
    return;
  }
  delete &client;
  --server.open;
  if (server.acceptPaused && server.accepting) {
    server.acceptPaused = false;
    Accept(server);
  }
  EndIfDone(server);
}

std::string RefusalReason(const Server& server, const Client& client) {
  if (client.refusal == Refusal::Full) {
    return "games in progress at the limit of " + std::to_string(server.options.maxGames);
  }
  return "games from that address at the limit of " + std::to_string(server.options.maxPerAddress);
}

void LogEnd(Server& server, const Client& client) {
  const std::string address = AddressText(client.address);
  if (client.number != 0) {
    Log(server, EndLines(client.number, address, client.game, server.options.coach));
    return;
  }
  ++server.refused;
  Log(server,
      "refused " + address + ": " + RefusalReason(server, client) + ", ended: " +
          (client.answered ? std::string("told so") : std::string(EndText(client.game.end))));
}

// Logs the end of `client`'s game and stops counting it towards the limits.
void Retire(Server& server, Client& client) {
  if (client.retired) {
    return;
  }
  client.retired = true;
  LogEnd(server, client);
  if (client.number != 0) {
    --server.inProgress;
    const auto from = server.gamesFrom.find(client.address);
    if (from != server.gamesFrom.end() && --from->second == 0) {
      server.gamesFrom.erase(from);
    }
  } else {
    --server.refusing;
  }
}

// Closes the connection for good. `client` may be gone when this returns.
void Close(Server& server, Client& client) {
  Unlink(server, client);
  Retire(server, client);
  asio::error_code ignored;
  client.socket.close(ignored);
  client.closed = true;
  Release(server, client);
}

void OnWrite(Server& server, Client& client, const asio::error_code& error);
void StartRead(Server& server, Client& client);

// For a game whose last message went out. Closing now, with the peer's last pick unread or still
// on its way, would reset the connection, and a Windows peer drops what it had not read yet when
// a reset comes: our "Bye!" would be lost. So our side is shut down and what still comes is read
// and dropped until the peer closes too, an error comes or the closing deadline passes.
void Linger(Server& server, Client& client) {
  Retire(server, client);
  asio::error_code error;
  client.socket.shutdown(tcp::socket::shutdown_send, error);
  if (error) {
    Close(server, client);
    return;
  }
  client.lingering = true;
  StartRead(server, client);
}

void StartWrite(Server& server, Client& client) {
  std::array<asio::const_buffer, QueueSize> buffers{};
  for (std::size_t i = 0; i < client.queued; ++i) {
    buffers[i] = asio::buffer(client.queue[i].data(), client.queue[i].size());
  }
  client.queued = 0;
  client.writing = true;
  asio::async_write(client.socket, buffers,
                    [&server, &client](const asio::error_code& error, std::size_t /*sent*/) {
                      OnWrite(server, client, error);
                    });
}

// For a game that is over: sends what waits, then closes.
void SendOrClose(Server& server, Client& client) {
  if (client.queued > 0) {
    StartWrite(server, client);
  } else {
    Linger(server, client);
  }
}

void OnWrite(Server& server, Client& client, const asio::error_code& error) {
  client.writing = false;
  if (client.closed) {
    Release(server, client);
    return;
  }
  if (error) {
    EndGame(client.game, GameEnd::ConnectionFailed);
    Close(server, client);
    return;
  }
  if (client.queued > 0) {
    StartWrite(server, client);
  } else if (IsOver(client.game)) {
    Linger(server, client);
  } else {
    Advance(server, client);
  }
}

void OnRead(Server& server, Client& client, const asio::error_code& error, std::size_t size);

void StartRead(Server& server, Client& client) {
  client.reading = true;
  client.socket.async_read_some(
      asio::buffer(client.buffer),
      [&server, &client](const asio::error_code& error, std::size_t size) {
        OnRead(server, client, error, size);
      });
}

bool IsPeerClosing(const asio::error_code& error) {
  return error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::error::connection_aborted || error == asio::error::broken_pipe;
}

void OnRead(Server& server, Client& client, const asio::error_code& error, std::size_t size) {
  client.reading = false;
  if (client.closed) {
    Release(server, client);
    return;
  }
  if (client.lingering) {
    if (error) {
      Close(server, client);
    } else {
      StartRead(server, client);
    }
    return;
  }
  if (IsOver(client.game)) {  // ended from outside (a stop, an idle peer) while the read waited
    SendOrClose(server, client);
    return;
  }
  if (error) {
    EndGame(client.game, IsPeerClosing(error) ? GameEnd::PeerClosed : GameEnd::ConnectionFailed);
    Close(server, client);
    return;
  }
  client.received = static_cast<std::uint8_t>(size);
  client.taken = 0;
  const std::string_view bytes(client.buffer.data(), size);
  client.split = !IsOneMessage(bytes) && SplitMessages(bytes).size() > 1;
  Advance(server, client);
}

// The next message of the last receive: the whole receive, unless it holds several whole
// messages.
std::string_view NextMessage(Client& client) {
  const std::string_view rest(client.buffer.data() + client.taken,
                              static_cast<std::size_t>(client.received - client.taken));
  std::string_view message = rest;
  if (client.split && !IsOneMessage(rest)) {
    message = SplitMessages(rest).front();
  }
  client.taken = static_cast<std::uint8_t>(client.taken + message.size());
  return message;
}

// A client beyond the limits: a valid greeting is answered as marrowvex's host refuses.
GameStep TakeRefusedGreeting(Client& client, std::string_view received) {
  GameStep step;
  const GreetingVerdict verdict = CheckGreeting(received).verdict;
  client.game.phase = GamePhase::Over;
  if (verdict == GreetingVerdict::Valid) {
    client.answered = true;
    client.game.end = GameEnd::Refused;
    step.send = {Greeting, RefusalAnswer};
  } else {
    client.game.end =
        verdict == GreetingVerdict::ForeignPeer ? GameEnd::ForeignPeer : GameEnd::WrongVersion;
  }
  return step;
}

// Hands the messages of the last receive to the game one at a time. Each step's messages are
// sent before the next message is taken, so no more than one step's messages ever wait.
void Advance(Server& server, Client& client) {
  while (!IsOver(client.game) && client.taken < client.received) {
    const std::string_view message = NextMessage(client);
    const GameStep step = client.number == 0 ? TakeRefusedGreeting(client, message)
                                             : TakeMessage(client.game, message);
    if (server.options.verbose && step.round) {
      Log(server, RoundLine(client.number, *step.round));
    }
    Queue(client, step.send);
    if (IsOver(client.game)) {
      break;
    }
    Schedule(server, client, Stage::Playing, std::chrono::seconds(server.options.idleSeconds));
    if (client.queued > 0) {
      StartWrite(server, client);
      return;
    }
  }
  if (IsOver(client.game)) {
    Schedule(server, client, Stage::Closing, FlushWait);
    SendOrClose(server, client);
    return;
  }
  StartRead(server, client);
}

// Ends the game of `client` from outside with `end`, telling the peer "Bye!" when the rounds had
// begun. A pending read is cancelled and comes back to send it; a pending write sends it next.
void EndFromOutside(Server& server, Client& client, GameEnd end) {
  Queue(client, EndGame(client.game, end).send);
  Schedule(server, client, Stage::Closing, FlushWait);
  if (client.reading) {
    asio::error_code ignored;
    client.socket.cancel(ignored);
  } else if (!client.writing) {
    SendOrClose(server, client);
  }
}

// Takes the first client off `list` when its deadline has come; null otherwise.
Client* TakeDue(DeadlineList& list, Clock::time_point now) {
  Client* const due = list.first;
  if (due == nullptr || due->deadline > now) {
    return nullptr;
  }
  list.first = due->next;
  (list.first != nullptr ? list.first->previous : list.last) = nullptr;
  due->next = nullptr;
  due->listed = false;
  return due;
}

// Ends what waits for a deadline that has come; `client` is on no list.
void Expire(Server& server, Client& client) {
  switch (client.stage) {
    case Stage::Greeting:
      EndGame(client.game, GameEnd::NoGreeting);
      Close(server, client);
      return;
    case Stage::Playing:
      EndFromOutside(server, client, GameEnd::Idle);
      return;
    case Stage::Closing:
      Close(server, client);
      return;
  }
}

void OnTimer(Server& server) {
  server.armedAt.reset();
  const Clock::time_point now = Clock::now();
  for (DeadlineList& list : server.lists) {
    while (Client* const due = TakeDue(list, now)) {
      Expire(server, *due);
    }
  }
  for (const DeadlineList& list : server.lists) {
    if (list.first != nullptr) {
      ArmFor(server, list.first->deadline);
    }
  }
}

void StopAccepting(Server& server) {
  server.accepting = false;
  asio::error_code ignored;
  server.acceptor.close(ignored);
}

void Stop(Server& server) {
  StopAccepting(server);
  for (const Stage stage : {Stage::Greeting, Stage::Playing}) {
    Client* client = ListOf(server, stage).first;
    while (client != nullptr) {
      Client* const next = client->next;
      if (client->number == 0) {
        EndGame(client->game, GameEnd::Stopped);
        Close(server, *client);
      } else {
        ++server.stoppedGames;
        EndFromOutside(server, *client, GameEnd::Stopped);
      }
      client = next;
    }
  }
  EndIfDone(server);
}

// Starts a game for a newly accepted connection, or a refusal when the limits are reached.
void Take(Server& server, tcp::socket socket) {
  asio::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) {
    return;  // gone already
  }
  socket.set_option(tcp::no_delay(true), error);
  ArmHandleAgainstVanishedPeer(socket.native_handle());
  const std::uint32_t address = peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
  const auto from = server.gamesFrom.find(address);
  const std::uint32_t fromAddress = from == server.gamesFrom.end() ? 0 : from->second;
  const BotOptions& options = server.options;
  Client* client = nullptr;
  if (server.inProgress >= options.maxGames || fromAddress >= options.maxPerAddress) {
    if (server.refusing >= RefusalsAtOnce) {
      ++server.dropped;
      Log(server, "dropped " + AddressText(address) + ": " + std::to_string(RefusalsAtOnce) +
                      " clients wait for their refusal already");
      return;
    }
    ++server.refusing;
    client = new Client(std::move(socket), NewGame(BotRole::Host, Strategy(StrategyKind::Random, 0),
                                                   options.roundLimit));
    client->refusal = server.inProgress >= options.maxGames ? Refusal::Full : Refusal::Crowded;
  } else {
    ++server.inProgress;
    ++server.gamesFrom[address];
    client = new Client(
        std::move(socket),
        NewGame(BotRole::Host, Strategy(options.strategy, NextSeed(server)), options.roundLimit));
    client->number = ++server.numbered;
    if (options.games != 0 && server.numbered >= options.games) {
      StopAccepting(server);
    }
  }
  ++server.open;
  client->address = address;
  Schedule(server, *client, Stage::Greeting, GreetingWait);
  StartRead(server, *client);
}

bool IsOutOfDescriptors(const asio::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory;
}

void Accept(Server& server) {
  server.acceptor.async_accept([&server](const asio::error_code& error, tcp::socket socket) {
    if (!server.accepting) {
      return;
    }
    if (error) {
      if (IsOutOfDescriptors(error) && server.open > 0) {
        // Retrying now would fail the same way; a connection that closes makes room.
        server.acceptPaused = true;
        Log(server, "out of descriptors with " + std::to_string(server.open) +
                        " connections: waiting for one to close");
        return;
      }
    } else {
      Take(server, std::move(socket));
    }
    if (server.accepting) {
      Accept(server);
    }
  });
}

std::string EndSummary(const Server& server) {
  return "host ended: games " + std::to_string(server.numbered) + ", stopped " +
         std::to_string(server.stoppedGames) + ", refused " + std::to_string(server.refused) +
         ", dropped " + std::to_string(server.dropped);
}

}  // namespace

int RunBotServer(const BotOptions& options, BotStreams streams) {
  std::ostream& out = streams.out;
  Server server(options, out);
  const std::optional<sf::SocketHandle> handle = OpenListeningSocket(options.port);
  asio::error_code error;
  if (handle) {
    server.acceptor.assign(tcp::v4(), *handle, error);
  }
  const std::uint16_t port = server.acceptor.local_endpoint(error).port();
  if (!handle || error) {
    streams.err << "marrowvex-bot: can not listen on port " << options.port << '\n';
    return 1;
  }
  if (!options.seed) {
    server.seedState = SystemSeed();
  }
  server.signals.async_wait([&server](const asio::error_code& waitError, int /*signal*/) {
    if (!waitError) {
      Stop(server);
    }
  });
  out << "listening on port " << port << std::endl;
  const std::optional<std::uint64_t> files = RaiseOpenFilesLimit();
  const std::uint64_t wanted = std::uint64_t{options.maxGames} + RefusalsAtOnce + SpareFiles;
  if (files && *files < wanted) {
    Log(server, "open files limited to " + std::to_string(*files) + ", fewer than the " +
                    std::to_string(wanted) + " that --max-games " +
                    std::to_string(options.maxGames) + " needs");
  }
  Accept(server);
  server.io.run();
  FlushLog(server);
  out << EndSummary(server) << std::endl;
  return 0;
}
