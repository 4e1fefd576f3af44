// The bot's host with many clients at once, as real processes over loopback: games that go on
// side by side, the limits and the refusal marrowvex sees, the greeting and idle deadlines, and
// the end on SIGTERM with games in progress.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "tests/posix/bot_clients.h"
#include "tests/posix/socket_queues.h"
#include "tests/support/bot.h"
#include "tests/support/log_lines.h"
#include "tests/support/own_network.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/texts.h"

namespace {

const std::string Refused = std::string("MVX 0.9U mad bro?\0", 18);
const std::string SorryLine = "Sorry, the host doesn't want to play with you!\n";
const std::string EnemyLeft = "Your enemy left!\nBye!\n";

Ended PlayWholeGame(std::uint16_t port, const std::string& picks) {
  Child client;
  StartClientOf(client, port, picks);
  EndInput(client);
  return WaitForExit(client);
}

// True when a reset reached `peer`, even one that came after the host's orderly end: reads
// report that end and stay silent about the reset.
bool WasReset(const RawPeer& peer) {
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error == ECONNRESET || error == EPIPE;
}

TEST(BotServerTest, AClientStalledMidGameDelaysNoOtherGame) {
  Child bot;
  const std::uint16_t port = StartBotHost(bot, {"--games", "2", "--verbose"});
  ASSERT_NE(0, port);
  Child stalled;
  StartClientOf(stalled, port, "1\n");
  ASSERT_TRUE(WaitForOutput(bot, "game 1 round 1:"));
  ASSERT_TRUE(WaitUntilReadingInput(stalled));

  const Ended finished = PlayWholeGame(port, "2\n3\n1\n0\n");
  EXPECT_EQ(0, finished.exitCode);
  EXPECT_NE(std::string::npos, finished.transcript.find("You chose ZOMBIES!"))
      << finished.transcript;
  EXPECT_TRUE(EndsWith(finished.transcript, "Your choice: Bye!\n")) << finished.transcript;
  ASSERT_TRUE(WaitForOutput(bot, "game 2: 127.0.0.1 rounds 3 "));
  EXPECT_EQ(std::string::npos, bot.transcript.find("game 1:")) << "the stalled game goes on";

  // The stalled client takes up its game where it stopped.
  Type(stalled, "3\n0\n");
  EndInput(stalled);
  const Ended resumed = WaitForExit(stalled);
  EXPECT_EQ(0, resumed.exitCode);
  EXPECT_NE(std::string::npos, resumed.transcript.find("You chose ZOMBIES!")) << resumed.transcript;
  const Ended host = WaitForExit(bot);
  EXPECT_EQ(0, host.exitCode);
  EXPECT_TRUE(HasLineStartingWith(host.transcript, "game 1: 127.0.0.1 rounds 2 "))
      << host.transcript;
  EXPECT_TRUE(HasLine(host.transcript, "host ended: games 2, stopped 0, refused 0, dropped 0"));
}

TEST(BotServerTest, ClientsBeyondTheLimitsAreRefusedAsMarrowvexRefuses) {
  struct Row {
    const char* name;
    Arguments limits;
    std::string refusal;       // the bot's line for a refused marrowvex
    std::string otherAddress;  // what a client from 127.0.0.2 receives meanwhile
  };
  const Row rows[] = {
      {"--max-games",
       {"--max-games", "1"},
       "refused 127.0.0.1: games in progress at the limit of 1, ended: told so",
       Refused},
      {"--max-per-address",
       {"--max-per-address", "1"},
       "refused 127.0.0.1: games from that address at the limit of 1, ended: told so",
       BotGreetingAndAcceptance},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Child bot;
    const std::uint16_t port = StartBotHost(bot, row.limits);
    ASSERT_NE(0, port);
    RawPeer first = PlayingClient(port);

    const Ended refused = PlayWholeGame(port, "1\n0\n");
    EXPECT_NE(std::string::npos, refused.transcript.find(SorryLine)) << refused.transcript;
    RawPeer other = ConnectFrom("127.0.0.2", port);
    SendRaw(other, "MVX 0.9");
    EXPECT_EQ(row.otherAddress, ReadExactly(other, row.otherAddress.size()));
    other = RawPeer();

    // Once the first game ends, its slot is free again.
    SendRaw(first, "Bye!");
    EXPECT_TRUE(CloseAfterProgram(first).closed);
    ASSERT_TRUE(WaitForOutput(bot, "game 1: 127.0.0.1 rounds 0 bot 0 peer 0 ended: peer left\n"));
    const Ended played = PlayWholeGame(port, "1\n0\n");
    EXPECT_NE(std::string::npos, played.transcript.find("Enemy's points: ")) << played.transcript;
    EXPECT_EQ(std::string::npos, played.transcript.find(SorryLine));

    ::kill(bot.pid, SIGTERM);
    const Ended host = WaitForExit(bot);
    EXPECT_EQ(0, host.exitCode);
    EXPECT_TRUE(HasLine(host.transcript, row.refusal)) << host.transcript;
  }
}

// While the program's main thread sleeps in its wait for events (epoll), the number of times it
// has gone to sleep of its own accord; empty while it runs or is ready to. The same number on
// both sides of a look at its sockets means it slept throughout, with no turn in between.
std::optional<long> SleepsWaitingForEvents(const Child& program) {
  const std::string process = "/proc/" + std::to_string(program.pid);
  std::ifstream stat(process + "/stat");
  const std::string stated((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
  const std::size_t state = stated.rfind(") ");
  if (state == std::string::npos || stated.compare(state + 2, 1, "S") != 0) {
    return std::nullopt;  // running, ready to, or held still by a signal
  }
  std::ifstream call(process + "/syscall");
  std::string number;
  call >> number;
  if (number != std::to_string(SYS_epoll_wait) && number != std::to_string(SYS_epoll_pwait)) {
    return std::nullopt;
  }
  const std::string field = "voluntary_ctxt_switches:";
  std::ifstream status(process + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) {
      return std::stol(line.substr(field.size()));
    }
  }
  return std::nullopt;
}

// A client that picks on and on but reads no answer: the host's answers fill every buffer until
// its writes wait for room, and it takes no more picks meanwhile. Once the client reads, every
// pick has its answer, in turn, and the game ends well.
TEST(BotServerTest, AClientThatReadsLateGetsEveryAnswer) {
  OwnNetwork network;
  if (const std::string why = Enter(network); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(SetLoopbackUp(true));
  // Small send buffers in this namespace: the host's writes wait for room after a few hundred
  // answers rather than megabytes of them.
  std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 4096 4096\n";

  Child bot;
  const std::uint16_t port = StartBotHost(bot, {"--games", "1"});
  ASSERT_NE(0, port);
  RawPeer client = PlayingClient(port);
  ASSERT_GE(client.fd, 0);
  const int small = 4096;
  ::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::uint16_t clientPort = LocalPort(client);

  // Picks a few at a time, each few once the host has read those before, so that every receive
  // of the host's holds whole picks.
  constexpr std::size_t AtOnce = 16;
  std::string few;
  for (std::size_t i = 0; i < AtOnce; ++i) {
    few += "C_DEATH";
  }
  std::size_t picks = 0;
  std::optional<TcpRow> hostSide;
  // The host has stopped taking picks once it sleeps with some of them unread: nothing but room
  // for its answers can wake it then. A host that is only slow is awake or ready to run.
  bool stopped = false;
  const auto giveUp = Clock::now() + Millis(30000);
  while (!stopped && Clock::now() < giveUp) {
    SendRaw(client, few);
    picks += AtOnce;
    bool taken = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::optional<long> before = SleepsWaitingForEvents(bot);
          hostSide = ServerSide(port, clientPort);
          const std::optional<long> after = SleepsWaitingForEvents(bot);
          taken = hostSide && hostSide->unread == 0;
          stopped = hostSide && !taken && before && before == after;
          return !hostSide || taken || stopped;
        },
        giveUp))
        << "the host neither took nor left " << picks << " picks";
    ASSERT_TRUE(hostSide) << "the connection is gone after " << picks << " picks";
  }
  ASSERT_TRUE(stopped) << "the host never stopped taking picks";
  EXPECT_LT(0U, hostSide->sending) << "the host stopped with nothing of its own waiting";
  const std::optional<TcpRow> clientSide = ClientSide(port, clientPort);
  ASSERT_TRUE(clientSide);
  EXPECT_LT(0U, clientSide->unread) << "the host stopped with no answer waiting for the client";

  std::size_t answers = 0;
  std::string answered;
  while (answers < picks) {
    const std::string more = ReadOnce(client);
    ASSERT_FALSE(more.empty()) << "no more answers after " << answers << " of " << picks;
    answered += more;
    // Each answer is a pick: count the whole ones and keep a partial one for the next read.
    std::size_t at = 0;
    for (std::size_t size = 1; size > 0; at += size) {
      size = 0;
      for (const std::string_view pick : {"C_LOVE", "C_DEATH", "C_ZOMBIES"}) {
        if (answered.compare(at, pick.size(), pick) == 0) {
          size = pick.size();
          ++answers;
        }
      }
    }
    answered.erase(0, at);
  }
  EXPECT_EQ(picks, answers);
  EXPECT_EQ("", answered);
  SendRaw(client, "Bye!");
  CloseAfterProgram(client);
  const Ended host = WaitForExit(bot);
  EXPECT_EQ(0, host.exitCode);
  EXPECT_TRUE(HasLineStartingWith(host.transcript,
                                  "game 1: 127.0.0.1 rounds " + std::to_string(picks) + " "))
      << host.transcript;
}

TEST(BotServerTest, SilentClientsAreDroppedOnTimeWhileOthersPlay) {
  Child bot;
  const std::uint16_t port = StartBotHost(bot, {"--idle", "1"});
  ASSERT_NE(0, port);
  const auto connected = Clock::now();
  RawPeer silent = ConnectWhenListening(port);
  ASSERT_GE(silent.fd, 0);

  // Idle: one pick, then nothing. "Bye!" follows the answer once a second has passed.
  RawPeer idle = PlayingClient(port);
  const auto picked = Clock::now();
  SendRaw(idle, "C_LOVE");
  const ReadToClose idleEnd = ReadUntilClosed(idle);
  const auto idleWaited = Clock::now() - picked;
  EXPECT_TRUE(idleEnd.closed);
  ASSERT_GE(idleEnd.bytes.size(), 4U);
  EXPECT_EQ("Bye!", idleEnd.bytes.substr(idleEnd.bytes.size() - 4)) << idleEnd.bytes;
  EXPECT_GE(idleWaited, Millis(1000)) << "told to leave before its second was up";

  // Meanwhile a whole game goes on at its own pace.
  const Ended played = PlayWholeGame(port, "1\n2\n0\n");
  EXPECT_NE(std::string::npos, played.transcript.find("Enemy's points: ")) << played.transcript;
  EXPECT_LT(Clock::now() - connected, Millis(9000)) << "the silent client held the host up";

  const ReadToClose silentEnd = ReadUntilClosed(silent, Millis(20000));
  const auto silentWaited = Clock::now() - connected;
  EXPECT_TRUE(silentEnd.closed);
  EXPECT_EQ("", silentEnd.bytes);
  EXPECT_GE(silentWaited, Millis(9900)) << "dropped before its ten seconds were up";

  ::kill(bot.pid, SIGTERM);
  const Ended host = WaitForExit(bot);
  EXPECT_TRUE(HasLine(host.transcript, "dropped 127.0.0.1: no greeting")) << host.transcript;
  EXPECT_TRUE(HasLineStartingWith(host.transcript, "game 1: 127.0.0.1 rounds 1 "));
  EXPECT_NE(std::string::npos, host.transcript.find(" ended: idle too long\n"));
  EXPECT_TRUE(HasLineStartingWith(host.transcript, "game 2: 127.0.0.1 rounds 2 "));
}

TEST(BotServerTest, SigtermTellsEveryGameInProgressThatTheEnemyLeft) {
  Child bot;
  const std::uint16_t port = StartBotHost(bot, {});
  ASSERT_NE(0, port);
  Child clients[2];
  for (Child& client : clients) {
    StartClientOf(client, port, "2\n");
    ASSERT_TRUE(WaitForOutput(client, "Enemy's points: "));
    ASSERT_TRUE(WaitUntilReadingInput(client));
  }
  RawPeer crossing = PlayingClient(port);
  RawPeer greeting = ConnectWhenListening(port);
  ASSERT_GE(greeting.fd, 0);
  ASSERT_TRUE(WaitForOutput(bot, "\n"));  // nothing but the first line so far

  ::kill(bot.pid, SIGTERM);
  EXPECT_TRUE(CloseAfterProgram(greeting).closed);
  // A pick that crosses the host's "Bye!" ends the game in order, without a reset: a Windows
  // client drops what it had not read yet when a reset comes.
  EXPECT_EQ("Bye!", ReadExactly(crossing, 4));
  SendRaw(crossing, "C_LOVE");
  EXPECT_TRUE(ReadUntilClosed(crossing).closed);
  EXPECT_FALSE(WasReset(crossing));
  crossing = RawPeer();
  // marrowvex reads the host's "Bye!" once it has sent its next pick.
  for (Child& client : clients) {
    Type(client, "1\n");
    const Ended ended = WaitForExit(client);
    EXPECT_EQ(0, ended.exitCode);
    EXPECT_TRUE(
        EndsWith(ended.transcript, "You chose LOVE!\nWaiting for enemy to choose...\n" + EnemyLeft))
        << ended.transcript;
  }
  const Ended host = WaitForExit(bot, Millis(10000));
  EXPECT_EQ(0, host.exitCode);
  EXPECT_EQ("", host.errorText);
  EXPECT_TRUE(HasLine(host.transcript, "host ended: games 3, stopped 3, refused 0, dropped 1"))
      << host.transcript;
}

}  // namespace
