// Hostile peers and cut-off input against the built program: every failure ends with its own
// message line, the round loop's "Bye!" where it applies, status 0, nothing on standard error, the
// connection closed, and no hang.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/texts.h"

namespace {

using namespace std::string_literals;

enum class Role { Host, Client };

enum class Act { Send, AwaitReceiving, AwaitBytes, AwaitOutput, Reset, HalfClose, Type };
struct Step {
  Act act;
  std::string text;       // bytes to send, or output to wait for
  std::size_t count = 0;  // bytes to wait for
};

Step Send(std::string bytes) { return {Act::Send, std::move(bytes)}; }
Step Await(std::size_t count) { return {Act::AwaitBytes, "", count}; }
Step AwaitOutput(std::string text) { return {Act::AwaitOutput, std::move(text)}; }
// Sends `message` one byte first and the rest only once `verdict` is shown, so the program's
// first receive gets that byte alone. Where the test support can see it (Linux), the byte is sent
// while the program already waits in its receive; the outcome does not depend on that.
std::vector<Step> Trickle(const std::string& message, const std::string& verdict) {
  return {{Act::AwaitReceiving, ""},
          Send(message.substr(0, 1)),
          AwaitOutput(verdict),
          Send(message.substr(1))};
}
Step Reset() { return {Act::Reset, ""}; }
Step TypeLater(std::string text) { return {Act::Type, std::move(text)}; }

std::string RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes;
  while (bytes.size() < count) {
    bytes += static_cast<char>(byte(generator));
  }
  return bytes;
}

// The expected display of peer bytes, written out here rather than taken from the program.
std::string Escaped(const std::string& bytes) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string shown;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte < 0x7f) || byte == '\n') {
      shown += c;
    } else {
      shown += {'\\', 'x', Hex[byte >> 4], Hex[byte & 15]};
    }
  }
  return shown;
}

struct Run {
  Ended program;
  bool peerSawClose;
};

// Plays `role` against a scripted peer: the program gets `typed` after its address and port
// entries, the peer runs `steps` (which may type more), then the program's input ends and the
// peer reads until the program closes the connection.
Run RunAgainstPeer(Role role, const std::string& typed, const std::vector<Step>& steps) {
  Child child;
  StartProgram(child, false);
  RawPeer peer;
  RawPeer listener;
  if (role == Role::Host) {
    const std::uint16_t port = FreePort();
    Type(child, "1\n" + std::to_string(port) + "\n" + typed);
    peer = ConnectWhenListening(port);
  } else {
    std::uint16_t port = 0;
    listener = ListenLoopback(port);
    Type(child, "2\n127.0.0.1\n" + std::to_string(port) + "\n" + typed);
    peer = AcceptWithin(listener);
  }
  EXPECT_GE(peer.fd, 0);
  for (const Step& step : steps) {
    switch (step.act) {
      case Act::Send:
        SendRaw(peer, step.text);
        break;
      case Act::AwaitReceiving:
        WaitUntilReceiving(child);
        break;
      case Act::AwaitBytes:
        ReadExactly(peer, step.count);
        break;
      case Act::AwaitOutput:
        WaitForOutput(child, step.text);
        break;
      case Act::Reset:
        ResetClose(peer);
        break;
      case Act::HalfClose:
        HalfClose(peer);
        break;
      case Act::Type:
        Type(child, step.text);
        break;
    }
  }
  EndInput(child);
  const bool closed = peer.fd < 0 || CloseAfterProgram(peer).closed;
  return {WaitForExit(child), closed};
}

struct Case {
  const char* name;
  Role role;
  std::string typed;
  std::vector<Step> steps;
  std::vector<std::string> endings;  // the transcript ends with one of these
};

void Check(const Case& row) {
  SCOPED_TRACE(row.name);
  const Run run = RunAgainstPeer(row.role, row.typed, row.steps);
  bool matched = false;
  for (const std::string& ending : row.endings) {
    matched = matched || EndsWith(run.program.transcript, ending);
  }
  EXPECT_TRUE(matched) << run.program.transcript;
  EXPECT_EQ(0, run.program.exitCode);
  EXPECT_EQ("", run.program.errorText);
  EXPECT_TRUE(run.peerSawClose);
}

const std::string Junk = RandomBytes(100, 7);
const std::string LongJunk = RandomBytes(300, 11);
// 128 bytes of whole picks: a receive takes exactly these, and the Love after them comes next.
const std::string FifteenPicksThenLove = [] {
  std::string picks;
  for (int i = 0; i < 12; ++i) {
    picks += "C_ZOMBIES";
  }
  return picks + "C_LOVEC_DEATHC_DEATH";
}() + "C_LOVE";

TEST(HostileTest, BrokenGreetingsAndAnswers) {
  const std::string greetingSent = "MVX 0.9";
  const Case rows[] = {
      {"host: junk for a greeting",
       Role::Host,
       "1\n",
       {Send("Q" + Junk)},
       {"Something connected, but it was no Marrowvane client!\n"}},
      {"host: greeting of 300 bytes is cut at 128",
       Role::Host,
       "1\n",
       {Send("MVX " + LongJunk)},
       {"Client has the wrong Marrowvane version! (" + Escaped(LongJunk.substr(0, 124)) +
        " should be 0.9)\n"}},
      {"host: greeting whose bytes trickle in",
       Role::Host,
       "1\n",
       Trickle("MVX 0.9", "no Marrowvane client!\n"),
       {"Something connected, but it was no Marrowvane client!\n"}},
      {"host: client leaves while the user decides",
       Role::Host,
       "",
       {Send(greetingSent), Await(7), Reset(), AwaitOutput("0/1: "), TypeLater("1\n")},
       {"Could not send accept message to client.\n",
        "Could not send choice to enemy! Maybe he left.\nBye!\n", ChoiceMenu + "Bye!\n"}},
      {"client: junk for a greeting",
       Role::Client,
       "",
       {Await(7), Send("Q" + Junk)},
       {"This is not a Marrowvane server!\n"}},
      {"client: junk for an answer",
       Role::Client,
       "",
       {Await(7), Send(greetingSent), AwaitOutput(ClientWaitsForDecision), Send(Junk)},
       {"Error: Unexpected message: " + Escaped(Junk.substr(0, Junk.size() - 1)) + "\n"}},
      {"client: answer of 300 bytes is cut at 128",
       Role::Client,
       "",
       {Await(7), Send(greetingSent), AwaitOutput(ClientWaitsForDecision), Send(LongJunk)},
       {"Error: Unexpected message: " + Escaped(LongJunk.substr(0, 127)) + "\n"}},
      {"client: host leaves after its greeting",
       Role::Client,
       "",
       {Await(7), Send(greetingSent), AwaitOutput(ClientWaitsForDecision), Reset()},
       {"Got no info. Stopping.\n"}},
      {"client: host half-closes after its greeting",
       Role::Client,
       "",
       {Await(7), Send(greetingSent), AwaitOutput(ClientWaitsForDecision), {Act::HalfClose, ""}},
       {"Got no info. Stopping.\n"}},
  };
  for (const Case& row : rows) {
    Check(row);
  }
}

TEST(HostileTest, BrokenRounds) {
  // Each role gets into the game and picks Death; `steps` then play the peer's part.
  const std::vector<Step> hostIn = {Send("MVX 0.9"), Await(17)};
  const std::vector<Step> clientIn = {Await(7), Send("MVX 0.9"),
                                      AwaitOutput(ClientWaitsForDecision), Send("Let's go!\0"s)};
  const auto then = [](std::vector<Step> steps, const std::vector<Step>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const std::string lost = "Did not receive enemy's choice! He probably left.\nBye!\n";
  const std::string junkShown =
      "Got invalid message \"" + Escaped(Junk) + "\" from enemy, aborting!\nBye!\n";
  const std::vector<Step> waitThenReset = {AwaitOutput("Waiting for enemy to choose...\n"),
                                           Reset()};
  const std::vector<Step> waitThenHalfClose = {AwaitOutput("Waiting for enemy to choose...\n"),
                                               {Act::HalfClose, ""}};
  std::string fifteenRounds;
  for (int i = 0; i < 16; ++i) {
    fifteenRounds += "2\n";
  }
  const Case rows[] = {
      {"host: junk for a pick", Role::Host, "1\n2\n", then(hostIn, {Send(Junk)}), {junkShown}},
      {"client: junk for a pick",
       Role::Client,
       "2\n",
       then(clientIn, {Await(7), Send(Junk)}),
       {junkShown}},
      {"host: reset mid-round", Role::Host, "1\n2\n", then(hostIn, waitThenReset), {lost}},
      {"client: reset mid-round", Role::Client, "2\n", then(clientIn, waitThenReset), {lost}},
      {"host: half-close mid-round", Role::Host, "1\n2\n", then(hostIn, waitThenHalfClose), {lost}},
      {"client: half-close mid-round",
       Role::Client,
       "2\n",
       then(clientIn, waitThenHalfClose),
       {lost}},
      {"host: escape sequences for a pick",
       Role::Host,
       "1\n2\n",
       then(hostIn, {Send("\x1b[2J\x1b[H\x1b]2;x\x07"
                          "C_LOVE")}),
       {"Got invalid message \"\\x1b[2J\\x1b[H\\x1b]2;x\\x07C_LOVE\" from enemy, aborting!\n"
        "Bye!\n"}},
      {"host: a pick whose bytes trickle in",
       Role::Host,
       "1\n2\n",
       then(hostIn, Trickle("C_LOVE", "aborting!\n")),
       {"Got invalid message \"C\" from enemy, aborting!\nBye!\n"}},
      {"host: 134 bytes of picks, cut at 128 and the rest read next",
       Role::Host,
       "1\n" + fifteenRounds + "0\n",
       then(hostIn, {Send(FifteenPicksThenLove)}),
       {"Your DEATH makes your enemy's LOVE obsolete!\nVictory!\nYour points: 2\n"
        "Enemy's points: 12\n" +
        ChoiceMenu + "Bye!\n"}},
      {"client: peer gone before the first pick",
       Role::Client,
       "2\n",
       then(clientIn, {Reset(), AwaitOutput("Your choice: ")}),
       {"Could not send choice to enemy! Maybe he left.\nBye!\n", lost,
        // Windows drops what arrived just before a reset, the acceptance here.
        BuildUnderTest() == Build::Windows ? "Got no info. Stopping.\n" : lost}},
  };
  for (const Case& row : rows) {
    Check(row);
  }
}

// End of input at each console read ends the program with its chosen message, without spinning.
TEST(HostileTest, EndOfInputAtEveryRead) {
  const Case rows[] = {
      {"decision", Role::Host, "", {Send("MVX 0.9")}, {"0/1: U mad bro? Invalid choice!\n"}},
      {"choice: counts as leaving", Role::Host, "1\n", {Send("MVX 0.9")}, {ChoiceMenu + "Bye!\n"}},
      {"client's choice",
       Role::Client,
       "",
       {Await(7), Send("MVX 0.9"), AwaitOutput(ClientWaitsForDecision), Send("Let's go!\0"s)},
       {ChoiceMenu + "Bye!\n"}},
  };
  for (const Case& row : rows) {
    Check(row);
  }
  struct Row {
    const char* read;
    std::string typed;
    std::string ending;
  };
  const Row beforeAnyConnection[] = {
      {"role menu", "", "Choice: U mad bro? Invalid choice!\n"},
      {"host's port", "1\n", "TCP Port: U mad bro? Invalid input!\n"},
      {"address", "2\n", "IP: Invalid IP!\n"},
      {"client's port", "2\n127.0.0.1\n", "Port: U mad bro? Invalid input!\n"},
  };
  for (const Row& row : beforeAnyConnection) {
    SCOPED_TRACE(row.read);
    const Ended ended = RunWithInput(row.typed, Millis(5000));
    EXPECT_TRUE(EndsWith(ended.transcript, row.ending)) << ended.transcript;
    EXPECT_EQ(0, ended.exitCode);
    EXPECT_EQ("", ended.errorText);
  }
}

}  // namespace
