// The engine under both public servers, as their packaged units run them, while a crowd of
// thousands of addresses holds a silent connection each for as long as the programs let it and
// comes back at once when closed: the silent budget holds the whole crowd, through its greeting
// time and its return, and every newcomer that greets is answered. Slow: the crowd is held past
// the programs' 10 s wait for a greeting.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/posix/bot_clients.h"
#include "tests/posix/crowd_clients.h"
#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tests/support/server.h"

namespace {

using std::chrono::seconds;

TEST(ServeCrowdSlowTest, TwoThousandAddressesHoldingASilentConnectionEachLockNoNewcomerOut) {
  RaiseOwnFileLimit();
  constexpr std::size_t Addresses = 2000;
  for (const Program& program : Programs) {
    SCOPED_TRACE(program.name);
    Child server;
    const std::uint16_t port = StartPackaged(server, program, {});
    ASSERT_NE(0, port);
    const std::size_t idle = OpenFiles(server);
    SilentCrowd crowd;
    for (std::size_t i = 0; i < Addresses; ++i) {
      crowd.from.push_back(CrowdAddress(i));
    }
    crowd.port = port;
    Hold(crowd);
    const auto crowdHeld = [&] { return OpenFiles(server) >= idle + Addresses; };
    ASSERT_TRUE(WaitUntil(crowdHeld, Clock::now() + DefaultWait))
        << "the program holds " << OpenFiles(server) << " descriptors";
    // Newcomers greet while the crowd waits out its time for a greeting, is closed, and comes
    // back all at once; then a few more once it is back.
    std::size_t newcomers = 0;
    const auto greet = [&] {
      const std::string got = GreetFrom(CrowdAddress(Addresses + newcomers), port);
      EXPECT_EQ(ClientGreeting, got)
          << "newcomer " << newcomers << ", the crowd closed " << crowd.ended << " times";
      ++newcomers;
      std::this_thread::sleep_for(Millis(20));  // a newcomer now and then, not a flood
    };
    const Clock::time_point deadline = Clock::now() + seconds(40);
    while (crowd.ended < Addresses && Clock::now() < deadline) {
      greet();
    }
    EXPECT_GE(crowd.ended, Addresses) << "the crowd was not closed for its silence in time";
    EXPECT_TRUE(WaitUntil(crowdHeld, Clock::now() + DefaultWait))
        << "the crowd is not back: the program holds " << OpenFiles(server) << " descriptors";
    for (int i = 0; i < 10; ++i) {
      greet();
    }
    Stop(crowd);
    const Ended ended = StopServer(server);
    EXPECT_EQ(0U, CountOf(ended.transcript, "room made for a newcomer"));
    EXPECT_EQ(0U, CountOf(ended.transcript, "at the limit of"));
    EXPECT_GE(CountOf(ended.transcript, ": no greeting\n"), Addresses);
  }
}

}  // namespace
