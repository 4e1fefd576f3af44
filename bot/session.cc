#include "bot/session.h"

#include <optional>
#include <random>
#include <string>

#include <SFML/Network/IpAddress.hpp>
#include <SFML/Network/SocketSelector.hpp>
#include <SFML/System/Time.hpp>

#include "connect/sockets.h"
#include "console/dialogue.h"

namespace {

// How often a wait looks at the stop flag.
const sf::Time StopCheck = sf::milliseconds(150);
const sf::Time ConnectTimeout = sf::seconds(10);
// A client has this long to greet before the host moves on to the next one.
const sf::Time GreetingWait = sf::seconds(10);

enum class Wait { Ready, Stopped, TimedOut };

// Waits until `socket` can be read (or accepted on), `stop` is set or `limit` has passed.
template <typename Socket>
Wait WaitReadable(Socket& socket, const std::atomic<bool>& stop, sf::Time limit) {
  sf::SocketSelector selector;
  selector.add(socket);
  sf::Time waited = sf::Time::Zero;
  while (!stop.load()) {
    if (limit != sf::Time::Zero && waited >= limit) {
      return Wait::TimedOut;
    }
    if (selector.wait(StopCheck)) {
      return Wait::Ready;
    }
    waited += StopCheck;
  }
  return Wait::Stopped;
}

std::uint64_t GameSeed(const BotOptions& options) {
  if (options.seed) {
    return *options.seed;
  }
  // random_device yields 32 bits at a time.
  constexpr unsigned WordBits = 32;
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << WordBits) ^ device();
}

BotGame GameFor(const BotOptions& options, BotRole role) {
  return NewGame(role, Strategy(options.strategy, GameSeed(options)), options.roundLimit);
}

// Sends the step's messages; false (the game over) when a send failed.
bool Carry(Connection& connection, BotGame& game, const GameStep& step, std::uint64_t gameNumber,
           bool verbose, std::ostream& out) {
  if (verbose && step.round) {
    MessageLine(out, RoundLine(gameNumber, *step.round));
  }
  for (const std::string_view message : step.send) {
    if (!SendMessage(connection, message)) {
      EndGame(game, GameEnd::ConnectionFailed);
      return false;
    }
  }
  return true;
}

}  // namespace

void PlayGame(Connection& connection, BotGame& game, std::uint64_t gameNumber, bool verbose,
              std::ostream& out, const std::atomic<bool>& stop) {
  if (!Carry(connection, game, OpenGame(game), gameNumber, verbose, out)) {
    return;
  }
  while (!IsOver(game)) {
    if (connection.keptMessages.empty()) {
      const bool greeting = game.role == BotRole::Host && game.phase == GamePhase::AwaitGreeting;
      const Wait wait =
          WaitReadable(connection.socket, stop, greeting ? GreetingWait : sf::Time::Zero);
      if (wait == Wait::Stopped) {
        Carry(connection, game, EndGame(game, GameEnd::Stopped), gameNumber, verbose, out);
        return;
      }
      if (wait == Wait::TimedOut) {
        EndGame(game, GameEnd::NoGreeting);
        return;
      }
    }
    const Received received = ReceiveMessage(connection);
    if (received.status != ReceiveStatus::Done) {
      EndGame(game, received.status == ReceiveStatus::PeerClosed ? GameEnd::PeerClosed
                                                                 : GameEnd::ConnectionFailed);
      return;
    }
    Carry(connection, game, TakeMessage(game, received.bytes), gameNumber, verbose, out);
  }
}

int RunBotHost(const BotOptions& options, BotStreams streams, const std::atomic<bool>& stop) {
  std::ostream& out = streams.out;
  ReusableListener listener;
  if (!ListenOnPort(listener, options.port)) {
    streams.err << "marrowvex-bot: can not listen on port " << options.port << '\n';
    return 1;
  }
  MessageLine(out, "listening on port " + std::to_string(listener.getLocalPort()));
  for (std::uint64_t number = 1; options.games == 0 || number <= options.games; ++number) {
    if (WaitReadable(listener, stop, sf::Time::Zero) != Wait::Ready) {
      break;
    }
    Connection connection;
    const std::optional<sf::IpAddress> client = AcceptClient(listener, connection.socket);
    if (!client) {
      // The client went away before it was taken; the next one gets this game's number.
      --number;
      continue;
    }
    ArmAgainstVanishedPeer(connection.socket);
    const std::string address = client->toString();
    BotGame game = GameFor(options, BotRole::Host);
    PlayGame(connection, game, number, options.verbose, out, stop);
    connection.socket.disconnect();
    MessageLine(out, SummaryLine(number, address, game));
  }
  listener.close();
  return 0;
}

int RunBotJoin(const BotOptions& options, BotStreams streams, const std::atomic<bool>& stop) {
  std::ostream& err = streams.err;
  const sf::IpAddress address(options.address);
  if (address == sf::IpAddress::None) {
    err << "marrowvex-bot: unknown address '" << TerminalSafe(options.address) << "'\n";
    return 1;
  }
  Connection connection;
  if (connection.socket.connect(address, options.port, ConnectTimeout) != sf::Socket::Done) {
    err << "marrowvex-bot: could not connect to " << TerminalSafe(options.address) << ':'
        << options.port << '\n';
    return 1;
  }
  ArmAgainstVanishedPeer(connection.socket);
  BotGame game = GameFor(options, BotRole::Client);
  PlayGame(connection, game, 1, options.verbose, streams.out, stop);
  connection.socket.disconnect();
  MessageLine(streams.out, SummaryLine(1, address.toString(), game));
  return game.accepted || game.end == GameEnd::Stopped ? 0 : 1;
}
