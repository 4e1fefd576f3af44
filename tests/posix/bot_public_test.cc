// The bot's host run in public, as its operator and hostile strangers would run it: a log nobody
// reads, a log reader or terminal that goes away, one address or a silent crowd holding
// connections, no descriptors left, port scans, a client that reads every receive as one
// message; and `join` stopped while a host that never reads holds up its send.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/posix/bot_clients.h"
#include "tests/support/bot.h"
#include "tests/support/log_lines.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"

namespace {

const std::string Refused = std::string("MVX 0.9U mad bro?\0", 18);

// Starts the bot host on a free port under `prlimit --nofile=files:files`; returns the port.
std::uint16_t StartBotHostWithFiles(Child& bot, int files, const Arguments& options) {
  Arguments words = {"--nofile=" + std::to_string(files) + ":" + std::to_string(files),
                     MARROWVEX_BOT_BINARY, "host", "0"};
  words.insert(words.end(), options.begin(), options.end());
  StartProgramAt(bot, "prlimit", words, false);  // prlimit runs the bot in its own process
  const std::string announced = "listening on port ";
  if (!WaitForOutput(bot, announced) || !WaitForOutput(bot, "\n")) {
    return 0;
  }
  return static_cast<std::uint16_t>(std::stoul(bot.transcript.substr(announced.size())));
}

// Processor time the process has used, in clock ticks (user and system).
long CpuTicks(const Child& child) {
  std::ifstream file("/proc/" + std::to_string(child.pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long user = 0;
  long system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) {
      user = std::stol(field);
    } else if (i == 15) {
      system = std::stol(field);
    }
  }
  return user + system;
}

// Plays `count` short games against the bot, many at a time: greet, take the answer, leave,
// read to the bot's close, close. Returns how many were played before `deadline`.
int PlayShortGames(std::uint16_t port, int count, int atOnce, Clock::time_point deadline) {
  struct Game {
    RawPeer peer;
    std::string received;
    bool left = false;
  };
  std::vector<Game> games(static_cast<std::size_t>(atOnce));
  int started = 0;
  int played = 0;
  const auto start = [&](Game& game) {
    game = Game{ConnectFrom("127.0.0.1", port), {}, false};
    SendRaw(game.peer, "MVX 0.9");
    ++started;
  };
  for (Game& game : games) {
    if (started < count) {
      start(game);
    }
  }
  while (played < count && Clock::now() < deadline) {
    std::vector<pollfd> entries;
    for (const Game& game : games) {
      entries.push_back({game.peer.fd, POLLIN, 0});
    }
    if (::poll(entries.data(), entries.size(), MillisLeft(deadline)) <= 0) {
      break;
    }
    for (std::size_t i = 0; i < games.size(); ++i) {
      Game& game = games[i];
      if (game.peer.fd < 0 || entries[i].revents == 0) {
        continue;
      }
      char buffer[128];
      const ssize_t got = ::recv(game.peer.fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        game.received.append(buffer, static_cast<std::size_t>(got));
      }
      if (!game.left && game.received == BotGreetingAndAcceptance) {
        SendRaw(game.peer, "Bye!");
        game.left = true;
      } else if (got <= 0) {
        played += game.left ? 1 : 0;
        game = Game{};
        if (started < count) {
          start(game);
        }
      }
    }
  }
  return played;
}

TEST(BotPublicTest, ALogNobodyReadsHoldsUpNoGame) {
  Child bot;
  const std::uint16_t port =
      StartBotHost(bot, {"--max-games", "1000", "--max-per-address", "1000"});
  ASSERT_NE(0, port);
  // From here on nobody reads the bot's output: its pipe fills after about a thousand lines.
  EXPECT_EQ(3000, PlayShortGames(port, 3000, 200, Clock::now() + Millis(40000)));
  RawPeer newcomer = ConnectFrom("127.0.0.1", port);
  SendRaw(newcomer, "MVX 0.9");
  EXPECT_EQ(BotGreetingAndAcceptance, ReadExactly(newcomer, 17, Millis(2000)));
  SendRaw(newcomer, "Bye!");
  EXPECT_TRUE(CloseAfterProgram(newcomer).closed);

  ::kill(bot.pid, SIGTERM);
  const Ended host = WaitForExit(bot);  // reads again
  EXPECT_EQ(0, host.exitCode);
  EXPECT_EQ(1U, CountOf(host.transcript, "\nlog: ")) << "the lines dropped are told once";
  const std::size_t summary = host.transcript.find(
      "host ended: games 3001, stopped 0, refused 0, dropped 0, log lines dropped ");
  EXPECT_NE(std::string::npos, summary) << host.transcript.substr(host.transcript.size() - 300);
}

TEST(BotPublicTest, ALogReaderThatLeavesOrAClosedTerminalEndsNoGame) {
  struct Row {
    const char* name;
    bool readerLeaves;  // `| head -1`: the output's reader closes after the first line
    int signal;
  };
  const Row rows[] = {{"log reader gone, then SIGTERM", true, SIGTERM},
                      {"terminal closed (SIGHUP)", false, SIGHUP}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Child bot;
    const std::uint16_t port = StartBotHost(bot, {});
    ASSERT_NE(0, port);
    RawPeer playing[2] = {PlayingClient(port), PlayingClient(port)};
    if (row.readerLeaves) {
      ::close(bot.output);
      bot.output = -1;
    }
    // A game that ends writes its line to the log.
    ASSERT_EQ(1, PlayShortGames(port, 1, 1, Clock::now() + DefaultWait));

    ::kill(bot.pid, row.signal);
    for (RawPeer& peer : playing) {
      EXPECT_EQ("Bye!", ReadExactly(peer, 4));
      EXPECT_TRUE(CloseAfterProgram(peer).closed);
    }
    const Ended host = WaitForExit(bot);
    EXPECT_EQ(0, host.exitCode);
    EXPECT_EQ("", host.errorText);
    if (!row.readerLeaves) {
      EXPECT_TRUE(HasLine(host.transcript, "host ended: games 3, stopped 2, refused 0, dropped 0"))
          << host.transcript;
    }
  }
}

TEST(BotPublicTest, ASecondStopEndsAtOnce) {
  Child bot;
  const std::uint16_t port = StartBotHost(bot, {});
  ASSERT_NE(0, port);
  // A client that is told goodbye and never closes would hold the first stop for five seconds.
  RawPeer stays = PlayingClient(port);
  ::kill(bot.pid, SIGTERM);
  EXPECT_EQ("Bye!", ReadExactly(stays, 4));
  ::kill(bot.pid, SIGINT);
  const Ended host = WaitForExit(bot, Millis(3000));
  EXPECT_EQ(0, host.exitCode);
  EXPECT_TRUE(HasLine(host.transcript, "host ended: games 1, stopped 1, refused 0, dropped 0"))
      << host.transcript;
}

TEST(BotPublicTest, OneAddressHoldingItsConnectionsLeavesRoomForOthers) {
  Child bot;
  // Room for 40 games, 64 refusals, the silent clients (half the files) and the bot's own files.
  const std::uint16_t port =
      StartBotHostWithFiles(bot, 400, {"--max-games", "40", "--max-per-address", "5"});
  ASSERT_NE(0, port);
  // Each greets and leaves at once, then holds its connection open.
  std::vector<RawPeer> held;
  for (int i = 0; i < 600; ++i) {
    held.push_back(ConnectFrom("127.0.0.2", port));
    SendRaw(held.back(), "MVX 0.9Bye!");
  }
  RawPeer newcomer = ConnectFrom("127.0.0.3", port);
  ASSERT_GE(newcomer.fd, 0);
  SendRaw(newcomer, "MVX 0.9");
  EXPECT_EQ(BotGreetingAndAcceptance, ReadExactly(newcomer, 17, Millis(2000)));
  held.clear();
  ::kill(bot.pid, SIGTERM);
  const Ended host = WaitForExit(bot);
  EXPECT_EQ(0, host.exitCode);
  EXPECT_EQ(std::string::npos, host.transcript.find("out of descriptors")) << host.transcript;
}

TEST(BotPublicTest, ASilentCrowdLeavesRoomForAClientThatGreets) {
  Child bot;
  const std::uint16_t port = StartBotHost(bot, {"--max-games", "100"});
  ASSERT_NE(0, port);
  std::vector<RawPeer> crowd;
  for (int address = 1; address <= 15; ++address) {
    const std::string from = "127.0.1." + std::to_string(address);
    for (int i = 0; i < 20; ++i) {
      crowd.push_back(ConnectFrom(from.c_str(), port));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return OpenFiles(bot) >= 150; }, Clock::now() + DefaultWait));
  RawPeer newcomer = ConnectFrom("127.0.2.1", port);
  SendRaw(newcomer, "MVX 0.9");
  EXPECT_EQ(BotGreetingAndAcceptance, ReadExactly(newcomer, 17, Millis(2000)));
  crowd.clear();
  ::kill(bot.pid, SIGTERM);
  EXPECT_EQ(0, WaitForExit(bot).exitCode);
}

TEST(BotPublicTest, OutOfDescriptorsAcceptingRestsInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks fail once the program has no descriptor left";
#endif
  // Descriptors the host inherits, so that what an idle host holds is more than it needs to start,
  // whatever the test itself was given.
  std::vector<int> inherited;
  for (int i = 0; i < 16; ++i) {
    inherited.push_back(::open("/dev/null", O_RDONLY));
  }
  // The lowest descriptor number an idle host leaves free: as its limit, no accept can succeed.
  int files = 0;
  {
    Child probe;
    ASSERT_NE(0, StartBotHost(probe, {}));
    const std::string open = "/proc/" + std::to_string(probe.pid) + "/fd/";
    while (std::filesystem::exists(open + std::to_string(files))) {
      ++files;
    }
  }
  Child bot;
  const std::uint16_t port = StartBotHostWithFiles(bot, files, {});
  for (const int fd : inherited) {
    ::close(fd);
  }
  ASSERT_NE(0, port) << bot.errorText;
  RawPeer waiting = ConnectFrom("127.0.0.1", port);  // accepted by the system, not by the bot
  ASSERT_GE(waiting.fd, 0);
  const long before = CpuTicks(bot);
  std::this_thread::sleep_for(Millis(2000));  // the span measured, not a wait for an event
  const long used = CpuTicks(bot) - before;
  EXPECT_LT(used, 40) << "ticks of processor time in 2 s";
  EXPECT_TRUE(WaitForOutput(bot, "out of descriptors", Millis(5000))) << bot.transcript;
  ::kill(bot.pid, SIGTERM);
  const Ended host = WaitForExit(bot);
  EXPECT_EQ(0, host.exitCode);
  EXPECT_EQ(1U, CountOf(host.transcript, "out of descriptors")) << host.transcript;
}

TEST(BotPublicTest, GamesCountsOnlyGamesThatBegan) {
  {
    SCOPED_TRACE("two port scans, then two games");
    Child bot;
    const std::uint16_t port = StartBotHost(bot, {"--games", "2"});
    ASSERT_NE(0, port);
    for (int i = 0; i < 2; ++i) {
      RawPeer probe = ConnectFrom("127.0.0.1", port);
      ASSERT_GE(probe.fd, 0);
    }
    EXPECT_EQ(2, PlayShortGames(port, 2, 1, Clock::now() + DefaultWait));
    const Ended host = WaitForExit(bot);
    EXPECT_EQ(0, host.exitCode);
    EXPECT_TRUE(HasLine(host.transcript, "host ended: games 2, stopped 0, refused 0, dropped 2"))
        << host.transcript;
  }
  {
    SCOPED_TRACE("a client that comes once the games have begun is told so");
    Child bot;
    const std::uint16_t port = StartBotHost(bot, {"--games", "1"});
    ASSERT_NE(0, port);
    RawPeer playing = PlayingClient(port);
    RawPeer late = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(late.fd, 0);
    SendRaw(late, "MVX 0.9");
    EXPECT_EQ(Refused, ReadExactly(late, Refused.size()));
    EXPECT_TRUE(CloseAfterProgram(late).closed);
    SendRaw(playing, "Bye!");
    EXPECT_TRUE(CloseAfterProgram(playing).closed);
    const Ended host = WaitForExit(bot);
    EXPECT_EQ(0, host.exitCode);
    EXPECT_TRUE(
        HasLine(host.transcript, "refused 127.0.0.1: all 1 games have begun, ended: told so"))
        << host.transcript;
    EXPECT_TRUE(HasLine(host.transcript, "host ended: games 1, stopped 0, refused 1, dropped 0"));
  }
}

TEST(BotPublicTest, SeventyClientsRefusedOneAfterAnotherAreEachTold) {
  Child bot;
  const std::uint16_t port = StartBotHost(bot, {"--max-games", "1"});
  ASSERT_NE(0, port);
  RawPeer playing = PlayingClient(port);
  // Ten at a time, each group gone before the next comes.
  for (int group = 0; group < 7; ++group) {
    SCOPED_TRACE("group " + std::to_string(group));
    RawPeer clients[10];
    for (RawPeer& client : clients) {
      client = ConnectFrom("127.0.0.1", port);
      SendRaw(client, "MVX 0.9");
    }
    for (RawPeer& client : clients) {
      EXPECT_EQ(Refused, ReadExactly(client, Refused.size()));
      EXPECT_TRUE(CloseAfterProgram(client).closed);
    }
  }
  SendRaw(playing, "Bye!");
  EXPECT_TRUE(CloseAfterProgram(playing).closed);
  ::kill(bot.pid, SIGTERM);
  const Ended host = WaitForExit(bot);
  EXPECT_TRUE(HasLine(host.transcript, "host ended: games 1, stopped 0, refused 70, dropped 0"))
      << host.transcript;
}

TEST(BotPublicTest, AClientPickingWithinTheIdleTimeKeepsPlaying) {
  Child bot;
  const std::uint16_t port = StartBotHost(bot, {"--idle", "2"});
  ASSERT_NE(0, port);
  RawPeer peer = PlayingClient(port);
  // Five picks 0.8 s apart: 4 s in all, each well within the 2 s idle time.
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::this_thread::sleep_for(Millis(800));  // the client's pace, not a wait for an event
    SendRaw(peer, "C_LOVE");
    const std::string answer = ReadOnce(peer);
    EXPECT_TRUE(answer == "C_LOVE" || answer == "C_DEATH" || answer == "C_ZOMBIES") << answer;
  }
  SendRaw(peer, "Bye!");
  EXPECT_TRUE(CloseAfterProgram(peer).closed);
  ::kill(bot.pid, SIGTERM);
  const Ended host = WaitForExit(bot);
  EXPECT_NE(std::string::npos, host.transcript.find("game 1: 127.0.0.1 rounds 5 "))
      << host.transcript;
  EXPECT_NE(std::string::npos, host.transcript.find(" ended: peer left\n"));
}

TEST(BotPublicTest, AStrictClientGetsEachMessageInAReceiveOfItsOwn) {
  struct Row {
    const char* name;
    Arguments options;
    bool holdTheOnlyGame;  // another client holds the one game the limits allow
    std::string answer;
  };
  const Row rows[] = {
      {"accepted", {}, false, std::string("Let's go!\0", 10)},
      {"refused", {"--max-games", "1"}, true, std::string("U mad bro?\0", 11)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Child bot;
    const std::uint16_t port = StartBotHost(bot, row.options);
    ASSERT_NE(0, port);
    RawPeer holder;
    if (row.holdTheOnlyGame) {
      holder = PlayingClient(port);
    }
    RawPeer strict = ConnectFrom("127.0.0.1", port);
    SendRaw(strict, "MVX 0.9");
    EXPECT_EQ("MVX 0.9", ReadOnce(strict));
    EXPECT_EQ(row.answer, ReadOnce(strict));
    strict = RawPeer();
    holder = RawPeer();
    ::kill(bot.pid, SIGTERM);
    EXPECT_EQ(0, WaitForExit(bot).exitCode);
  }
}

// A host that floods the bot with picks and never reads: the bot's answers fill every buffer
// until its send waits. Returns once the host's own sends have stalled for a second.
void FloodUntilTheBotStopsReading(const RawPeer& host) {
  // 128 bytes of whole picks: five LOVEs and fourteen DEATHs.
  std::string block;
  for (int i = 0; i < 5; ++i) {
    block += "C_LOVE";
  }
  for (int i = 0; i < 14; ++i) {
    block += "C_DEATH";
  }
  const auto deadline = Clock::now() + Millis(20000);
  while (Clock::now() < deadline) {
    pollfd entry{host.fd, POLLOUT, 0};
    if (::poll(&entry, 1, 1000) == 0) {
      return;
    }
    if (::send(host.fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
        errno != EAGAIN) {
      return;
    }
  }
}

TEST(BotPublicTest, CtrlCEndsAJoinBlockedInASend) {
  std::uint16_t port = 0;
  const RawPeer listener = ListenLoopback(port);
  const int small = 4096;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Child bot;
  StartBot(bot, {"join", "127.0.0.1", std::to_string(port)});
  RawPeer host = AcceptWithin(listener);
  ASSERT_GE(host.fd, 0);
  ::setsockopt(host.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  EXPECT_EQ("MVX 0.9", ReadExactly(host, 7));
  SendRaw(host, std::string("MVX 0.9Let's go!\0", 17));
  const std::string first = ReadOnce(host);  // the bot's first pick: the rounds have begun
  EXPECT_TRUE(first == "C_LOVE" || first == "C_DEATH" || first == "C_ZOMBIES") << first;
  FloodUntilTheBotStopsReading(host);

  const auto stopped = Clock::now();
  ::kill(bot.pid, SIGINT);
  const Ended ended = WaitForExit(bot, Millis(10000));
  EXPECT_LT(Clock::now() - stopped, Millis(3000)) << "promised within a second";
  EXPECT_EQ(0, ended.exitCode);
  EXPECT_NE(std::string::npos, ended.transcript.find(" ended: stopped\n")) << ended.transcript;
}

}  // namespace
