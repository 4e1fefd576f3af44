// A peer that vanishes without a FIN or RST, inside a network namespace of the test's own: once
// its loopback link goes down, packets stop and only the sockets' own probes and limits can end
// the waits. All waits for the peer run side by side, so the test costs one detection window.

#include <chrono>
#include <iostream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "connect/sockets.h"
#include "game/protocol.h"
#include "tests/support/own_network.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/texts.h"

namespace {

// What the manual promises a user whose peer's machine drops off the network.
constexpr std::chrono::seconds PromisedBound{60};

struct Wait {
  const char* name;
  Child& child;
  std::string lastLines;      // what the program says when the peer is gone
  Clock::time_point silence;  // since when the peer has not answered
  double seconds = -1;        // when the program noticed, counted from `silence`
};

}  // namespace

TEST(VanishedPeerTest, EveryWaitForThePeerEndsWithinAMinute) {
  OwnNetwork network;
  if (const std::string why = Enter(network); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(SetLoopbackUp(true));

  // A host waiting for the greeting of a client that connected and stays silent.
  Child greetingWait;
  const std::uint16_t greetingPort = StartHostOnFreePort(greetingWait);
  const RawPeer silentClient = ConnectWhenListening(greetingPort);
  ASSERT_TRUE(WaitForOutput(greetingWait, HostSawClient));

  // A client waiting for the decision of a host that greeted it.
  std::uint16_t decisionPort = 0;
  const RawPeer rawListener = ListenLoopback(decisionPort);
  Child decisionWait;
  StartClientOf(decisionWait, decisionPort);
  const RawPeer undecidedHost = AcceptWithin(rawListener);
  ASSERT_EQ(Greeting, ReadExactly(undecidedHost, Greeting.size()));
  SendRaw(undecidedHost, Greeting);
  ASSERT_TRUE(WaitForOutput(decisionWait, ClientWaitsForDecision));

  // A client that has picked and waits for the pick of a host that took it (acknowledged).
  std::uint16_t pickPort = 0;
  const RawPeer pickListener = ListenLoopback(pickPort);
  Child client;
  StartClientOf(client, pickPort);
  const RawPeer pickingHost = AcceptWithin(pickListener);
  ASSERT_EQ(Greeting, ReadExactly(pickingHost, Greeting.size()));
  SendRaw(pickingHost, Greeting);
  SendRaw(pickingHost, AcceptanceAnswer);
  ASSERT_TRUE(WaitForOutput(client, ChoiceMenu));
  Type(client, "2\n");
  ASSERT_EQ(DeathMessage, ReadExactly(pickingHost, DeathMessage.size()));

  // A host that picks once the link is down, so that its pick stays unacknowledged.
  Child host;
  const std::uint16_t gamePort = StartHostOnFreePort(host);
  const RawPeer pickingClient = ConnectWhenListening(gamePort);
  SendRaw(pickingClient, Greeting);
  ASSERT_EQ(Greeting, ReadExactly(pickingClient, Greeting.size()));
  ASSERT_TRUE(WaitForOutput(host, HostDecision));
  Type(host, "1\n");
  ASSERT_EQ(AcceptanceAnswer, ReadExactly(pickingClient, AcceptanceAnswer.size()));
  ASSERT_TRUE(WaitForOutput(host, ChoiceMenu));
  for (const Child* waiting : {&greetingWait, &decisionWait, &client}) {
    ASSERT_TRUE(WaitUntilReceiving(*waiting));
  }
  ASSERT_TRUE(WaitUntilReadingInput(host));

  ASSERT_TRUE(SetLoopbackUp(false));
  const Clock::time_point down = Clock::now();
  Type(host, "1\n");
  ASSERT_TRUE(WaitForOutput(host, "Waiting for enemy to choose..."));
  const Clock::time_point picked = Clock::now();

  const std::string noPick = "Did not receive enemy's choice! He probably left.\nBye!\n";
  Wait waits[] = {
      {"host waiting for the greeting", greetingWait,
       "Could not tell client that we're a valid server.\n", down},
      {"client waiting for the decision", decisionWait, "Got no info. Stopping.\n", down},
      {"client waiting for a pick", client, noPick, down},
      {"host waiting for a pick, its own unacknowledged", host, noPick, picked},
  };
  const Clock::time_point deadline = down + std::chrono::seconds(100);
  for (bool waiting = true; waiting && Clock::now() < deadline;) {
    waiting = false;
    for (Wait& wait : waits) {
      if (wait.seconds < 0 && WaitForOutput(wait.child, wait.lastLines, Millis(50))) {
        wait.seconds = std::chrono::duration<double>(Clock::now() - wait.silence).count();
      }
      waiting = waiting || wait.seconds < 0;
    }
  }
  for (Wait& wait : waits) {
    SCOPED_TRACE(wait.name);
    std::cout << "noticed: " << wait.name << " after " << wait.seconds << " s\n";
    const Ended end = WaitForExit(wait.child);
    EXPECT_GE(wait.seconds, std::chrono::duration<double>(KeepAliveIdle).count());
    EXPECT_LE(wait.seconds, std::chrono::duration<double>(PromisedBound).count());
    EXPECT_EQ(0, end.exitCode);
    EXPECT_EQ("", end.errorText);
    const std::size_t tail =
        end.transcript.size() - std::min(end.transcript.size(), wait.lastLines.size());
    EXPECT_EQ(wait.lastLines, end.transcript.substr(tail)) << end.transcript;
  }
}
