// Players whose machines vanish from the servers' games without a FIN or RST: only the accepted
// sockets' own probes and limits can tell. The vanished players sit in a namespace of their own
// behind a link whose far end goes down; their partners stay on loopback and hear what the server
// does about it. All waits run side by side, so the test costs one detection window.

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "connect/sockets.h"
#include "tests/posix/bot_clients.h"
#include "tests/support/bot.h"
#include "tests/support/log_lines.h"
#include "tests/support/own_network.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/server.h"

namespace {

// What the manuals promise a player whose partner's machine drops off the network.
constexpr std::chrono::seconds PromisedBound{60};
// How long the test waits at most; beyond the bound, so that a late notice is measured too.
constexpr std::chrono::seconds GiveUp{80};

const std::string OurGreeting = "MVX 0.9";
const std::string Acceptance = std::string("Let's go!\0", 10);

RawPeer AcceptedFromFar(const FarNetwork& far, std::uint16_t port, const std::string& answer) {
  RawPeer peer = ConnectFromFar(far, port);
  EXPECT_GE(peer.fd, 0);
  SendRaw(peer, OurGreeting);
  EXPECT_EQ(answer, ReadExactly(peer, answer.size()));
  return peer;
}

RawPeer AcceptedFromLoopback(std::uint16_t port, const char* from) {
  RawPeer peer = ConnectFrom(from, port);
  EXPECT_GE(peer.fd, 0) << from;
  SendRaw(peer, OurGreeting);
  EXPECT_EQ(OurGreeting + Acceptance, ReadExactly(peer, OurGreeting.size() + Acceptance.size()));
  return peer;
}

// True once the other side's system has acknowledged everything `peer` sent.
bool Acknowledged(const RawPeer& peer) {
  int pending = -1;
  return ::ioctl(peer.fd, TIOCOUTQ, &pending) == 0 && pending == 0;
}

struct Notice {
  const char* name;
  bool (*noticed)(const Notice& notice);
  RawPeer* partner;     // hears "Bye!" when the server noticed; or none
  Child* program;       // logs `line` when it noticed; or none
  std::string line;     // the start of the log line
  std::string bytes;    // what the partner heard so far
  double seconds = -1;  // when it was noticed, counted from the link's going down
};

bool PartnerToldBye(const Notice& notice) { return notice.bytes.find("Bye!") != std::string::npos; }

bool GameLogged(const Notice& notice) {
  return HasLineStartingWith(notice.program->transcript, notice.line);
}

}  // namespace

TEST(VanishedPlayerTest, TheServersNoticeAVanishedPlayerWithinAMinute) {
  OwnNetwork network;
  if (const std::string why = Enter(network); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(SetLoopbackUp(true));
  FarNetwork far;
  const std::string linkFailure = Join(far);
  if (!linkFailure.empty()) {
    GTEST_SKIP() << "could not link a second network namespace: " << linkFailure;
  }

  Child server;
  const std::uint16_t port = StartServerRoom(server, {});
  ASSERT_NE(0, port) << server.transcript;
  Child bot;
  const std::uint16_t botPort = StartBotHost(bot, {});
  ASSERT_NE(0, botPort) << bot.transcript;

  // Game 1: the vanished player has not picked; its partner has and waits for its pick.
  RawPeer silent = AcceptedFromFar(far, port, OurGreeting);
  RawPeer waiting = AcceptedFromLoopback(port, "127.0.0.3");
  ASSERT_EQ(Acceptance, ReadExactly(silent, Acceptance.size()));
  SendRaw(waiting, "C_LOVE");
  // Game 2: the vanished player's pick is in; the partner's answer will never reach it.
  RawPeer picked = AcceptedFromFar(far, port, OurGreeting);
  RawPeer answering = AcceptedFromLoopback(port, "127.0.0.4");
  ASSERT_EQ(Acceptance, ReadExactly(picked, Acceptance.size()));
  SendRaw(picked, "C_DEATH");
  // Game 3, on the bot's host: the vanished player is in the rounds and has not picked.
  RawPeer botPlayer = AcceptedFromFar(far, botPort, BotGreetingAndAcceptance);
  for (const RawPeer* sender : {&waiting, &picked}) {
    ASSERT_TRUE(WaitUntil([sender] { return Acknowledged(*sender); },
                          Clock::now() + std::chrono::seconds(10)));
  }

  ASSERT_TRUE(SetFarLinkUp(far, false));
  const Clock::time_point down = Clock::now();
  SendRaw(answering, "C_LOVE");
  EXPECT_EQ("C_DEATH", ReadExactly(answering, 7)) << "the pick from before the link went down";
  SendRaw(answering, "C_ZOMBIES");

  Notice notices[] = {
      {"partner of a player that had not picked", PartnerToldBye, &waiting, nullptr, "", "", -1},
      {"partner of a player that its pick cannot reach", PartnerToldBye, &answering, nullptr, "",
       "", -1},
      {"bot host", GameLogged, nullptr, &bot,
       "game 1: " + std::string(FarAddress) + " rounds 0 bot 0 peer 0 ended: ", "", -1},
  };
  const Clock::time_point deadline = down + GiveUp;
  for (bool waitingStill = true; waitingStill && Clock::now() < deadline;) {
    waitingStill = false;
    for (Notice& notice : notices) {
      if (notice.seconds >= 0) {
        continue;
      }
      if (notice.partner != nullptr) {
        notice.bytes += ReadOnce(*notice.partner, Millis(50));
      } else {
        WaitForOutput(*notice.program, notice.line, Millis(50));
      }
      if (notice.noticed(notice)) {
        notice.seconds = std::chrono::duration<double>(Clock::now() - down).count();
      }
      waitingStill = waitingStill || notice.seconds < 0;
    }
  }
  for (Notice& notice : notices) {
    SCOPED_TRACE(notice.name);
    if (notice.seconds < 0) {
      ADD_FAILURE() << "not noticed within " << GiveUp.count() << " s";
      if (notice.partner != nullptr) {
        *notice.partner = RawPeer();  // the server would keep it waiting
      }
      continue;
    }
    std::cout << "noticed: " << notice.name << " after " << notice.seconds << " s\n";
    EXPECT_GE(notice.seconds, std::chrono::duration<double>(KeepAliveIdle).count());
    EXPECT_LE(notice.seconds, std::chrono::duration<double>(PromisedBound).count());
    if (notice.partner != nullptr) {
      EXPECT_EQ("Bye!", notice.bytes);
      EXPECT_TRUE(CloseAfterProgram(*notice.partner).closed);
    }
  }

  const Ended log = StopServer(server);
  EXPECT_EQ(0, log.exitCode);
  const std::string farAddress = FarAddress;
  EXPECT_TRUE(HasLine(log.transcript, "game 1 room " + std::to_string(port) + ": " + farAddress +
                                          " vs 127.0.0.3 rounds 0 score 0:0 ended: first lost its "
                                          "connection"))
      << log.transcript;
  EXPECT_TRUE(HasLine(log.transcript, "game 2 room " + std::to_string(port) + ": " + farAddress +
                                          " vs 127.0.0.4 rounds 1 score 1:0 ended: first lost its "
                                          "connection"))
      << log.transcript;
  ::kill(bot.pid, SIGTERM);
  const Ended host = WaitForExit(bot);
  EXPECT_TRUE(HasLine(host.transcript,
                      "game 1: " + farAddress + " rounds 0 bot 0 peer 0 ended: connection failed"))
      << host.transcript;
}
