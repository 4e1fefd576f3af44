// The engine under both public servers, as a crowd and a hostile stranger meet it: a burst of
// clients that all greet is served in full, one address churning silent connections locks no
// slow client out, and a descriptor limit too low for the loop itself is an error, not a crash.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bot.h"
#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tests/support/server.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string ClientGreeting = "MVX 0.9";

// A client socket bound to 127.x.y.z (`index` picks the address), connecting without waiting.
int ConnectFrom(std::uint32_t address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  return fd;
}

std::uint32_t CrowdAddress(std::size_t index) {
  constexpr std::uint32_t First = 0x7F010001;  // 127.1.0.1
  return First + static_cast<std::uint32_t>(index);
}

// The test holds thousands of sockets; the hard limit allows them.
void RaiseOwnFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct CrowdResult {
  std::size_t answered = 0;  // got our greeting back
  std::size_t closedUnanswered = 0;
};

// `count` clients from `addresses` addresses connect at once; each greets as soon as its connect
// is through and waits for the first answer.
CrowdResult RunCrowd(std::uint16_t port, std::size_t count, std::size_t addresses, seconds within) {
  std::vector<pollfd> clients;
  for (std::size_t i = 0; i < count; ++i) {
    clients.push_back({ConnectFrom(CrowdAddress(i % addresses), port), POLLOUT, 0});
  }
  CrowdResult result;
  std::size_t open = count;
  const auto end = std::chrono::steady_clock::now() + within;
  while (open > 0 && std::chrono::steady_clock::now() < end) {
    ::poll(clients.data(), clients.size(), 100);
    for (pollfd& client : clients) {
      if (client.fd < 0 || client.revents == 0) {
        continue;
      }
      if (client.events == POLLOUT) {
        ::send(client.fd, ClientGreeting.data(), ClientGreeting.size(), MSG_NOSIGNAL);
        client.events = POLLIN;
        continue;
      }
      char bytes[64];
      const ssize_t got = ::recv(client.fd, bytes, sizeof bytes, 0);
      if (got > 0 && std::string(bytes, static_cast<std::size_t>(got)).rfind("MVX 0.9", 0) == 0) {
        ++result.answered;
      } else {
        ++result.closedUnanswered;
      }
      ::close(client.fd);
      client.fd = -1;
      --open;
    }
  }
  for (const pollfd& client : clients) {
    if (client.fd >= 0) {
      ::close(client.fd);
    }
  }
  return result;
}

struct Program {
  const char* name;
  bool relay;
};

const Program Programs[] = {{"marrowvex-bot host", false}, {"marrowvex-server", true}};

std::uint16_t StartProgram(Child& child, const Program& program, Arguments options) {
  if (program.relay) {
    options.insert(options.end(), {"--partner-wait", "60"});
    const std::vector<std::uint16_t> ports = StartServer(child, options);
    return ports.empty() ? 0 : ports.front();
  }
  return StartBotHost(child, options);
}

TEST(ServeCrowdTest, ABurstOfGreetingClientsIsServedInFullWithTheDefaultSilentCap) {
  RaiseOwnFileLimit();
  constexpr std::size_t Crowd = 2000;  // far beyond the 256 silent clients kept by default
  for (const Program& program : Programs) {
    SCOPED_TRACE(program.name);
    Child server;
    const std::uint16_t port =
        StartProgram(server, program, {"--max-games", "5000", "--max-per-address", "100"});
    ASSERT_NE(0, port);
    const CrowdResult result = RunCrowd(port, Crowd, 200, seconds(40));
    const Ended ended = StopServer(server);
    EXPECT_EQ(Crowd, result.answered);
    EXPECT_EQ(0U, result.closedUnanswered);
    EXPECT_EQ(0U, CountOf(ended.transcript, "room made for a newcomer"));
  }
}

TEST(ServeCrowdTest, OneAddressChurningSilentConnectionsLocksNoSlowClientOut) {
  RaiseOwnFileLimit();
  for (const Program& program : Programs) {
    SCOPED_TRACE(program.name);
    Child server;
    const std::uint16_t port = StartProgram(server, program, {});
    ASSERT_NE(0, port);
    constexpr std::uint32_t Hostile = 0x7F090909;  // 127.9.9.9
    bool churning = true;
    std::thread churn([&] {
      std::vector<int> held;
      while (churning) {
        held.push_back(ConnectFrom(Hostile, port));
        // Far more than the silent slots, each held longer than a greeting takes.
        if (held.size() > 4000) {
          ::close(held.front());
          held.erase(held.begin());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      for (const int fd : held) {
        ::close(fd);
      }
    });
    std::this_thread::sleep_for(seconds(1));
    // Slow links: each greeting comes a second after its connect.
    constexpr std::size_t Slow = 10;
    std::vector<int> slow;
    for (std::size_t i = 0; i < Slow; ++i) {
      slow.push_back(ConnectFrom(CrowdAddress(i), port));
    }
    std::this_thread::sleep_for(seconds(1));
    std::size_t answered = 0;
    for (const int fd : slow) {
      ::send(fd, ClientGreeting.data(), ClientGreeting.size(), MSG_NOSIGNAL);
      pollfd wait{fd, POLLIN, 0};
      char bytes[16];
      if (::poll(&wait, 1, 5000) == 1 && ::recv(fd, bytes, sizeof bytes, 0) > 0) {
        ++answered;
      }
      ::close(fd);
    }
    churning = false;
    churn.join();
    const Ended ended = StopServer(server);
    EXPECT_EQ(Slow, answered);
    EXPECT_GT(CountOf(ended.transcript, "room made for a newcomer"), 0U)
        << "the churn never filled the silent slots: the test shows nothing";
  }
}

TEST(ServeCrowdTest, OutOfDescriptorsASilentClientMakesRoomForANewcomer) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan checks an object's type through a pipe of its own; with no descriptor left it reports
  // an error of its own making and ends the program.
  GTEST_SKIP() << "the sanitizers' own checks fail once the program has no descriptor left";
#endif
  RaiseOwnFileLimit();
  for (const char* binary : {MARROWVEX_SERVER_BINARY, MARROWVEX_BOT_BINARY}) {
    SCOPED_TRACE(binary);
    const std::string port = std::to_string(FreePort());
    Arguments arguments{"--nofile=200", binary};
    if (std::string(binary) == MARROWVEX_BOT_BINARY) {
      arguments.push_back("host");
    }
    arguments.push_back(port);
    Child server;
    StartProgramAt(server, "/usr/bin/prlimit", arguments, false);
    ASSERT_TRUE(WaitForOutput(server, "listening on port " + port + "\n"));
    // One address holds all the descriptors it can get (its silent clients are far fewer than
    // --max-silent) and opens a new connection for each one closed.
    constexpr std::uint32_t Hostile = 0x7F090909;  // 127.9.9.9
    const auto listening = static_cast<std::uint16_t>(std::stoi(port));
    bool holding = true;
    std::thread hold([&] {
      std::vector<pollfd> held;
      while (holding) {
        while (held.size() < 400) {
          held.push_back({ConnectFrom(Hostile, listening), POLLIN, 0});
        }
        ::poll(held.data(), held.size(), 20);
        for (pollfd& one : held) {
          if (one.revents != 0) {
            ::close(one.fd);
            one.fd = -1;
          }
        }
        held.erase(
            std::remove_if(held.begin(), held.end(), [](const pollfd& one) { return one.fd < 0; }),
            held.end());
      }
      for (const pollfd& one : held) {
        ::close(one.fd);
      }
    });
    std::this_thread::sleep_for(seconds(1));
    EXPECT_TRUE(WaitForOutput(server, "room made for a newcomer", Millis(5000)))
        << "the hostile address never used up the descriptors: the test shows nothing";
    const int newcomer = ConnectFrom(CrowdAddress(0), listening);
    const auto start = std::chrono::steady_clock::now();
    pollfd connected{newcomer, POLLOUT, 0};
    ::poll(&connected, 1, 3000);
    ::send(newcomer, ClientGreeting.data(), ClientGreeting.size(), MSG_NOSIGNAL);
    pollfd answered{newcomer, POLLIN, 0};
    char bytes[16];
    const bool got =
        ::poll(&answered, 1, 3000) == 1 && ::recv(newcomer, bytes, sizeof bytes, 0) > 0;
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(newcomer);
    holding = false;
    hold.join();
    StopServer(server);
    EXPECT_TRUE(got) << "a newcomer from another address went unanswered for 3 s";
    EXPECT_LT(waited, seconds(3));
  }
}

TEST(ServeCrowdTest, TooFewDescriptorsForTheLoopIsAnErrorWithStatusOne) {
  for (const char* binary : {MARROWVEX_SERVER_BINARY, MARROWVEX_BOT_BINARY}) {
    SCOPED_TRACE(binary);
    const bool bot = std::string(binary) == MARROWVEX_BOT_BINARY;
    Arguments arguments{"--nofile=6", binary};
    if (bot) {
      arguments.push_back("host");
    }
    arguments.push_back(std::to_string(FreePort()));
    Child child;
    StartProgramAt(child, "/usr/bin/prlimit", arguments, false);
    const Ended ended = WaitForExit(child);
    EXPECT_EQ(1, ended.exitCode);
    EXPECT_NE(std::string::npos, ended.errorText.find(": can not start: ")) << ended.errorText;
    EXPECT_EQ(std::string::npos, ended.errorText.find("terminate")) << ended.errorText;
  }
}

}  // namespace
