// A client whose stream has ended has left, in every state and however its end arrived (a
// half-close, a close, the end in the same segment as its last bytes): both servers answer or
// relay what it sent last, tell its partner goodbye and end the game as a close at once, never
// pair it, and never leave it to --idle. Also what comes at the stream's start: a PROXY header
// with the greeting behind it in one write, at any length, and a second stop in the pause after
// pairing; and what the metrics count once such games are over. Raw clients over loopback, the
// programs as real processes.

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "game/protocol.h"
#include "tests/posix/balancer_clients.h"
#include "tests/posix/bot_clients.h"
#include "tests/posix/relay_clients.h"
#include "tests/posix/socket_queues.h"
#include "tests/support/bot.h"
#include "tests/support/freeze.h"
#include "tests/support/log_lines.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/server.h"
#include "tests/support/texts.h"

namespace {

const std::string OurGreeting = "MVX 0.9";
// Every end the tests wait for comes within this, far below the --idle they give.
constexpr Millis EndWait{20000};
const Arguments LongIdle = {"--idle", "600"};
// Tries of a test that needs the server held still within a pause of 200 ms: on a busy machine
// the pause may be over before it stands still.
constexpr int Attempts = 3;

// Sends `bytes` and ends the sending side so that the end leaves in their segment: corked, the
// bytes wait, and the system adds the FIN to the segment still waiting.
void SendWithEnd(const RawPeer& peer, std::string_view bytes) {
  const int on = 1;
  ::setsockopt(peer.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  SendRaw(peer, bytes);
  HalfClose(peer);
}

// Both seats of a relayed game: the first greeter (127.0.0.2) and the second (127.0.0.3).
struct Seat {
  const char* name;
  bool first;
};
const Seat Seats[] = {{"first", true}, {"second", false}};

// Two players greet on `port`, and the server is held still at once. False (the server going on)
// when an acceptance had already left: the pause after pairing was over.
bool PairAndFreeze(const Child& server, std::uint16_t port, RawPeer& first, RawPeer& second) {
  first = GreetedClient(port, "127.0.0.2");
  second = GreetedClient(port, "127.0.0.3");
  if (Freeze(server) && ReadOnce(first, Millis(0)).empty() && ReadOnce(second, Millis(0)).empty()) {
    return true;
  }
  Resume(server);
  return false;
}

// One try of a half-close by `seat` in the pause after pairing; false when it came too late.
bool HalfCloseInThePause(const Seat& seat) {
  Child server;
  const std::uint16_t port = StartServerRoom(server, LongIdle);
  if (port == 0) {
    ADD_FAILURE() << server.transcript;
    return true;  // no point in trying again
  }
  RawPeer first;
  RawPeer second;
  if (!PairAndFreeze(server, port, first, second)) {
    return false;
  }
  RawPeer& leaver = seat.first ? first : second;
  RawPeer& partner = seat.first ? second : first;
  HalfClose(leaver);
  Resume(server);

  const ReadToClose told = CloseAfterProgram(partner, EndWait);
  EXPECT_EQ(Acceptance + "Bye!", told.bytes);
  EXPECT_TRUE(told.closed) << "the partner was left to wait";
  // The leaver shut only its sending side: its acceptance may still reach it before the close.
  const ReadToClose left = ReadUntilClosed(leaver, EndWait);
  EXPECT_TRUE(left.closed) << "the leaver's connection was kept";
  EXPECT_FALSE(left.reset);
  EXPECT_TRUE(left.bytes.empty() || left.bytes == Acceptance) << left.bytes;
  const Ended log = StopServer(server);
  EXPECT_TRUE(
      HasLine(log.transcript, RelayedGameLine(1, port, "127.0.0.2", "127.0.0.3", 0, "0:0",
                                              std::string(seat.name) + " closed the connection")))
      << log.transcript;
  return true;
}

TEST(ServeStreamEndTest, AHalfCloseInThePauseAfterPairingEndsTheGameAtOnce) {
  for (const Seat& seat : Seats) {
    SCOPED_TRACE(seat.name);
    bool tried = false;
    for (int attempt = 0; attempt < Attempts && !tried; ++attempt) {
      tried = HalfCloseInThePause(seat);
    }
    EXPECT_TRUE(tried) << "the pause ended each time before the server stood still";
  }
}

// The partner has picked; the leaver's pick comes with its end. The round is relayed both ways,
// then the partner is told goodbye, and the game ends as the leaver's close.
TEST(ServeStreamEndTest, TheServerRelaysALastPickThatCameWithTheEnd) {
  const struct {
    Seat leaving;
    const char* score;  // the leaver's LOVE against the partner's DEATH, the first greeter's first
  } rows[] = {{Seats[0], "0:1"}, {Seats[1], "1:0"}};
  for (const auto& [seat, score] : rows) {
    SCOPED_TRACE(seat.name);
    Child server;
    const std::uint16_t port = StartServerRoom(server, LongIdle);
    ASSERT_NE(0, port) << server.transcript;
    RawPeer first = GreetedClient(port, "127.0.0.2");
    RawPeer second = GreetedClient(port, "127.0.0.3");
    ExpectAccepted(first);
    ExpectAccepted(second);
    RawPeer& leaver = seat.first ? first : second;
    RawPeer& partner = seat.first ? second : first;

    SendRaw(partner, "C_DEATH");
    // Taken by the server once none of it waits unread: only then is the leaver's pick the last.
    const std::uint16_t partnerPort = LocalPort(partner);
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::optional<TcpRow> side = ServerSide(port, partnerPort);
          return side && side->unread == 0;
        },
        Clock::now() + EndWait));
    SendWithEnd(leaver, "C_LOVE");

    const ReadToClose left = ReadUntilClosed(leaver, EndWait);
    EXPECT_EQ("C_DEATH", left.bytes);
    EXPECT_TRUE(left.closed) << "the leaver's connection was kept";
    EXPECT_FALSE(left.reset);
    const ReadToClose told = CloseAfterProgram(partner, EndWait);
    EXPECT_EQ("C_LOVEBye!", told.bytes);
    EXPECT_TRUE(told.closed);
    const Ended log = StopServer(server);
    EXPECT_TRUE(
        HasLine(log.transcript, RelayedGameLine(1, port, "127.0.0.2", "127.0.0.3", 1, score,
                                                std::string(seat.name) + " closed the connection")))
        << log.transcript;
  }
}

TEST(ServeStreamEndTest, TheBotHostAnswersALastPickThatCameWithTheEnd) {
  Child bot;
  const std::uint16_t port = StartBotHost(bot, LongIdle);
  ASSERT_NE(0, port) << bot.transcript;
  RawPeer client = PlayingClient(port);
  SendWithEnd(client, "C_LOVE");
  const ReadToClose end = ReadUntilClosed(client, EndWait);
  EXPECT_TRUE(end.bytes == "C_LOVE" || end.bytes == "C_DEATH" || end.bytes == "C_ZOMBIES")
      << "not the host's pick alone: " << end.bytes;
  EXPECT_TRUE(end.closed) << "the connection was kept";
  EXPECT_FALSE(end.reset);
  const Ended log = StopServer(bot);
  const std::string game = LineStartingWith(log.transcript, "game 1: 127.0.0.1 rounds 1 ");
  EXPECT_TRUE(EndsWith(game, " ended: connection closed\n")) << log.transcript;
}

// A player whose stream ends while it waits for a partner is gone: the next one waits alone and
// plays the one after it.
TEST(ServeStreamEndTest, AWaitingPlayerWhoseStreamEndedIsNeverPaired) {
  const struct {
    const char* name;
    void (*end)(const RawPeer& lone);
  } rows[] = {
      {"the end with the greeting", [](const RawPeer& lone) { SendWithEnd(lone, OurGreeting); }},
      {"a half-close after our greeting",
       [](const RawPeer& lone) {
         SendRaw(lone, OurGreeting);
         EXPECT_EQ(OurGreeting, ReadExactly(lone, OurGreeting.size()));
         HalfClose(lone);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Child server;
    const std::uint16_t port = StartServerRoom(server, LongIdle);
    ASSERT_NE(0, port) << server.transcript;
    RawPeer lone = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(lone.fd, 0);
    row.end(lone);
    // Our greeting may have gone before its end was seen; nothing more may follow.
    const ReadToClose left = CloseAfterProgram(lone, EndWait);
    EXPECT_TRUE(left.bytes.empty() || left.bytes == OurGreeting) << left.bytes;
    EXPECT_TRUE(left.closed) << "kept waiting in its room";
    EXPECT_FALSE(left.reset);

    // Gone from its room, as the log says, before the next one comes; the game's line below
    // shows the next was paired with the one after it.
    EXPECT_TRUE(WaitForOutput(server, "dropped 127.0.0.2: left room " + std::to_string(port) +
                                          " before a partner came\n"));
    RawPeer next = GreetedClient(port, "127.0.0.3");
    RawPeer partner = GreetedClient(port, "127.0.0.4");
    ExpectAccepted(next);
    ExpectAccepted(partner);
    SendRaw(partner, "Bye!");
    EXPECT_EQ("Bye!", CloseAfterProgram(next).bytes);
    EXPECT_TRUE(CloseAfterProgram(partner).closed);

    const Ended log = StopServer(server);
    EXPECT_TRUE(HasLine(log.transcript, "dropped 127.0.0.2: left room " + std::to_string(port) +
                                            " before a partner came"))
        << log.transcript;
    EXPECT_TRUE(HasLine(log.transcript, RelayedGameLine(1, port, "127.0.0.3", "127.0.0.4", 0, "0:0",
                                                        "second left")))
        << log.transcript;
  }
}

// The bot host may drop such a client or begin its game and end it at once as a close; either
// way the connection ends at once, in order, and the log says which.
TEST(ServeStreamEndTest, TheBotHostLetsAGreetingThatCameWithTheEndGoAtOnce) {
  Child bot;
  const std::uint16_t port = StartBotHost(bot, LongIdle);
  ASSERT_NE(0, port) << bot.transcript;
  RawPeer client = ConnectFrom("127.0.0.1", port);
  ASSERT_GE(client.fd, 0);
  SendWithEnd(client, OurGreeting);
  const ReadToClose end = ReadUntilClosed(client, EndWait);
  EXPECT_TRUE(end.closed) << "the connection was kept";
  EXPECT_FALSE(end.reset);
  const Ended log = StopServer(bot);
  if (end.bytes == BotGreetingAndAcceptance) {
    EXPECT_TRUE(
        HasLine(log.transcript, "game 1: 127.0.0.1 rounds 0 bot 0 peer 0 ended: connection closed"))
        << log.transcript;
  } else {
    EXPECT_TRUE(end.bytes.empty() || end.bytes == OurGreeting) << end.bytes;
    EXPECT_TRUE(HasLineStartingWith(log.transcript, "dropped 127.0.0.1: ")) << log.transcript;
    EXPECT_FALSE(HasLineStartingWith(log.transcript, "game 1:")) << log.transcript;
  }
}

// A balancer's header with fields of its own may be longer than one receive; the greeting behind
// it, in the same write, may lie wholly in a later receive or straddle two, whatever the header's
// length: the player sent it whole.
TEST(ServeStreamEndTest, AProxyHeaderOfAnyLengthWithTheGreetingInOneWriteIsAnswered) {
  const struct {
    const char* name;
    bool relay;          // marrowvex-server, else marrowvex-bot's host
    std::size_t length;  // of the header
  } rows[] = {
      {"bot host, greeting in the third receive", false, 300},
      {"bot host, greeting across the second receive's end", false, 2 * ReceiveLimit - 3},
      {"bot host, greeting across the first receive's end", false, ReceiveLimit - 3},
      {"server, greeting in the third receive", true, 300},
      {"server, greeting across the second receive's end", true, 2 * ReceiveLimit - 3},
      {"server, greeting across the first receive's end", true, ReceiveLimit - 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Arguments options = {"--proxy-from", "127.0.0.1/32"};
    Child program;
    const std::uint16_t port =
        row.relay ? StartServerRoom(program, options) : StartBotHost(program, options);
    ASSERT_NE(0, port) << program.transcript;
    RawPeer player = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(player.fd, 0);
    SendRaw(player, ProxyBinaryOfLength(7, port, row.length) + OurGreeting);
    const std::string first = row.relay ? OurGreeting : BotGreetingAndAcceptance;
    const std::string answer = ReadExactly(player, first.size());
    if (answer != first) {
      ADD_FAILURE() << "answered " << testing::PrintToString(answer) << "\n"
                    << StopServer(program).transcript;
      continue;
    }
    std::string line;
    if (row.relay) {
      RawPeer partner = GreetedClient(port, "127.0.0.2");
      ExpectAccepted(player);
      ExpectAccepted(partner);
      SendRaw(partner, "Bye!");
      EXPECT_EQ("Bye!", CloseAfterProgram(player).bytes);
      EXPECT_TRUE(CloseAfterProgram(partner).closed);
      line = RelayedGameLine(1, port, "198.51.100.7", "127.0.0.2", 0, "0:0", "second left");
    } else {
      SendRaw(player, "Bye!");
      EXPECT_TRUE(CloseAfterProgram(player).closed);
      line = "game 1: 198.51.100.7 rounds 0 bot 0 peer 0 ended: peer left";
    }
    const Ended log = StopServer(program);
    EXPECT_TRUE(HasLine(log.transcript, line)) << log.transcript;
  }
}

// One try of two stops in the pause after pairing: the first is taken (the room's listener
// closes), the second comes while the acceptances still wait. False when they had left by then.
bool SecondStopInThePause() {
  Child server;
  const std::uint16_t port = StartServerRoom(server, LongIdle);
  if (port == 0) {
    ADD_FAILURE() << server.transcript;
    return true;
  }
  RawPeer players[2];
  if (!PairAndFreeze(server, port, players[0], players[1])) {
    return false;
  }
  ::kill(server.pid, SIGTERM);
  Resume(server);
  EXPECT_TRUE(WaitForListening(port, false, EndWait)) << "the first stop was not taken";
  // Held still again: nothing of the acceptances may leave while the test looks.
  if (!Freeze(server) || !ReadOnce(players[0], Millis(0)).empty() ||
      !ReadOnce(players[1], Millis(0)).empty()) {
    Resume(server);
    return false;
  }
  ::kill(server.pid, SIGTERM);
  Resume(server);

  for (RawPeer& player : players) {
    const ReadToClose told = CloseAfterProgram(player, EndWait);
    EXPECT_TRUE(told.bytes == "Bye!" || told.bytes == Acceptance + "Bye!") << told.bytes;
    EXPECT_TRUE(told.closed);
  }
  const Ended log = WaitForExit(server);
  EXPECT_EQ(0, log.exitCode);
  EXPECT_EQ("", log.errorText);
  EXPECT_TRUE(HasLine(log.transcript, RelayedGameLine(1, port, "127.0.0.2", "127.0.0.3", 0, "0:0",
                                                      "server stopped")))
      << log.transcript;
  return true;
}

TEST(ServeStreamEndTest, ASecondStopInThePauseAfterPairingTellsBothPlayersGoodbye) {
  bool tried = false;
  for (int attempt = 0; attempt < Attempts && !tried; ++attempt) {
    tried = SecondStopInThePause();
  }
  if (!tried) {
    // A machine this busy never let the program be held within its 200 ms pause; the engine's
    // own test (EngineTest) makes the same second stop in the pause without a clock.
    GTEST_SKIP() << "the pause ended each time before the second stop could come";
  }
}

// What each program's game ended by a stream end, a refusal with the end behind the greeting
// and a balancer's health check leave in the metrics.
TEST(ServeStreamEndTest, TheMetricsCountGamesEndedByAStreamEndRefusalsAndHealthChecks) {
  for (const bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "marrowvex-server" : "marrowvex-bot host");
    const Arguments options = {"--idle",       "600",          "--metrics",         "127.0.0.1:0",
                               "--proxy-from", "127.0.0.1/32", "--max-per-address", "1"};
    Child program;
    const std::uint16_t port =
        relay ? StartServerRoom(program, options) : StartBotHost(program, options);
    ASSERT_NE(0, port) << program.transcript;
    const std::uint16_t metricsPort = MetricsPort(program);
    ASSERT_NE(0, metricsPort) << program.transcript;

    RawPeer check = ConnectFrom("127.0.0.1", port);
    SendWithEnd(check, ProxyHealthCheck);
    const ReadToClose checked = CloseAfterProgram(check, EndWait);
    EXPECT_EQ("", checked.bytes);
    EXPECT_TRUE(checked.closed);

    RawPeer player = relay ? GreetedClient(port, "127.0.0.2") : PlayingClient(port, "127.0.0.2");
    RawPeer partner;
    if (relay) {
      partner = GreetedClient(port, "127.0.0.3");
      ExpectAccepted(player);
      ExpectAccepted(partner);
    }
    // The same address again, at its limit, gone with its greeting: it is refused all the same.
    RawPeer beyond = ConnectFrom("127.0.0.2", port);
    SendWithEnd(beyond, OurGreeting);
    const ReadToClose refused = CloseAfterProgram(beyond, EndWait);
    EXPECT_EQ(OurGreeting + Refusal, refused.bytes);
    EXPECT_TRUE(refused.closed);

    SendWithEnd(player, "C_LOVE");
    if (relay) {
      EXPECT_EQ("Bye!", CloseAfterProgram(partner, EndWait).bytes);
    }
    EXPECT_TRUE(CloseAfterProgram(player, EndWait).closed);
    // The game's line and the refusal's are logged as their last connections close, with the
    // counts.
    const std::string gameLine = relay ? RelayedGameLine(1, port, "127.0.0.2", "127.0.0.3", 0,
                                                         "0:0", "first closed the connection")
                                       : "game 1: 127.0.0.2 rounds 1 ";
    ASSERT_TRUE(WaitForOutput(program, gameLine, EndWait)) << program.transcript;
    ASSERT_TRUE(WaitForOutput(program, "refused 127.0.0.2: ", EndWait)) << program.transcript;

    const std::string kind = relay ? "pair" : "bot";
    const std::string metrics = Scrape(metricsPort);
    for (const std::string& line : {
             "marrowvex_games_begun_total{kind=\"" + kind + "\"} 1\n",
             "marrowvex_games_in_progress{kind=\"" + kind + "\"} 0\n",
             std::string("marrowvex_game_endings_total{ending=\"connection_closed\"} 1\n"),
             std::string("marrowvex_refusals_total{reason=\"address_limit\"} 1\n"),
             std::string("marrowvex_health_checks_total 1\n"),
             std::string("marrowvex_drops_total{reason=\"peer_closed\"} 0\n"),
         }) {
      EXPECT_NE(std::string::npos, metrics.find(line)) << line << metrics;
    }
    StopServer(program);
  }
}

}  // namespace
