// The built program as client, against a scripted host socket.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/texts.h"

namespace {

using namespace std::string_literals;

struct ClientRun {
  std::uint16_t port;
  Ended client;
  std::string peerGot;  // everything the host socket received until the client closed
  bool closed;
};

// Starts a client that types `typed` after the address and port; the scripted host receives its
// greeting, then sends each of `hostSends` (an empty one means: close now), the second only once
// the client waits for the decision.
ClientRun RunClientAgainst(const std::vector<std::string>& hostSends, const std::string& typed) {
  std::uint16_t port = 0;
  const RawPeer listener = ListenLoopback(port);
  Child client;
  StartClientOf(client, port, typed);
  EndInput(client);
  RawPeer peer = AcceptWithin(listener);
  EXPECT_GE(peer.fd, 0);
  std::string peerGot = ReadExactly(peer, 7);
  for (std::size_t i = 0; i < hostSends.size(); ++i) {
    const std::string& bytes = hostSends[i];
    if (i == 1) {  // as a real host's user would, decide only once the client checked the greeting
      WaitForOutput(client, ClientWaitsForDecision);
    }
    if (bytes.empty()) {
      peer = RawPeer();
      return {port, WaitForExit(client), peerGot, true};
    }
    SendRaw(peer, bytes);
  }
  const ReadToClose rest = CloseAfterProgram(peer);
  return {port, WaitForExit(client), peerGot + rest.bytes, rest.closed};
}

TEST(ClientTest, FollowsTheHostsGreetingAndAnswer) {
  const std::string checking = ClientWaits;
  const std::string deciding = ClientWaits + ClientWaitsForDecision;
  struct Row {
    const char* name;
    std::vector<std::string> hostSends;
    std::string typed;
    std::string shownAfterConnect;
    std::string peerGot;
  };
  const Row rows[] = {
      {"refused",
       {"MVX 0.9", "U mad bro?\0"s},
       "",
       deciding + "Sorry, the host doesn't want to play with you!\n",
       "MVX 0.9"},
      {"acceptance without its zero byte",
       {"MVX 0.9", "Let's go!"},
       "",
       deciding + "Error: Unexpected message: Let's go\n",
       "MVX 0.9"},
      {"unexpected answer shown escaped",
       {"MVX 0.9", "\x1b]0;owned\x07!"},
       "",
       deciding + "Error: Unexpected message: \\x1b]0;owned\\x07\n",
       "MVX 0.9"},
      {"host closes while its user decides",
       {"MVX 0.9", ""},
       "",
       deciding + "Got no info. Stopping.\n",
       "MVX 0.9"},
      {"host closes before its greeting",
       {""},
       "",
       checking + "Got no info. Stopping.\n",
       "MVX 0.9"},
      {"foreign host",
       {"220 smtp ready\r\n"},
       "",
       checking + "This is not a Marrowvane server!\n",
       "MVX 0.9"},
      {"wrong version",
       {"MVX 1.0"},
       "",
       checking + "Server has the wrong Marrowvane version! (1.0 should be 0.9)\n",
       "MVX 0.9"},
      {"wrong version with escapes",
       {"MVX \x1b[31m9"},
       "",
       checking + "Server has the wrong Marrowvane version! (\\x1b[31m9 should be 0.9)\n",
       "MVX 0.9"},
      {"accepted, then the host leaves",
       {"MVX 0.9", "Let's go!\0"s, "Bye!"},
       "3\n",
       deciding + ChoiceMenu +
           "You chose ZOMBIES!\nWaiting for enemy to choose...\nYour enemy left!\nBye!\n",
       "MVX 0.9C_ZOMBIES"},
      {"acceptance and first pick in one segment",
       {"MVX 0.9Let's go!\0C_LOVE"s},
       "2\n0\n",
       deciding + ChoiceMenu +
           Round("DEATH", "Your DEATH makes your enemy's LOVE obsolete!", "Victory", 1, 0) +
           "Bye!\n",
       "MVX 0.9C_DEATHBye!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ClientRun run = RunClientAgainst(row.hostSends, row.typed);
    EXPECT_EQ(
        Banner + ClientQuestions + TryingToConnect("127.0.0.1", run.port) + row.shownAfterConnect,
        run.client.transcript);
    EXPECT_EQ(row.peerGot, run.peerGot);
    EXPECT_TRUE(run.closed);
    EXPECT_EQ(0, run.client.exitCode);
    EXPECT_EQ("", run.client.errorText);
  }
}

// The client's user leaves while the host's pick for the round is already here, unread: the host
// still gets "Bye!" and an orderly end, not a reset.
TEST(ClientTest, LeavesInOrderWithTheHostsPickUnread) {
  std::uint16_t port = 0;
  const RawPeer listener = ListenLoopback(port);
  Child client;
  StartClientOf(client, port);
  RawPeer host = AcceptWithin(listener);
  ASSERT_EQ("MVX 0.9", ReadExactly(host, 7));
  SendRaw(host, "MVX 0.9Let's go!\0"s);
  ASSERT_TRUE(WaitForOutput(client, ChoiceMenu));
  SendRaw(host, "C_LOVE");
  Type(client, "0\n");
  EndInput(client);
  const ReadToClose end = CloseAfterProgram(host);
  EXPECT_EQ("Bye!", end.bytes);
  EXPECT_TRUE(end.closed);
  EXPECT_FALSE(end.reset);
  const Ended ended = WaitForExit(client);
  EXPECT_EQ(Banner + ClientQuestions + TryingToConnect("127.0.0.1", port) + ClientWaits +
                ClientWaitsForDecision + ChoiceMenu + "Bye!\n",
            ended.transcript);
  EXPECT_EQ(0, ended.exitCode);
}

}  // namespace
