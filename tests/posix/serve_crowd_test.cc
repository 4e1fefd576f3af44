// The engine under both public servers, as a crowd and hostile strangers meet it: a burst of
// clients that all greet is served in full, one address holds no more silent connections than its
// share however fast it opens them, slow links and prompt greeters are never closed unanswered,
// out of descriptors or over the silent budget only a client silent past its grace makes room, a
// scraper that asks is answered while others crowd the metrics port, and the open-files limit is
// raised at the start or, too low for the loop itself, is an error rather than a crash.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/posix/balancer_clients.h"
#include "tests/posix/bot_clients.h"
#include "tests/posix/crowd_clients.h"
#include "tests/posix/socket_queues.h"
#include "tests/support/freeze.h"
#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tests/support/server.h"

namespace {

using std::chrono::seconds;

constexpr std::uint32_t Hostile = 0x7F090909;  // 127.9.9.9
const std::string HostileText = "127.9.9.9";
const std::string MadeRoom = "no greeting yet, room made for a newcomer";
const std::string OutOfDescriptors = "out of descriptors with ";
// A client's greeting comes with its connect, or a lost segment later: no silent client is
// closed to make room sooner than this after it came.
constexpr Millis SilentGrace{1000};
// Scrapes the metrics listener serves at once.
constexpr std::size_t ScrapePlaces = 64;

// The log line on a newcomer from `address` closed because its address held its share.
std::string AtShare(const std::string& address, std::uint64_t share) {
  return "dropped " + address + ": silent connections from that address at the limit of " +
         std::to_string(share) + "\n";
}

// The program's descriptors beyond `idle` (what it held before the clients came); 0 when fewer.
std::size_t HeldBeyond(const Child& program, std::size_t idle) {
  const std::size_t now = OpenFiles(program);
  return now > idle ? now - idle : 0;
}

// A burst of clients that all greet at once, each leaving once answered: every one is answered,
// whether they come from many addresses or all from one, beyond its share of the silent (a
// greeting that comes in time is no silence).
struct Burst {
  const char* name;
  std::size_t clients;
  std::size_t addresses;
  bool packaged;  // under the packaged unit's open-files limit, else the test's own
};

// Named in CTest's list by its row's name rather than its bytes.
void PrintTo(const Burst& burst, std::ostream* out) { *out << burst.name; }

class GreetingBurstTest : public testing::TestWithParam<Burst> {};

TEST_P(GreetingBurstTest, IsServedInFullWithNoClientClosedUnanswered) {
  RaiseOwnFileLimit();
  const Burst& burst = GetParam();
  const Arguments options = {"--max-games", "5000", "--max-per-address", "5000"};
  for (const Program& program : Programs) {
    SCOPED_TRACE(program.name);
    Child server;
    const std::uint16_t port = burst.packaged ? StartPackaged(server, program, options)
                                              : StartProgram(server, program, options);
    ASSERT_NE(0, port);
    const CrowdResult result = RunCrowd(port, burst.clients, burst.addresses, seconds(40));
    const Ended ended = StopServer(server);
    EXPECT_EQ(burst.clients, result.answered);
    EXPECT_EQ(0U, result.closedUnanswered);
    EXPECT_EQ(std::string::npos, ended.transcript.find("silent connections from"))
        << ended.transcript.substr(0, 2000);
    EXPECT_EQ(0U, CountOf(ended.transcript, MadeRoom));
  }
}

INSTANTIATE_TEST_SUITE_P(
    ServeCrowdTest, GreetingBurstTest,
    testing::Values(Burst{"FromTwoHundredAddresses", 2000, 200, false},
                    Burst{"FromOneAddressUnderThePackagedLimits", 600, 1, true}),
    [](const testing::TestParamInfo<Burst>& row) { return std::string(row.param.name); });

// The share is checked from the system's side: the program's descriptors, with nothing but the
// one address connecting, stay within the silent budget, and once that address stops opening
// more, the connections still open on its side are exactly the share the program holds.
TEST(ServeCrowdTest, OneAddressHoldsNoMoreSilentConnectionsThanItsShare) {
  RaiseOwnFileLimit();
  for (const Program& program : Programs) {
    SCOPED_TRACE(program.name);
    Child server;
    const std::uint16_t port = StartPackaged(server, program, {});
    ASSERT_NE(0, port);
    const std::size_t idle = OpenFiles(server);
    const std::uint64_t share = DefaultSilentShare(program.packagedFiles);
    SilentCrowd hostile;
    hostile.from.assign(4 * share, Hostile);  // each replaced the moment the program closes it
    hostile.port = port;
    Hold(hostile);
    std::size_t most = 0;
    const bool churned = WaitUntil(
        [&] {
          most = std::max(most, HeldBeyond(server, idle));
          return hostile.ended >= 20 * share;
        },
        Clock::now() + seconds(10));
    EXPECT_TRUE(churned) << "the program closed only " << hostile.ended
                         << " of the address's connections: the test shows nothing";
    // Those beyond the share have a moment to greet before they are closed, and accepting goes on
    // meanwhile: the address holds more than its share only briefly, never beyond the budget.
    EXPECT_LE(most, program.packagedFiles / 2);
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(ClientGreeting, GreetFrom(CrowdAddress(i), port)) << "newcomer " << i;
    }
    hostile.connecting = false;
    // Settled: the program has taken every connection queued, and each one it still holds is one
    // the address holds open.
    const bool settled = WaitUntil(
        [&] {
          return ListenQueue(port) == 0UL && hostile.open == HeldBeyond(server, idle) &&
                 hostile.open <= share;
        },
        Clock::now() + DefaultWait);
    EXPECT_TRUE(settled) << "the address holds " << hostile.open << ", the program "
                         << HeldBeyond(server, idle) << " beyond its idle descriptors";
    EXPECT_EQ(share, hostile.open);
    Stop(hostile);
    const Ended ended = StopServer(server);
    EXPECT_TRUE(HasLineStartingWith(ended.transcript, AtShare(HostileText, share)))
        << ended.transcript.substr(0, 2000);
    EXPECT_EQ(0U, CountOf(ended.transcript, MadeRoom));
  }
}

// Clients from addresses of their own, client i greeting delays[i] after the connects began (and
// once its connect is through); the first bytes each received, "" for one closed first or still
// unanswered at `deadline`.
std::vector<std::string> GreetLate(std::uint16_t port, const std::vector<Millis>& delays,
                                   Clock::time_point deadline) {
  const Clock::time_point began = Clock::now();
  std::vector<pollfd> clients;
  std::vector<bool> connected(delays.size(), false);
  std::vector<std::string> got(delays.size());
  for (std::size_t i = 0; i < delays.size(); ++i) {
    clients.push_back({BeginConnect(CrowdAddress(i), port), POLLOUT, 0});
  }
  std::size_t open = clients.size();
  while (open > 0 && Clock::now() < deadline) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (connected[i] && clients[i].events == 0 && Clock::now() >= began + delays[i]) {
        ::send(clients[i].fd, ClientGreeting.data(), ClientGreeting.size(), MSG_NOSIGNAL);
        clients[i].events = POLLIN;
      }
    }
    ::poll(clients.data(), clients.size(), std::min(10, MillisLeft(deadline)));
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (clients[i].fd < 0 || clients[i].revents == 0) {
        continue;
      }
      if (clients[i].revents == POLLOUT) {
        connected[i] = true;
        clients[i].events = 0;  // an end of stream or a reset is still reported
        continue;
      }
      char bytes[64];
      const ssize_t length = ::recv(clients[i].fd, bytes, sizeof bytes, 0);
      if (length > 0) {
        got[i].assign(bytes, static_cast<std::size_t>(length));
      }
      ::close(clients[i].fd);
      clients[i].fd = -1;
      --open;
    }
  }
  for (const pollfd& client : clients) {
    if (client.fd >= 0) {
      ::close(client.fd);
    }
  }
  return got;
}

TEST(ServeCrowdTest, OneAddressChurningSilentConnectionsLocksNoSlowClientOut) {
  RaiseOwnFileLimit();
  // Greetings that come this long after their connects, as over a slow or lossy link.
  std::vector<Millis> delays;
  for (const int millis : {300, 500, 700, 1000}) {
    delays.insert(delays.end(), 3, Millis(millis));
  }
  for (const Program& program : Programs) {
    SCOPED_TRACE(program.name);
    Child server;
    const std::uint16_t port = StartPackaged(server, program, {});
    ASSERT_NE(0, port);
    SilentCrowd hostile;
    hostile.from.assign(1000, Hostile);
    hostile.port = port;
    hostile.pace = std::chrono::microseconds(500);  // about 2 000 connections a second
    Hold(hostile);
    const std::uint64_t share = DefaultSilentShare(program.packagedFiles);
    ASSERT_TRUE(WaitForOutput(server, AtShare(HostileText, share)))
        << "the churn never reached its share: the test shows nothing";
    const std::vector<std::string> got = GreetLate(port, delays, Clock::now() + seconds(15));
    for (std::size_t i = 0; i < delays.size(); ++i) {
      EXPECT_EQ(ClientGreeting, got[i]) << "greeting " << delays[i].count() << " ms late";
    }
    Stop(hostile);
    const Ended ended = StopServer(server);
    EXPECT_EQ(0U, CountOf(ended.transcript, MadeRoom));
  }
}

// A crowd from many addresses, none beyond its share, holds more silent connections than the
// program can keep: over the silent budget, or (with a budget above the descriptors) out of
// descriptors. Room is made only by closing a client silent for its whole grace, and a newcomer
// that greets is answered.
TEST(ServeCrowdTest, OverTheBudgetOrOutOfDescriptorsOnlyAClientSilentPastItsGraceMakesRoom) {
  RaiseOwnFileLimit();
  struct Row {
    const char* name;
    Arguments options;
    std::size_t addresses;
    std::size_t each;  // under the address's share
    bool outOfDescriptors;
  };
  // 200 open files: 100 silent clients by default, 6 from an address; with --max-silent 1000,
  // 62 from an address, and the descriptors run out first.
  const Row rows[] = {{"over the silent budget", {}, 40, 5, false},
                      {"out of descriptors", {"--max-silent", "1000"}, 16, 20, true}};
  for (const Program& program : Programs) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(program.name) + ", " + row.name);
#if defined(__SANITIZE_ADDRESS__)
      // UBSan checks an object's type through a pipe of its own; with no descriptor left it
      // reports an error of its own making and ends the program.
      if (row.outOfDescriptors) {
        continue;
      }
#endif
      Child server;
      const std::uint16_t port = StartProgram(server, program, row.options, FileLimits(200, 200));
      ASSERT_NE(0, port);
      SilentCrowd crowd;
      for (std::size_t i = 0; i < row.addresses * row.each; ++i) {
        crowd.from.push_back(CrowdAddress(i % row.addresses));
      }
      crowd.port = port;
      crowd.early = SilentGrace;
      Hold(crowd);
      EXPECT_TRUE(WaitForOutput(server, MadeRoom))
          << "the crowd never filled the program: the test shows nothing";
      Greeters newcomers;
      BeginGreeters(newcomers, port, 5, 5, 1000);
      StepGreetersUntil(
          newcomers, [&] { return StillWaiting(newcomers) == 0; }, Clock::now() + DefaultWait);
      EXPECT_EQ(5U, newcomers.answered);
      Stop(crowd);
      const Ended ended = StopServer(server);
      EXPECT_GT(crowd.ended, 0U);
      EXPECT_EQ(0U, crowd.endedEarly) << "clients closed before their grace was over";
      EXPECT_EQ(row.outOfDescriptors, HasLineStartingWith(ended.transcript, OutOfDescriptors))
          << ended.transcript.substr(0, 2000);
      EXPECT_EQ(std::string::npos, ended.transcript.find("at the limit of"));
    }
  }
}

// Under 64 open files, a burst of 300 clients that all greet at once: the program answers as many
// as its descriptors hold while the rest wait in the listen queue, their connections open; as the
// answered leave, the rest are answered in turn. None is closed without a word, whether each comes
// from an address of its own or all from one.
class PromptGreetersTest : public testing::TestWithParam<std::size_t> {};

TEST_P(PromptGreetersTest, BeyondTheDescriptorsAreAnsweredInTurnNeverClosedUnanswered) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks fail once the program has no descriptor left";
#endif
  RaiseOwnFileLimit();
  constexpr std::size_t Burst = 300;
  const std::size_t addresses = GetParam();
  for (const Program& program : Programs) {
    SCOPED_TRACE(program.name);
    Child server;
    const std::uint16_t port =
        StartProgram(server, program, {"--max-per-address", "1000"}, FileLimits(64, 64));
    ASSERT_NE(0, port);
    const std::size_t idle = OpenFiles(server);
    Greeters greeters;
    greeters.leaveWhenAnswered = false;
    BeginGreeters(greeters, port, Burst, addresses);
    // Full: it has said so, and every connection it holds is a client it answered.
    const bool full = StepGreetersUntil(
        greeters,
        [&] {
          return StillWaiting(greeters) == 0 ||
                 (WaitForOutput(server, OutOfDescriptors, Millis(1)) &&
                  greeters.answered + greeters.closedUnanswered == HeldBeyond(server, idle));
        },
        Clock::now() + seconds(20));
    EXPECT_TRUE(full) << greeters.answered << " answered, " << greeters.closedUnanswered
                      << " closed unanswered, the program holds " << HeldBeyond(server, idle);
    EXPECT_EQ(0U, greeters.closedUnanswered);
    EXPECT_GT(greeters.answered, 0U);
    EXPECT_GT(StillWaiting(greeters), 0U) << "the burst fitted: the test shows nothing";
    LeaveAnswered(greeters);
    StepGreetersUntil(
        greeters, [&] { return StillWaiting(greeters) == 0; }, Clock::now() + seconds(30));
    EXPECT_EQ(Burst, greeters.answered);
    EXPECT_EQ(0U, greeters.closedUnanswered);
    const Ended ended = StopServer(server);
    EXPECT_EQ(std::string::npos, ended.transcript.find("silent connections from"))
        << ended.transcript.substr(0, 2000);
    EXPECT_EQ(0U, CountOf(ended.transcript, MadeRoom));
  }
}

INSTANTIATE_TEST_SUITE_P(ServeCrowdTest, PromptGreetersTest, testing::Values(300, 1),
                         [](const testing::TestParamInfo<std::size_t>& row) {
                           return row.param == 1 ? std::string("FromOneAddress")
                                                 : std::string("EachFromItsOwnAddress");
                         });

// The metrics port crowded by 300 connections beyond its 64 places: silent ones and slow ones
// that come back when closed, and silent ones that do not.
TEST(ServeCrowdTest, AScraperThatAsksIsAnsweredWhileSlowAndSilentConnectionsCrowdTheMetrics) {
  RaiseOwnFileLimit();
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Program& program : Programs) {
    SCOPED_TRACE(program.name);
    Child server;
    ASSERT_NE(0, StartPackaged(server, program, {"--metrics", "127.0.0.1:0"}));
    const std::uint16_t metricsPort = MetricsPort(server);
    ASSERT_NE(0, metricsPort);
    SilentCrowd silent;
    SilentCrowd slow;
    SilentCrowd once;
    once.replace = false;
    // Back at once, but no faster than a thousand a second: an endless churn would leave the
    // system's table of connections full of closed ones for the tests that read it next.
    silent.pace = std::chrono::microseconds(1000);
    slow.pace = silent.pace;
    slow.dribble = request;  // whole only after 3.5 s, beyond the 2 s a request has
    for (std::size_t i = 0; i < 100; ++i) {
      silent.from.push_back(CrowdAddress(i % 10));
      slow.from.push_back(CrowdAddress(10 + i % 10));
      once.from.push_back(CrowdAddress(20 + i % 10));
    }
    for (SilentCrowd* crowd : {&silent, &slow, &once}) {
      crowd->port = metricsPort;
      Hold(*crowd);
    }
    EXPECT_TRUE(WaitUntil([&] { return silent.ended + slow.ended + once.ended >= 100; },
                          Clock::now() + DefaultWait))
        << "the crowd never filled the places: the test shows nothing";
    for (std::size_t i = 0; i < 20; ++i) {
      RawPeer scraper = ConnectNow(CrowdAddress(100 + i), metricsPort);
      SendRaw(scraper, request);
      const std::string answer = ReadUntilClosed(scraper).bytes;
      EXPECT_EQ(0U, answer.rfind("HTTP/1.1 200", 0)) << "scrape " << i << ": " << answer;
      // Spread over three seconds, past the 2 s a request has: the crowd's places also end by
      // their deadline and come back.
      std::this_thread::sleep_for(Millis(150));
    }
    Stop(silent);
    Stop(slow);
    Stop(once);
    StopServer(server);
  }
}

// Every place taken by a silent connection, and 300 more queued right behind a scraper that sent
// its request at once: the program, held still meanwhile, takes them all in one go, and each
// newcomer makes room by closing the scrape that has waited longest, except one whose request has
// come.
TEST(ServeCrowdTest, AScraperAheadOfABurstOfSilentConnectionsIsAnswered) {
  RaiseOwnFileLimit();
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Program& program : Programs) {
    SCOPED_TRACE(program.name);
    Child server;
    ASSERT_NE(0, StartPackaged(server, program, {"--metrics", "127.0.0.1:0"}));
    const std::uint16_t metricsPort = MetricsPort(server);
    ASSERT_NE(0, metricsPort);
    const std::size_t idle = OpenFiles(server);
    SilentCrowd places;
    SilentCrowd burst;
    places.from.assign(ScrapePlaces, CrowdAddress(0));
    burst.from.assign(300, CrowdAddress(1));
    for (SilentCrowd* crowd : {&places, &burst}) {
      crowd->port = metricsPort;
      crowd->replace = false;
    }
    Hold(places);
    ASSERT_TRUE(WaitUntil([&] { return HeldBeyond(server, idle) >= ScrapePlaces; },
                          Clock::now() + DefaultWait));
    ASSERT_TRUE(Freeze(server));
    RawPeer scraper = ConnectNow(CrowdAddress(2), metricsPort);
    SendRaw(scraper, request);
    Hold(burst);
    const bool queued =
        WaitUntil([&] { return ListenQueue(metricsPort) == 301UL; }, Clock::now() + DefaultWait);
    Resume(server);
    EXPECT_TRUE(queued) << ListenQueue(metricsPort).value_or(0) << " queued";
    const std::string answer = ReadUntilClosed(scraper).bytes;
    EXPECT_EQ(0U, answer.rfind("HTTP/1.1 200", 0)) << answer;
    EXPECT_TRUE(WaitUntil([&] { return places.ended == ScrapePlaces; }, Clock::now() + DefaultWait))
        << "the silent places did not all give way: the test shows nothing";
    Stop(places);
    Stop(burst);
    StopServer(server);
  }
}

// The "Max open files" line of /proc/PID/limits: its soft and hard limit, as written there.
std::string OpenFilesLimits(const Child& program) {
  std::ifstream limits("/proc/" + std::to_string(program.pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(std::string("Max open files").size()));
      std::string soft;
      std::string hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return "";
}

TEST(ServeCrowdTest, TheSoftLimitOnOpenFilesIsRaisedToTheHardOneAtTheStart) {
  for (const Program& program : Programs) {
    SCOPED_TRACE(program.name);
    Child server;
    ASSERT_NE(0, StartProgram(server, program, {}, FileLimits(64, 4096)));
    EXPECT_EQ("4096 4096", OpenFilesLimits(server));
    EXPECT_EQ(0, StopServer(server).exitCode);
  }
}

// The program needs 11 descriptors (standard streams, the loop's own, the signals', a client),
// one per port and one for the metrics: one fewer is an error with status 1, exactly that many
// starts and serves a client.
TEST(ServeCrowdTest, OneDescriptorTooFewToStartIsAnErrorWithStatusOneAndJustEnoughServes) {
  constexpr std::uint64_t StartFiles = 11;
  struct Row {
    std::size_t program;  // in Programs
    std::size_t rooms;
    bool metrics;
  };
  const Row rows[] = {{0, 1, false}, {0, 1, true}, {1, 1, false}, {1, 3, false}, {1, 3, true}};
  for (const Row& row : rows) {
    const Program& program = Programs[row.program];
    const std::uint64_t needed = StartFiles + row.rooms + (row.metrics ? 1 : 0);
    const Arguments options = row.metrics ? Arguments{"--metrics", "127.0.0.1:0"} : Arguments{};
    SCOPED_TRACE(std::string(program.name) + ", " + std::to_string(row.rooms) + " rooms" +
                 (row.metrics ? ", metrics" : ""));
    {
      Child refused;
      EXPECT_TRUE(
          StartRooms(refused, program, options, row.rooms, FileLimits(needed - 1, needed - 1))
              .empty());
      const Ended ended = WaitForExit(refused);
      EXPECT_EQ(1, ended.exitCode);
      EXPECT_NE(std::string::npos,
                ended.errorText.find(": can not start: open files limited to " +
                                     std::to_string(needed - 1) + ", fewer than the " +
                                     std::to_string(needed) + " it needs\n"))
          << ended.errorText;
      EXPECT_EQ(std::string::npos, ended.errorText.find("terminate")) << ended.errorText;
    }
    Child started;
    const std::vector<std::uint16_t> ports =
        StartRooms(started, program, options, row.rooms, FileLimits(needed, needed));
    ASSERT_EQ(row.rooms, ports.size()) << started.transcript << started.errorText;
    EXPECT_EQ(ClientGreeting, GreetFrom(CrowdAddress(0), ports.back()));
    EXPECT_EQ(0, StopServer(started).exitCode);
  }
}

}  // namespace
