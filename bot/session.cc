/*
 * Plays one game with a host over a blocking connection and turns its outcome into an exit status.
 * RunBotJoin connects, builds the game and hands both to PlayGame, which alternates between
 * waiting for a message and letting the game answer it. Carry takes each answering step to the log
 * and the socket. The BotGame is the shared state: its end is what stops the loop and what the
 * last line and the status are read from.
 */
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
    // A timeout gives false and goes round to the flag again, so a stop is noticed after about 150
    // ms at most.
    if (selector.wait(StopCheck)) {
      return true;
    }
  }
  return false;
}

// A seed given as 0 still counts as given; only an absent one falls back to SystemSeed.
BotGame GameFor(const BotOptions& options, BotRole role) {
  return NewGame(role, Strategy(options.strategy, options.seed ? *options.seed : SystemSeed()),
                 options.roundLimit);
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
    // Kept messages come first: bytes already taken off the socket no longer make it readable, so
    // waiting here could stall with a message at hand.
    if (connection.keptMessages.empty() && !WaitReadable(connection.socket, stop)) {
      Carry(connection, game, EndGame(game, GameEnd::Stopped), gameNumber, verbose, out);
      return;
    }
    const Received received = ReceiveMessage(connection);
    if (received.status != ReceiveStatus::Done) {
      EndGame(game, received.status == ReceiveStatus::PeerClosed ? GameEnd::PeerClosed
                                                                 : GameEnd::ConnectionFailed);
      return;
    }
    // The result can be ignored, since a failed send has already ended the game and the loop
    // condition sees that.
    Carry(connection, game, TakeMessage(game, received.bytes), gameNumber, verbose, out);
  }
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
  PlayGame(connection, game, 1, options.verbose, streams.out, stop);
  CloseGracefully(connection.socket);
  MessageLine(streams.out, EndLines(1, address.toString(), game, options.coach));
  // Acceptance decides, not how the game ended: an accepted game whose peer closes midway still
  // gives 0, while a connection lost before acceptance gives 1.
  return game.accepted || game.end == GameEnd::Stopped ? 0 : 1;
}
