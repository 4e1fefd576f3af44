// Restarts in place (SIGUSR2) of both servers as real processes over loopback: the bot host's
// games play on across one; a new program that fails changes nothing; a short --drain ends the
// old process's last games with goodbyes; and a bot host started by systemd's socket activation
// plays on the socket it was given.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/posix/balancer_clients.h"
#include "tests/posix/bot_clients.h"
#include "tests/posix/relay_clients.h"
#include "tests/posix/restarts.h"
#include "tests/support/bot.h"
#include "tests/support/free_port.h"
#include "tests/support/log_lines.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/server.h"
#include "tests/support/texts.h"

namespace {

namespace fs = std::filesystem;

bool IsPick(const std::string& message) {
  return message == "C_LOVE" || message == "C_DEATH" || message == "C_ZOMBIES";
}

// A folder of the test's own, gone with it.
struct ScratchFolder {
  fs::path path;
  ScratchFolder() {
    std::string name = (fs::temp_directory_path() / "marrowvex-restart-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() { fs::remove_all(path); }
};

// systemd's notify socket as the test plays it: what the programs started while it is set tell
// systemd arrives here, one message a datagram.
struct NotifySocket {
  ScratchFolder folder;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  NotifySocket() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder.path / "notify").string();
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd);
  }
  // The next message, or "" when none came within `wait`.
  std::string Next(Millis wait = DefaultWait) const {
    RawPeer view(::dup(fd));
    return ReadOnce(view, wait);
  }
};

// A client of the bot host that plays `rounds` rounds at `pace` and then leaves: each pick is
// answered with one, nothing else ever comes, and once it said goodbye the host closes. `begun`
// counts it once its first round is played.
void PlayPacedGame(std::uint16_t port, int rounds, Millis pace, std::atomic<int>& begun) {
  RawPeer peer = PlayingClient(port);
  for (int round = 0; round < rounds; ++round) {
    SendRaw(peer, "C_LOVE");
    const std::string answer = ReadOnce(peer);
    EXPECT_TRUE(IsPick(answer)) << "round " << round << ": " << answer;
    if (round == 0) {
      ++begun;
    }
    std::this_thread::sleep_for(pace);
  }
  SendRaw(peer, "Bye!");
  const ReadToClose end = CloseAfterProgram(peer);
  EXPECT_EQ("", end.bytes);
  EXPECT_TRUE(end.closed);
  EXPECT_FALSE(end.reset);
}

// The numbers of the games whose lines say they were played to the end: `rounds` rounds, and
// the peer left.
std::set<int> GamesPlayed(const std::string& log, int rounds) {
  const std::string head = ": 127.0.0.1 rounds " + std::to_string(rounds) + " bot ";
  const std::string tail = " ended: peer left";
  std::set<int> numbers;
  std::istringstream lines(log);
  std::string each;
  while (std::getline(lines, each)) {
    int number = 0;
    std::string rest;
    if (GameLine(each, number, rest) && rest.compare(0, head.size(), head) == 0 &&
        rest.size() >= tail.size() &&
        rest.compare(rest.size() - tail.size(), tail.size(), tail) == 0 &&
        rest.find(" peer ") != std::string::npos) {
      numbers.insert(number);
    }
  }
  return numbers;
}

std::set<int> Numbers(int first, int last) {
  std::set<int> numbers;
  for (int number = first; number <= last; ++number) {
    numbers.insert(number);
  }
  return numbers;
}

TEST(RestartTest, TheBotHostsGamesPlayOnAcrossARestart) {
  constexpr int Before = 6;
  constexpr int After = 3;
  constexpr int Rounds = 20;
  constexpr Millis Pace{40};
  const NotifySocket systemd;
  Generations generations;
  Child bot;
  const std::uint16_t port = StartBotHost(bot, {});
  ASSERT_NE(0, port);
  EXPECT_EQ("READY=1", systemd.Next()) << "told once it listened";

  std::atomic<int> begun{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < Before; ++i) {
    clients.emplace_back(PlayPacedGame, port, Rounds, Pace, std::ref(begun));
  }
  ASSERT_TRUE(WaitUntil([&] { return begun == Before; }, Clock::now() + DefaultWait));
  const pid_t next = RestartInPlace(bot, generations, bot.pid);
  ASSERT_GT(next, 0) << bot.transcript;
  EXPECT_EQ("MAINPID=" + std::to_string(next), systemd.Next());
  for (int i = 0; i < After; ++i) {
    clients.emplace_back(PlayPacedGame, port, Rounds, Pace, std::ref(begun));
  }
  for (std::thread& client : clients) {
    client.join();
  }
  EXPECT_TRUE(WaitForEnd(bot, bot.pid)) << "the old process outlived its games";

  int newestStatus = -1;
  const Ended ended = StopAll(bot, generations, newestStatus);
  EXPECT_EQ(0, ended.exitCode);
  EXPECT_EQ(0, newestStatus);
  EXPECT_EQ("", ended.errorText);
  EXPECT_EQ(Numbers(1, Before + After), GamesPlayed(ended.transcript, Rounds)) << ended.transcript;
  EXPECT_TRUE(HasLineStartingWith(
      ended.transcript, "restart: process " + std::to_string(next) +
                            " listens: handed over 0 players waiting and 0 clients not "
                            "greeted yet; " +
                            std::to_string(Before) + " games go on here for at most 600 s; "))
      << ended.transcript;
  EXPECT_TRUE(HasLine(ended.transcript, "host ended after handing over: games " +
                                            std::to_string(Before) +
                                            ", stopped 0, refused 0, dropped 0"));
  EXPECT_TRUE(EndsWith(ended.transcript, "host ended: games " + std::to_string(Before + After) +
                                             ", stopped 0, refused 0, dropped 0\n"))
      << "the counts went on from the old process's";
}

// The value of a sample without labels in a scrape of the metrics; -1 when it is not there.
long Sample(const std::string& scrape, const std::string& name) {
  const std::size_t at = scrape.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stol(scrape.substr(at + name.size() + 2));
}

// A restart while an older process still finishes its games starts one more; the process that
// has handed over already only says so. An older process that outlives the one after it reports
// its counts on to the newest, which counts every round of every process once they have all
// ended, and its gauges none of theirs.
TEST(RestartTest, EveryGenerationStillPlayingCountsInTheNewest) {
  Generations generations;
  Child bot;
  const std::uint16_t port = StartBotHost(bot, {"--metrics", "127.0.0.1:0"});
  ASSERT_NE(0, port);
  const std::uint16_t metrics = MetricsPort(bot);
  ASSERT_NE(0, metrics);
  const auto play = [](const RawPeer& peer, int rounds) {
    for (int round = 0; round < rounds; ++round) {
      SendRaw(peer, "C_DEATH");
      EXPECT_TRUE(IsPick(ReadOnce(peer)));
    }
  };
  const auto leave = [](RawPeer& peer) {
    SendRaw(peer, "Bye!");
    EXPECT_TRUE(CloseAfterProgram(peer).closed);
  };
  RawPeer first = PlayingClient(port);
  play(first, 2);
  const pid_t second = RestartInPlace(bot, generations, bot.pid);
  ASSERT_GT(second, 0) << bot.transcript;
  ::kill(bot.pid, SIGUSR2);
  EXPECT_TRUE(WaitForOutput(
      bot, "restart: handed over already, to process " + std::to_string(second) + "\n"));
  RawPeer next = PlayingClient(port);
  play(next, 1);
  const pid_t third = RestartInPlace(bot, generations, second);
  ASSERT_GT(third, 0) << bot.transcript;
  play(next, 1);
  leave(next);
  EXPECT_TRUE(WaitForEnd(bot, second)) << "the second ended before the first";
  play(first, 3);
  leave(first);
  EXPECT_TRUE(WaitForEnd(bot, bot.pid));

  std::string scrape;
  EXPECT_TRUE(WaitUntil(
      [&] {
        scrape = Scrape(metrics);
        return Sample(scrape, "marrowvex_rounds_total") == 7;
      },
      Clock::now() + DefaultWait))
      << scrape;
  // Its room, its metrics listener and this scrape: the ended processes hold nothing.
  EXPECT_EQ(3, Sample(scrape, "marrowvex_open_descriptors")) << scrape;
  EXPECT_NE(std::string::npos, scrape.find("\nmarrowvex_games_in_progress{kind=\"bot\"} 0\n"))
      << scrape;
  EXPECT_NE(std::string::npos, scrape.find("\nmarrowvex_games_begun_total{kind=\"bot\"} 2\n"))
      << scrape;
  int newestStatus = -1;
  const Ended ended = StopAll(bot, generations, newestStatus);
  EXPECT_EQ(0, newestStatus);
  EXPECT_TRUE(EndsWith(ended.transcript, "host ended: games 2, stopped 0, refused 0, dropped 0\n"))
      << ended.transcript;
}

// Whatever is wrong with the program's file (as found in PATH at start), the old process serves
// on and says why in one line; once the file is right again, a restart works.
TEST(RestartTest, ANewProgramThatFailsChangesNothing) {
  const ScratchFolder folder;
  const std::string file = (folder.path / "marrowvex-bot").string();
  const std::string real = file + ".real";
  fs::copy_file(MARROWVEX_BOT_BINARY, real);
  fs::copy_file(real, file);
  Generations generations;
  Child bot;
  // Started by its name alone, found in PATH: its restarts run what that finds, then and there.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (folder.path.string() + ":" + path).c_str(), 1);
  StartProgramAt(bot, "marrowvex-bot", {"host", "0"}, false);
  ::setenv("PATH", path.c_str(), 1);
  const std::string announced = "listening on port ";
  ASSERT_TRUE(WaitForOutput(bot, announced) && WaitForOutput(bot, "\n"));
  const auto port = static_cast<std::uint16_t>(std::stoul(bot.transcript.substr(announced.size())));
  RawPeer game = PlayingClient(port);

  struct Row {
    const char* name;
    const char* script;  // null: no file at all
    std::string why;
  };
  const Row rows[] = {
      {"it exits 1", "exit 1", file + " ended with status 1 before it listened"},
      {"it is missing", nullptr, "can not run " + file + ": No such file or directory"},
      {"it is another program", "eval \"printf HELLO >&$MARROWVEX_RESTART\"; exec sleep 60",
       file + " is not marrowvex: it said 'HELLO'"},
      {"it fails on its options", "exec \"$0.real\" --no-such-option \"$@\"",
       file + " ended with status 2 before it listened"},
  };
  std::size_t failures = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(file);
    if (row.script != nullptr) {
      std::ofstream(file) << "#!/bin/sh\n" << row.script << "\n";
      fs::permissions(file, fs::perms::owner_all);
    }
    ::kill(bot.pid, SIGUSR2);
    EXPECT_TRUE(WaitForOutput(bot, "restart failed: " + row.why + "; this process serves on\n"))
        << bot.transcript;
    EXPECT_EQ(++failures, CountOf(bot.transcript, "restart failed: "));
    SendRaw(game, "C_ZOMBIES");
    EXPECT_TRUE(IsPick(ReadOnce(game))) << "its game goes on";
  }
  EXPECT_NE(std::string::npos, bot.errorText.find("unknown option '--no-such-option'"))
      << "what the failing program said goes where its errors go";

  fs::remove(file);
  fs::copy_file(real, file);
  const pid_t next = RestartInPlace(bot, generations, bot.pid);
  ASSERT_GT(next, 0) << bot.transcript;
  RawPeer later = PlayingClient(port);
  SendRaw(later, "C_LOVE");
  EXPECT_TRUE(IsPick(ReadOnce(later)));
  SendRaw(game, "Bye!");
  EXPECT_TRUE(CloseAfterProgram(game).closed);
  EXPECT_TRUE(WaitForEnd(bot, bot.pid));
  SendRaw(later, "Bye!");
  EXPECT_TRUE(CloseAfterProgram(later).closed);
  int newestStatus = -1;
  const Ended ended = StopAll(bot, generations, newestStatus);
  EXPECT_EQ(0, ended.exitCode);
  EXPECT_EQ(0, newestStatus);
  EXPECT_EQ(std::size(rows), CountOf(ended.transcript, "restart failed"));
  EXPECT_TRUE(EndsWith(ended.transcript, "host ended: games 2, stopped 0, refused 0, dropped 0\n"))
      << ended.transcript;
}

// --drain 1: a game still going a second after the hand-over is told goodbye by the old process,
// which then ends; meanwhile the player that waited in the old process has met its partner in
// the new one.
TEST(RestartTest, AShortDrainEndsTheLastGamesWithAGoodbye) {
  Generations generations;
  Child server;
  const std::vector<std::uint16_t> rooms = StartServer(server, {"--drain", "1"}, 2);
  ASSERT_EQ(2U, rooms.size()) << server.transcript;
  RawPeer first = GreetedClient(rooms[0], "127.0.0.2");
  RawPeer second = GreetedClient(rooms[0], "127.0.0.3");
  ExpectAccepted(first);
  ExpectAccepted(second);
  RawPeer waiting = GreetedClient(rooms[1], "127.0.0.4");

  const Clock::time_point signalled = Clock::now();
  const pid_t next = RestartInPlace(server, generations, server.pid);
  ASSERT_GT(next, 0) << server.transcript;
  RawPeer partner = GreetedClient(rooms[1], "127.0.0.5");
  EXPECT_EQ(Acceptance, ReadOnce(waiting)) << "only the acceptance: it had our greeting";
  ExpectAccepted(partner);
  SendRaw(first, "C_LOVE");
  SendRaw(second, "C_DEATH");
  EXPECT_EQ("C_DEATH", ReadExactly(first, 7)) << "the game plays on in the old process";
  EXPECT_EQ("C_LOVE", ReadExactly(second, 6));

  for (RawPeer* player : {&first, &second}) {
    const ReadToClose told = CloseAfterProgram(*player);
    EXPECT_EQ("Bye!", told.bytes);
    EXPECT_TRUE(told.closed);
  }
  EXPECT_GE(Clock::now() - signalled, std::chrono::seconds(1)) << "told goodbye before the drain";
  EXPECT_TRUE(WaitForEnd(server, server.pid));
  SendRaw(waiting, "C_ZOMBIES");
  SendRaw(partner, "C_LOVE");
  EXPECT_EQ("C_LOVE", ReadExactly(waiting, 6)) << "their game is the new process's";
  EXPECT_EQ("C_ZOMBIES", ReadExactly(partner, 9));
  SendRaw(waiting, "Bye!");
  EXPECT_EQ("Bye!", CloseAfterProgram(partner).bytes);
  EXPECT_TRUE(CloseAfterProgram(waiting).closed);

  int newestStatus = -1;
  const Ended ended = StopAll(server, generations, newestStatus);
  EXPECT_EQ(0, ended.exitCode);
  EXPECT_EQ(0, newestStatus);
  const std::string log = ended.transcript;
  EXPECT_TRUE(HasLine(log, "drain over: the games still going here are told goodbye")) << log;
  EXPECT_TRUE(HasLine(
      log, RelayedGameLine(1, rooms[0], "127.0.0.2", "127.0.0.3", 1, "0:1", "server stopped")))
      << log;
  EXPECT_TRUE(HasLine(log,
                      "server ended after handing over: games 1, against the computer 0, "
                      "stopped 1, refused 0, dropped 0"));
  EXPECT_TRUE(
      HasLine(log, RelayedGameLine(2, rooms[1], "127.0.0.4", "127.0.0.5", 1, "0:1", "first left")))
      << log;
  EXPECT_TRUE(EndsWith(log,
                       "server ended: games 2, against the computer 0, stopped 1, refused "
                       "0, dropped 0\n"))
      << log;
  EXPECT_EQ(0U, CountOf(log, "dropped 127.0.0.4")) << "handed over, it was never dropped";
}

// Started by systemd's socket activation (here systemd-socket-activate, which listens, and once a
// client connects runs the program in its own process with the listening sockets as systemd
// passes them), the bot host plays on the socket for its port, which it could not have bound
// itself, and closes the one for no room. The client that came before it ran is served.
TEST(RestartTest, ABotHostPlaysOnTheSocketSystemdGaveIt) {
  const std::uint16_t port = FreePort();
  const std::uint16_t spare = FreePort();
  ASSERT_NE(0, port);
  ASSERT_NE(0, spare);
  Child bot;
  StartProgramAt(
      bot, "systemd-socket-activate",
      {"-l", "127.0.0.1:" + std::to_string(port), "-l", "127.0.0.1:" + std::to_string(spare),
       MARROWVEX_BOT_BINARY, "host", std::to_string(port)},
      false);
  ASSERT_TRUE(WaitUntil(
      [&] {
        ReadOutputFor(bot, Millis(10));
        return CountOf(bot.errorText, "Listening on 127.0.0.1:") == 2;
      },
      Clock::now() + DefaultWait))
      << bot.errorText;
  RawPeer peer = PlayingClient(port);
  ASSERT_TRUE(WaitForOutput(bot, "listening on port " + std::to_string(port) + "\n"))
      << bot.transcript << bot.errorText;
  ASSERT_TRUE(WaitForOutput(bot, "the socket from systemd on port " + std::to_string(spare) +
                                     " serves no room: closed\n"))
      << bot.transcript;
  SendRaw(peer, "C_DEATH");
  EXPECT_TRUE(IsPick(ReadOnce(peer)));
  SendRaw(peer, "Bye!");
  EXPECT_TRUE(CloseAfterProgram(peer).closed);
  EXPECT_TRUE(WaitForListening(spare, false)) << "the socket for no room stayed open";
  const Ended ended = StopServer(bot);
  EXPECT_EQ(0, ended.exitCode);
  EXPECT_EQ(std::string::npos, ended.errorText.find("marrowvex-bot:")) << ended.errorText;
  EXPECT_TRUE(HasLineStartingWith(ended.transcript, "game 1: 127.0.0.1 rounds 1 "))
      << ended.transcript;
}

}  // namespace
