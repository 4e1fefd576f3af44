// The built program as host, against a scripted client socket.

#include <string>

#include <gtest/gtest.h>

#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/texts.h"

namespace {

using namespace std::string_literals;

struct HostRun {
  Ended host;
  std::string peerGot;  // everything the client socket received until the host closed
  bool closed;
};

// Starts a host that types `typed` after its port, connects as a client that sends `greeting`,
// then `afterAnswer` once the host's greeting and answer came.
HostRun RunHostAgainst(const std::string& greeting, const std::string& typed,
                       const std::string& afterAnswer = "") {
  Child host;
  const std::uint16_t port = StartHostOnFreePort(host, typed);
  EndInput(host);
  RawPeer peer = ConnectWhenListening(port);
  EXPECT_GE(peer.fd, 0);
  SendRaw(peer, greeting);
  std::string peerGot;
  if (!afterAnswer.empty()) {
    peerGot = ReadExactly(peer, 17);  // greeting and acceptance
    SendRaw(peer, afterAnswer);
  }
  const ReadToClose rest = CloseAfterProgram(peer);
  return {WaitForExit(host), peerGot + rest.bytes, rest.closed};
}

TEST(HostTest, AnswersTheGreetingAndTheUsersDecision) {
  struct Row {
    const char* name;
    std::string greeting;
    std::string typed;
    std::string afterAnswer;
    std::string shownAfterConnect;
    std::string peerGot;
  };
  const Row rows[] = {
      {"declined: the refusal with its zero byte", "MVX 0.9", "0\n", "", HostDecision,
       "MVX 0.9U mad bro?\0"s},
      {"invalid decision: no answer at all", "MVX 0.9", "2\n", "",
       HostDecision + "U mad bro? Invalid choice!\n", "MVX 0.9"},
      {"decision -1", "MVX 0.9", "-1\n", "", HostDecision + "U mad bro? Invalid choice!\n",
       "MVX 0.9"},
      {"decision a word", "MVX 0.9", "yes\n", "", HostDecision + "U mad bro? Invalid choice!\n",
       "MVX 0.9"},
      {"no decision before end of input", "MVX 0.9", "", "",
       HostDecision + "U mad bro? Invalid choice!\n", "MVX 0.9"},
      {"accepted: the acceptance with its zero byte, then a game", "MVX 0.9", "1\n2\n", "Bye!",
       HostDecision + ChoiceMenu +
           "You chose DEATH!\nWaiting for enemy to choose...\nYour enemy left!\nBye!\n",
       "MVX 0.9Let's go!\0C_DEATH"s},
      {"foreign greeting", "HELLO", "1\n", "",
       "Something connected, but it was no Marrowvane client!\n", ""},
      {"lower-case tag", "mvx 0.9", "1\n", "",
       "Something connected, but it was no Marrowvane client!\n", ""},
      {"wrong version", "MVX 1.0", "1\n", "",
       "Client has the wrong Marrowvane version! (1.0 should be 0.9)\n", ""},
      {"version with a line end and escapes", "MVX 0.9\n\x1b[2J", "1\n", "",
       "Client has the wrong Marrowvane version! (0.9\n\\x1b[2J should be 0.9)\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HostRun run = RunHostAgainst(row.greeting, row.typed, row.afterAnswer);
    EXPECT_EQ(Banner + HostPortQuestion + HostSawClient + row.shownAfterConnect,
              run.host.transcript);
    EXPECT_EQ(row.peerGot, run.peerGot);
    EXPECT_TRUE(run.closed);
    EXPECT_EQ(0, run.host.exitCode);
    EXPECT_EQ("", run.host.errorText);
  }
}

TEST(HostTest, ReportsAClientThatLeavesBeforeItsGreeting) {
  Child host;
  const std::uint16_t port = StartHostOnFreePort(host, "1\n");
  EndInput(host);
  {
    const RawPeer peer = ConnectWhenListening(port);
    ASSERT_GE(peer.fd, 0);
  }
  const Ended ended = WaitForExit(host);
  EXPECT_EQ(Banner + HostPortQuestion + HostSawClient +
                "Could not tell client that we're a valid server.\n",
            ended.transcript);
  EXPECT_EQ(0, ended.exitCode);
  EXPECT_FALSE(IsListening(port));
}

// Starts a host whose user accepts the challenge of a client that greeted it: the rounds begin.
RawPeer StartGame(Child& host, std::uint16_t& port) {
  port = StartHostOnFreePort(host, "1\n");
  RawPeer client = ConnectWhenListening(port);
  SendRaw(client, "MVX 0.9");
  EXPECT_EQ("MVX 0.9Let's go!\0"s, ReadExactly(client, 17));
  return client;
}

// The host serves one client: a second one is never accepted while the first plays.
TEST(HostTest, AcceptsNoSecondClient) {
  Child host;
  std::uint16_t port = 0;
  RawPeer first = StartGame(host, port);
  const RawPeer second = ConnectWhenListening(port);
  SendRaw(second, "MVX 0.9");
  EXPECT_EQ("", ReadOnce(second, Millis(200)));
  EXPECT_TRUE(IsListening(port)) << "the listener stays open during the game";
  Type(host, "0\n");
  EndInput(host);
  EXPECT_EQ("Bye!", CloseAfterProgram(first).bytes);
  EXPECT_EQ(0, WaitForExit(host).exitCode);
  EXPECT_FALSE(IsListening(port));
}

// The host's user leaves while the client's pick for the round is already here, unread. The
// client still gets "Bye!" and an orderly end: a close over unread data would reset the
// connection instead, and a Windows client drops what it had not read yet when a reset comes.
TEST(HostTest, LeavesInOrderWithTheClientsPickUnread) {
  Child host;
  std::uint16_t port = 0;
  RawPeer client = StartGame(host, port);
  ASSERT_TRUE(WaitForOutput(host, ChoiceMenu));
  SendRaw(client, "C_LOVE");
  Type(host, "0\n");
  EndInput(host);
  const ReadToClose end = CloseAfterProgram(client);
  EXPECT_EQ("Bye!", end.bytes);
  EXPECT_TRUE(end.closed);
  EXPECT_FALSE(end.reset);
  const Ended ended = WaitForExit(host);
  EXPECT_EQ(Banner + HostPortQuestion + HostSawClient + HostDecision + ChoiceMenu + "Bye!\n",
            ended.transcript);
  EXPECT_EQ(0, ended.exitCode);
}

}  // namespace
