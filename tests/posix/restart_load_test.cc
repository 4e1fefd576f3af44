// Restarts in place under load, as real processes over loopback: marrowvex-server restarted twice
// while pairs play paced games, players wait alone in their rooms and newcomers greet throughout;
// and a new program that never says it listens, ended once its wait is over.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/posix/bot_clients.h"
#include "tests/posix/relay_clients.h"
#include "tests/posix/restarts.h"
#include "tests/support/log_lines.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/server.h"
#include "tests/support/texts.h"

namespace {

namespace fs = std::filesystem;

constexpr int Pairs = 24;
constexpr std::size_t PairRooms = 6;
constexpr std::size_t WaitingRooms = 3;
constexpr int Rounds = 30;
constexpr Millis Pace{40};
constexpr Millis NewcomerPace{5};

struct Rooms {
  std::vector<std::uint16_t> pairs;
  std::vector<std::uint16_t> waiting;  // a player alone in each when the signal comes
  std::uint16_t newcomers = 0;
};

// "127.0.N.M": each player an address of its own, so that no limit by address is met.
std::string Address(int index) {
  return "127.0." + std::to_string(1 + index / 250) + "." + std::to_string(1 + index % 250);
}

// One relayed game at a pace: each round both pick and each hears exactly the other's pick, then
// the first says goodbye; nothing else ever comes from the server. `begun` counts it once its
// first round is through.
void PlayPair(RawPeer first, RawPeer second, std::atomic<int>& begun) {
  for (int round = 0; round < Rounds; ++round) {
    SendRaw(first, "C_LOVE");
    SendRaw(second, "C_DEATH");
    EXPECT_EQ("C_DEATH", ReadExactly(first, 7)) << "round " << round;
    EXPECT_EQ("C_LOVE", ReadExactly(second, 6)) << "round " << round;
    if (round == 0) {
      ++begun;
    }
    std::this_thread::sleep_for(Pace);
  }
  SendRaw(first, "Bye!");
  const ReadToClose told = CloseAfterProgram(second);
  EXPECT_EQ("Bye!", told.bytes);
  EXPECT_TRUE(told.closed);
  const ReadToClose left = CloseAfterProgram(first);
  EXPECT_EQ("", left.bytes);
  EXPECT_TRUE(left.closed);
}

// Newcomers to one room, one every few milliseconds until stopped: each connects, greets and must
// be answered with our greeting, whatever else follows; none may be refused or reset.
struct Newcomers {
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::vector<std::string> failures;
};

void Greet(std::uint16_t port, Newcomers& newcomers) {
  for (int index = 0; !newcomers.stop; ++index) {
    const std::string from = "127.0.200." + std::to_string(1 + index % 250);
    RawPeer peer = ConnectFrom(from.c_str(), port);
    std::string answer;
    if (peer.fd >= 0) {
      SendRaw(peer, "MVX 0.9");
      answer = ReadExactly(peer, 7);
    }
    if (answer == "MVX 0.9") {
      ++newcomers.answered;
    } else {
      const std::lock_guard<std::mutex> lock(newcomers.mutex);
      newcomers.failures.push_back(from + (peer.fd < 0 ? ": refused" : ": got '" + answer + "'"));
    }
    std::this_thread::sleep_for(NewcomerPace);
  }
}

// Two players meet in `room` and play a round: the room is served.
void ServedRoom(std::uint16_t room, int index) {
  SCOPED_TRACE("room " + std::to_string(room));
  RawPeer first = GreetedClient(room, Address(index).c_str());
  RawPeer second = GreetedClient(room, Address(index + 1).c_str());
  ExpectAccepted(first);
  ExpectAccepted(second);
  SendRaw(first, "C_ZOMBIES");
  SendRaw(second, "C_ZOMBIES");
  EXPECT_EQ("C_ZOMBIES", ReadExactly(first, 9));
  EXPECT_EQ("C_ZOMBIES", ReadExactly(second, 9));
  SendRaw(second, "Bye!");
  EXPECT_EQ("Bye!", CloseAfterProgram(first).bytes);
  EXPECT_TRUE(CloseAfterProgram(second).closed);
}

// Pairs play paced games, a player waits alone in each waiting room and newcomers greet while
// `current` is restarted in place: every game plays to its end, each waiting player meets a
// partner who comes after the signal, every newcomer is answered, the old process ends once its
// games are over and the new one serves every room. Returns the new process's pid.
pid_t PlayThroughRestart(Child& server, Generations& generations, pid_t current,
                         const Rooms& rooms) {
  int index = 0;
  std::vector<std::pair<RawPeer, RawPeer>> pairs;
  for (int pair = 0; pair < Pairs; ++pair) {
    const std::uint16_t room = rooms.pairs[static_cast<std::size_t>(pair) % rooms.pairs.size()];
    RawPeer first = GreetedClient(room, Address(index++).c_str());
    RawPeer second = GreetedClient(room, Address(index++).c_str());
    ExpectAccepted(first);
    ExpectAccepted(second);
    pairs.emplace_back(std::move(first), std::move(second));
  }
  std::vector<RawPeer> waiting;
  for (const std::uint16_t room : rooms.waiting) {
    waiting.push_back(GreetedClient(room, Address(index++).c_str()));
  }
  Newcomers newcomers;
  std::thread greeter(Greet, rooms.newcomers, std::ref(newcomers));
  std::atomic<int> begun{0};
  std::vector<std::thread> games;
  for (auto& [first, second] : pairs) {
    games.emplace_back(PlayPair, std::move(first), std::move(second), std::ref(begun));
  }
  EXPECT_TRUE(WaitUntil([&] { return begun == Pairs; }, Clock::now() + DefaultWait));

  const pid_t next = RestartInPlace(server, generations, current);
  EXPECT_GT(next, 0) << server.transcript;
  for (std::size_t room = 0; room < rooms.waiting.size(); ++room) {
    RawPeer partner = GreetedClient(rooms.waiting[room], Address(index++).c_str());
    EXPECT_EQ(Acceptance, ReadOnce(waiting[room])) << "only the acceptance: it had our greeting";
    ExpectAccepted(partner);
    SendRaw(waiting[room], "C_LOVE");
    SendRaw(partner, "C_LOVE");
    EXPECT_EQ("C_LOVE", ReadExactly(waiting[room], 6));
    EXPECT_EQ("C_LOVE", ReadExactly(partner, 6));
    SendRaw(partner, "Bye!");
    EXPECT_EQ("Bye!", CloseAfterProgram(waiting[room]).bytes);
    EXPECT_TRUE(CloseAfterProgram(partner).closed);
  }
  for (std::thread& game : games) {
    game.join();
  }
  EXPECT_TRUE(WaitForEnd(server, current)) << "the old process outlived its games";
  const int answeredBefore = newcomers.answered;
  EXPECT_TRUE(WaitUntil([&] { return newcomers.answered > answeredBefore + 3; },
                        Clock::now() + DefaultWait))
      << "the new process answers newcomers on its own";
  newcomers.stop = true;
  greeter.join();
  EXPECT_EQ(std::vector<std::string>{}, newcomers.failures);
  for (std::size_t room = 0; room < rooms.pairs.size(); ++room) {
    ServedRoom(rooms.pairs[room], index);
    index += 2;
  }
  return next;
}

// The numbers of every game the log has a line on, each once.
std::multiset<int> GameNumbers(const std::string& log) {
  std::multiset<int> numbers;
  std::istringstream lines(log);
  std::string each;
  while (std::getline(lines, each)) {
    int number = 0;
    std::string rest;
    if (GameLine(each, number, rest) && rest.compare(0, 6, " room ") == 0 &&
        rest.find(": ") != std::string::npos) {
      numbers.insert(number);
    }
  }
  return numbers;
}

TEST(RestartLoadTest, NoGameEndsAndNoPlayerIsRefusedAcrossTwoRestarts) {
  Generations generations;
  Child server;
  const std::vector<std::uint16_t> ports = StartServer(server, {}, PairRooms + WaitingRooms + 1);
  ASSERT_EQ(PairRooms + WaitingRooms + 1, ports.size()) << server.transcript;
  Rooms rooms;
  rooms.pairs.assign(ports.begin(), ports.begin() + PairRooms);
  rooms.waiting.assign(ports.begin() + PairRooms, ports.end() - 1);
  rooms.newcomers = ports.back();

  const pid_t second = PlayThroughRestart(server, generations, server.pid, rooms);
  ASSERT_GT(second, 0);
  const pid_t third = PlayThroughRestart(server, generations, second, rooms);
  ASSERT_GT(third, 0);

  int newestStatus = -1;
  const Ended ended = StopAll(server, generations, newestStatus);
  EXPECT_EQ(0, ended.exitCode);
  EXPECT_EQ(0, newestStatus);
  EXPECT_EQ("", ended.errorText);
  const std::string& log = ended.transcript;
  EXPECT_EQ(0U, CountOf(log, "server stopped")) << log;
  EXPECT_EQ(0U, CountOf(log, "\nrefused ")) << log;
  EXPECT_EQ(2U, CountOf(log, "server ended after handing over: games ")) << log;
  for (const pid_t pid : {second, third}) {
    EXPECT_TRUE(HasLineStartingWith(
        log, "restart: process " + std::to_string(pid) + " listens: handed over "))
        << log;
  }
  // Every drop is a newcomer that left its room before a partner came.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("dropped ", 0) == 0) {
      EXPECT_TRUE(EndsWith(
          line, ": left room " + std::to_string(rooms.newcomers) + " before a partner came"))
          << line;
    }
  }
  // The game numbers go on from one process to the next: each number once, none skipped.
  const std::multiset<int> numbers = GameNumbers(log);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(static_cast<std::size_t>(*numbers.rbegin()), numbers.size()) << log;
  EXPECT_EQ(numbers.size(), std::set<int>(numbers.begin(), numbers.end()).size()) << log;
  EXPECT_TRUE(EndsWith(log, "server ended: games " + std::to_string(numbers.size()) +
                                ", against the computer 0, stopped 0, refused 0, dropped " +
                                std::to_string(CountOf(log, "\ndropped ")) + "\n"))
      << log;
}

// A new program that never says it listens is ended once its wait is over, not sooner, and the
// old process serves on.
TEST(RestartLoadTest, ANewProgramThatStaysSilentIsEndedAfterItsWait) {
  std::string name = (fs::temp_directory_path() / "marrowvex-restart-XXXXXX").string();
  const fs::path folder = ::mkdtemp(name.data());
  const std::string file = (folder / "marrowvex-server").string();
  fs::copy_file(MARROWVEX_SERVER_BINARY, file);
  Child server;
  const std::uint16_t port = FreePort();
  StartProgramAt(server, file, {std::to_string(port)}, false);
  ASSERT_TRUE(WaitForOutput(server, "listening on port " + std::to_string(port) + "\n"));
  fs::remove(file);
  std::ofstream(file) << "#!/bin/sh\nexec sleep 60\n";
  fs::permissions(file, fs::perms::owner_all);

  const Clock::time_point signalled = Clock::now();
  ::kill(server.pid, SIGUSR2);
  pid_t silent = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::ifstream children("/proc/" + std::to_string(server.pid) + "/task/" +
                               std::to_string(server.pid) + "/children");
        return static_cast<bool>(children >> silent);
      },
      Clock::now() + DefaultWait));
  const std::string failed = "restart failed: " + file +
                             " did not say it listens within 10 s: ended; this process serves on\n";
  EXPECT_TRUE(WaitForOutput(server, failed, Millis(30000))) << server.transcript;
  EXPECT_GE(Clock::now() - signalled, std::chrono::seconds(10)) << "ended before its wait was over";
  EXPECT_TRUE(ProcessEnded(silent)) << "the silent program still runs";
  ServedRoom(port, 0);
  const Ended ended = StopServer(server);
  EXPECT_EQ(0, ended.exitCode);
  EXPECT_EQ(1U, CountOf(ended.transcript, "restart failed")) << ended.transcript;
  fs::remove_all(folder);
}

}  // namespace
