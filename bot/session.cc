#include "bot/session.h"

#include <optional>
#include <string>

#include <SFML/Network/IpAddress.hpp>
#include <SFML/Network/SocketSelector.hpp>
#include <SFML/System/Time.hpp>

#include "connect/sockets.h"
#include "console/dialogue.h"

namespace {

// How often a wait looks at the stop flag.
const sf::Time StopCheck = sf::milliseconds(150);
// Waits until `socket` can be read (true) or `stop` is set (false).
bool WaitReadable(sf::TcpSocket& socket, const std::atomic<bool>& stop) {
  sf::SocketSelector selector;
  selector.add(socket);
  while (!stop.load()) {
    if (selector.wait(StopCheck)) {
      return true;
    }
  }
  return false;
}

BotGame GameFor(const BotOptions& options, BotRole role) {
  return NewGame(role, Strategy(options.strategy, options.seed ? *options.seed : SystemSeed()),
                 options.roundLimit);
}

enum class Sent { Done, Failed, Stopped };

// Sends one message whole, looking at `stop` a few times a second while a host that does not read
// keeps the send waiting.
Sent SendUnlessStopped(sf::TcpSocket& socket, std::string_view message,
                       const std::atomic<bool>& stop) {
  socket.setBlocking(false);
  Sent result = Sent::Done;
  while (!message.empty()) {
    std::size_t sent = 0;
    const sf::Socket::Status status = socket.send(message.data(), message.size(), sent);
    message.remove_prefix(sent);
    if (status == sf::Socket::Done) {
      break;
    }
    if (status != sf::Socket::Partial && status != sf::Socket::NotReady) {
      result = Sent::Failed;
      break;
    }
    while (!WaitWritable(socket, StopCheck) && !stop.load()) {
    }
    if (stop.load()) {
      result = Sent::Stopped;
      break;
    }
  }
  socket.setBlocking(true);
  return result;
}

// Sends the step's messages; false (the game over) when a send failed or was stopped.
bool Carry(Connection& connection, BotGame& game, const GameStep& step, std::uint64_t gameNumber,
           bool verbose, std::ostream& out, const std::atomic<bool>& stop) {
  if (verbose && step.round) {
    MessageLine(out, RoundLine(gameNumber, *step.round));
  }
  for (const std::string_view message : step.send) {
    const Sent sent = SendUnlessStopped(connection.socket, message, stop);
    if (sent != Sent::Done) {
      EndGame(game, sent == Sent::Stopped ? GameEnd::Stopped : GameEnd::ConnectionFailed);
      return false;
    }
  }
  return true;
}

}  // namespace

bool PlayGame(Connection& connection, BotGame& game, std::uint64_t gameNumber, bool verbose,
              std::ostream& out, const std::atomic<bool>& stop) {
  if (!Carry(connection, game, OpenGame(game), gameNumber, verbose, out, stop)) {
    return game.end != GameEnd::Stopped;
  }
  while (!IsOver(game)) {
    if (connection.keptMessages.empty() && !WaitReadable(connection.socket, stop)) {
      // A "Bye!" that cannot leave at once is not waited for: a stop is meant to end the game.
      const std::atomic<bool> giveUp{true};
      return Carry(connection, game, EndGame(game, GameEnd::Stopped), gameNumber, verbose, out,
                   giveUp);
    }
    const Received received = ReceiveMessage(connection);
    if (received.status != ReceiveStatus::Done) {
      EndGame(game, received.status == ReceiveStatus::PeerClosed ? GameEnd::PeerClosed
                                                                 : GameEnd::ConnectionFailed);
      return true;
    }
    if (!Carry(connection, game, TakeMessage(game, received.bytes), gameNumber, verbose, out,
               stop)) {
      return game.end != GameEnd::Stopped;
    }
  }
  return true;
}

int RunBotJoin(const BotOptions& options, BotStreams streams, const std::atomic<bool>& stop) {
  std::ostream& err = streams.err;
  const sf::IpAddress address(options.address);
  if (address == sf::IpAddress::None) {
    err << "marrowvex-bot: unknown address '" << TerminalSafe(options.address) << "'\n";
    return 1;
  }
  Connection connection;
  if (!ConnectWithin(connection.socket, address, options.port, ConnectTimeout)) {
    err << "marrowvex-bot: could not connect to " << TerminalSafe(options.address) << ':'
        << options.port << '\n';
    return 1;
  }
  ArmAgainstVanishedPeer(connection.socket);
  BotGame game = GameFor(options, BotRole::Client);
  if (PlayGame(connection, game, 1, options.verbose, streams.out, stop)) {
    CloseGracefully(connection.socket);
  } else {
    connection.socket.disconnect();
  }
  MessageLine(streams.out, EndLines(1, address.toString(), game, options.coach));
  return game.accepted || game.end == GameEnd::Stopped ? 0 : 1;
}
