/*
 * Plays the host's side of one game over a TCP connection. RunHost opens a listener on the port
 * the user names, accepts a single client, then runs ExchangeGreetings and, if that passes,
 * DecideAndPlay, which puts the choice to the user and enters PlayRounds on a yes. Messages go in
 * a fixed order that the client mirrors: the client's greeting, ours, then the answer. The steps
 * only report failures; RunHost closes both sockets afterwards.
 */
#include "connect/host.h"

#include <cstdint>
#include <optional>
#include <string>

#include <SFML/Network/IpAddress.hpp>

#include "connect/sockets.h"
#include "console/dialogue.h"
#include "game/connection.h"
#include "game/protocol.h"
#include "game/round_loop.h"

namespace {

constexpr std::string_view GreetingFailed = "Could not tell client that we're a valid server.";

// True when the client's greeting is ours and we answered with our own.
bool ExchangeGreetings(Connection& connection, std::ostream& out) {
  const Received greeting = ReceiveMessage(connection);
  if (greeting.status != ReceiveStatus::Done) {
    MessageLine(out, GreetingFailed);
    return false;
  }
  const GreetingCheck check = CheckGreeting(greeting.bytes);
  if (check.verdict == GreetingVerdict::ForeignPeer) {
    MessageLine(out, "Something connected, but it was no Marrowvane client!");
    return false;
  }
  if (check.verdict == GreetingVerdict::WrongVersion) {
    MessageLine(out, "Client has the wrong Marrowvane version! (" + TerminalSafe(check.version) +
                         " should be " + std::string(ProtocolVersion) + ")");
    return false;
  }
  // Our greeting goes out only once the client's has passed, so a rejected client gets no
  // greeting, just the closed connection.
  if (!SendMessage(connection, Greeting)) {
    MessageLine(out, GreetingFailed);
    return false;
  }
  return true;
}

void DecideAndPlay(Connection& connection, const std::string& clientText, std::istream& in,
                   std::ostream& out) {
  DiscardPendingInput(in);
  Prompt(out, clientText +
                  " seems to be a Marrowvane client of the right version. Accept his challenge?\n"
                  "0/1: ");
  const std::optional<std::int32_t> decision = ReadInteger(in);
  // An empty optional equals neither 0 nor 1, so input that yields no number falls through to the
  // invalid choice below.
  if (decision == 0) {
    // The client learns nothing more from us either way, so a failed send changes nothing.
    SendMessage(connection, RefusalAnswer);
    return;
  }
  if (decision != 1) {
    MessageLine(out, "U mad bro? Invalid choice!");
    // No answer is sent here; the waiting client learns of it when RunHost closes the connection.
    return;
  }
  if (!SendMessage(connection, AcceptanceAnswer)) {
    MessageLine(out, "Could not send accept message to client.");
    return;
  }
  PlayRounds(connection, in, out);
}

}  // namespace

void RunHost(std::istream& in, std::ostream& out) {
  DiscardPendingInput(in);
  out << "You want to be a server. That's okay, I guess.\n";
  Prompt(out, "On what port will we listen for clients?\nTCP Port: ");
  const std::optional<std::uint16_t> port = ReadPort(in);
  if (!port) {
    MessageLine(out, "U mad bro? Invalid input!");
    return;
  }
  ReusableListener listener;
  if (!ListenOnPort(listener, *port)) {
    MessageLine(out, "Can not listen at port " + std::to_string(*port) + "!");
    return;
  }
  Connection connection;
  const std::optional<sf::IpAddress> client = AcceptClient(listener, connection.socket);
  if (!client) {
    MessageLine(out, "Error establishing connection to client.");
    return;
  }
  ArmAgainstVanishedPeer(connection.socket);
  const std::string clientText = client->toString();
  MessageLine(out, clientText +
                       " connected. He'll soon tell us if he's valid. If he doesn't, the program "
                       "will freeze - in that case: abort (ctrl+c).");
  if (ExchangeGreetings(connection, out)) {
    DecideAndPlay(connection, clientText, in, out);
  }
  // The listener stays open during the game, but nothing accepts from it again: one run serves one
  // client.
  listener.close();
  CloseGracefully(connection.socket);
}
