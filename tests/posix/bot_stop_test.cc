// Stopping marrowvex-bot with SIGINT (Ctrl+C) or SIGTERM at each of its waits, as host and as
// client.

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "tests/posix/bot_clients.h"
#include "tests/support/bot.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"

namespace {

// Each row starts a fresh host, brings a client as far as the wait under test, sends the signal,
// then compares exit code, transcript and error output exactly. The joining test swaps the roles:
// the test listens and the bot connects. Where a client is involved, the signal waits for a
// visible sign of the bot's progress, so the stop lands in the intended wait.
TEST(BotStopTest, CtrlCEndsTheHostCleanlyAtEveryWait) {
  struct Row {
    const char* name;
    int signal;
    int greetAndPlay;  // -1: no client, 0: a client that stays silent, 1: one in the rounds
    std::string wantSent;
    std::string wantLines;
  };
  // The client never sends a pick, so no round completes, yet the game counts in both games and
  // stopped.
  const std::string stoppedGame =
      "game 1: 127.0.0.1 rounds 0 bot 0 peer 0 ended: stopped\n"
      "host ended: games 1, stopped 1, refused 0, dropped 0\n";
  const Row rows[] = {
      {"waiting for a client", SIGINT, -1, "",
       "host ended: games 0, stopped 0, refused 0, dropped 0\n"},
      {"waiting for a greeting", SIGINT, 0, "",
       "dropped 127.0.0.1: stopped\nhost ended: games 0, stopped 0, refused 0, dropped 1\n"},
      {"waiting for a pick", SIGINT, 1, BotGreetingAndAcceptance + "Bye!", stoppedGame},
      {"terminated while waiting for a pick", SIGTERM, 1, BotGreetingAndAcceptance + "Bye!",
       stoppedGame},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Child bot;
    const std::uint16_t port = StartBotHost(bot, {});
    ASSERT_NE(0, port);
    RawPeer peer;
    if (row.greetAndPlay >= 0) {
      // Counted before connecting, so that a rise can only come after this baseline.
      const std::size_t before = OpenFiles(bot);
      peer = ConnectWhenListening(port);
      ASSERT_GE(peer.fd, 0);
      // Stopped before it took the connection, the bot would rightly leave it unplayed.
      ASSERT_TRUE(WaitUntil([&] { return OpenFiles(bot) > before; }, Clock::now() + DefaultWait));
    }
    if (row.greetAndPlay == 1) {
      SendRaw(peer, "MVX 0.9");
      // 7 bytes of greeting plus 10 of acceptance, the closing zero byte included; having them all
      // means the handshake is over.
      ASSERT_EQ(17U, ReadExactly(peer, 17).size());
    }
    ::kill(bot.pid, row.signal);
    if (row.greetAndPlay == 1) {
      // Those 17 bytes are already consumed, so the constant is put back in front and "Bye!" must
      // be all that remains.
      EXPECT_EQ(row.wantSent, BotGreetingAndAcceptance + ReadUntilClosed(peer).bytes);
    }
    if (row.greetAndPlay >= 0) {
      EXPECT_TRUE(CloseAfterProgram(peer).closed);
    }
    const Ended ended = WaitForExit(bot, Millis(5000));
    EXPECT_EQ(0, ended.exitCode);
    EXPECT_EQ("listening on port " + std::to_string(port) + "\n" + row.wantLines, ended.transcript);
    EXPECT_EQ("", ended.errorText);
  }
}

TEST(BotStopTest, AStopEndsAJoinedGameWithByeToTheHost) {
  std::uint16_t port = 0;
  const RawPeer listener = ListenLoopback(port);
  Child bot;
  StartBot(bot, {"join", "127.0.0.1", std::to_string(port)});
  RawPeer host = AcceptWithin(listener);
  ASSERT_GE(host.fd, 0);
  EXPECT_EQ("MVX 0.9", ReadExactly(host, 7));
  SendRaw(host, "MVX 0.9");
  // The explicit length keeps the zero byte: 9 characters plus 1.
  SendRaw(host, std::string("Let's go!\0", 10));
  // Reading the pick first puts the bot in a round before the signal, and leaves only the farewell
  // for the later read.
  const std::string pick = ReadOnce(host);
  EXPECT_TRUE(pick == "C_LOVE" || pick == "C_DEATH" || pick == "C_ZOMBIES") << pick;
  ::kill(bot.pid, SIGINT);
  const ReadToClose rest = CloseAfterProgram(host);
  EXPECT_EQ("Bye!", rest.bytes);
  EXPECT_TRUE(rest.closed);
  const Ended ended = WaitForExit(bot, Millis(5000));
  EXPECT_EQ(0, ended.exitCode);
  // The pick went unanswered, hence 0 rounds; a joined game prints no host totals.
  EXPECT_EQ("game 1: 127.0.0.1 rounds 0 bot 0 peer 0 ended: stopped\n", ended.transcript);
}

}  // namespace
