/*
 * Plays the client's side of one game over a TCP connection. RunClient reads address and port from
 * the user, connects, and runs ExchangeGreetings and, when that returned true,
 * AwaitDecisionAndPlay, which waits for the host's answer and hands over to PlayRounds. Both steps
 * share the one Connection that RunClient owns. They print their own failures and just return, so
 * closing is left to RunClient.
 */
#include "connect/client.h"

#include <cstdint>
#include <optional>
#include <string>

#include <SFML/Network/IpAddress.hpp>
#include <SFML/System/Time.hpp>

#include "connect/sockets.h"
#include "console/dialogue.h"
#include "game/connection.h"
#include "game/protocol.h"
#include "game/round_loop.h"

namespace {

constexpr std::string_view NoInfo = "Got no info. Stopping.";

// Windows' resolver takes an empty or blank name for this machine, Linux's refuses it; a blank
// line is no address on either.
sf::IpAddress ParseAddress(const std::string& text) {
  if (text.find_first_not_of(" \t") == std::string::npos) {
    return sf::IpAddress::None;
  }
  return {text};
}

// True when the host's greeting is ours.
bool ExchangeGreetings(Connection& connection, std::ostream& out) {
  // The client speaks first and the host listens first, so the two never both sit waiting for a
  // greeting.
  if (!SendMessage(connection, Greeting)) {
    MessageLine(out, "Could not send version info client.");
    return false;
  }
  MessageLine(out,
              "Let's see if the server has the right version. May freeze, ctrl+c = stop program "
              "then.");
  const Received greeting = ReceiveMessage(connection);
  if (greeting.status != ReceiveStatus::Done) {
    MessageLine(out, NoInfo);
    return false;
  }
  const GreetingCheck check = CheckGreeting(greeting.bytes);
  if (check.verdict == GreetingVerdict::ForeignPeer) {
    MessageLine(out, "This is not a Marrowvane server!");
    return false;
  }
  if (check.verdict == GreetingVerdict::WrongVersion) {
    // The version text came over the network, so it goes through TerminalSafe before it is
    // printed.
    MessageLine(out, "Server has the wrong Marrowvane version! (" + TerminalSafe(check.version) +
                         " should be " + std::string(ProtocolVersion) + ")");
    return false;
  }
  return true;
}

void AwaitDecisionAndPlay(Connection& connection, std::istream& in, std::ostream& out) {
  MessageLine(out,
              "The server has the right version. Please wait while he chooses whether he'd like "
              "to play with you.");
  const Received answer = ReceiveMessage(connection);
  // A host that closes without answering, as after an invalid choice at its prompt, ends the wait
  // here.
  if (answer.status != ReceiveStatus::Done) {
    MessageLine(out, NoInfo);
    return;
  }
  const HostAnswerRead read = ReadHostAnswer(answer.bytes);
  switch (read.verdict) {
    case AnswerVerdict::Refusal:
      MessageLine(out, "Sorry, the host doesn't want to play with you!");
      return;
    case AnswerVerdict::Acceptance:
      PlayRounds(connection, in, out);
      return;
    case AnswerVerdict::Unexpected:
      MessageLine(out, "Error: Unexpected message: " + TerminalSafe(read.text));
      return;
  }
}

}  // namespace

void RunClient(std::istream& in, std::ostream& out) {
  DiscardPendingInput(in);
  Prompt(out, "What server would you like to connect to?\nIP: ");
  const std::string hostText = ReadLine(in);
  const sf::IpAddress address = ParseAddress(hostText);
  // SFML also yields None for a name it cannot resolve, so one test covers blank lines and failed
  // lookups.
  if (address == sf::IpAddress::None) {
    MessageLine(out, "Invalid IP!");
    return;
  }
  DiscardPendingInput(in);
  Prompt(out, "What Port to use?\nPort: ");
  const std::optional<std::uint16_t> port = ReadPort(in);
  if (!port) {
    MessageLine(out, "U mad bro? Invalid input!");
    return;
  }
  MessageLine(out, "Trying to connect to " + hostText + ":" + std::to_string(*port) + "...");
  Connection connection;
  if (!ConnectWithin(connection.socket, address, *port, ConnectTimeout)) {
    MessageLine(out, "Could not connect!");
    return;
  }
  // Armed before the first receive, so that a host vanishing during the greeting already ends the
  // wait.
  ArmAgainstVanishedPeer(connection.socket);
  MessageLine(out, "success!");
  if (ExchangeGreetings(connection, out)) {
    AwaitDecisionAndPlay(connection, in, out);
  }
  // Reached after a failed greeting, a refusal and a finished game alike; the early returns above
  // had no connection to wind down.
  CloseGracefully(connection.socket);
}
