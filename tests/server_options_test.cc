// The server's command line: which rooms and limits each form of the arguments gives, and what it
// refuses.

#include "server/options.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;
using Ports = std::vector<std::uint16_t>;

// Rooms come out in the order of the words, not sorted: "5002", "5000-5001" gives 5002, 5000,
// 5001. A range includes both ends, so 7000-7000 is one room. 65534-65535 ends at the highest
// port, where a 16-bit counter stepping past the last one would wrap to 0. An option between two
// ports does not end the list.
TEST(ServerOptionsTest, ReadsRoomsInTheOrderGiven) {
  struct Row {
    Words words;
    Ports want;
  };
  const Row rows[] = {
      {{"5000"}, {5000}},      {{"1"}, {1}},
      {{"65535"}, {65535}},    {{"5002", "5000-5001"}, {5002, 5000, 5001}},
      {{"7000-7000"}, {7000}}, {{"65534-65535", "--verbose", "9"}, {65534, 65535, 9}},
      {{"--", "80"}, {80}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.words));
    const ParsedServerOptions parsed = ParseServerOptions(row.words);
    // options is empty on a refusal, so this has to stop the test before the lines below
    // dereference it; the stream then shows why the words were refused.
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(ServerMode::Serve, parsed.options->mode);
    EXPECT_EQ(row.want, parsed.options->ports);
  }
}

TEST(ServerOptionsTest, TakesAsManyRoomsAsTheLimitAllows) {
  // With a limit of 1024 this is "6023": both ends of 5000-6023 count, which makes exactly 1024
  // rooms.
  const std::string last = std::to_string(5000 + MaxRooms - 1);
  const ParsedServerOptions full = ParseServerOptions({"5000-" + last});
  ASSERT_TRUE(full.options) << full.error;
  // Fatal on a mismatch, since front() and back() on an empty list would be undefined.
  ASSERT_EQ(MaxRooms, full.options->ports.size());
  EXPECT_EQ(5000, full.options->ports.front());
  EXPECT_EQ(std::to_string(full.options->ports.back()), last);

  // The limit counts every word's rooms together, not each range alone.
  const ParsedServerOptions oneMore = ParseServerOptions({"4999", "5000-" + last});
  EXPECT_FALSE(oneMore.options);
  EXPECT_NE(std::string::npos, oneMore.error.find("at most 1024 rooms")) << oneMore.error;
}

TEST(ServerOptionsTest, ReadsTheLimitsAndKeepsTheDefaultsOtherwise) {
  const ParsedServerOptions plain = ParseServerOptions({"5000"});
  ASSERT_TRUE(plain.options) << plain.error;
  EXPECT_EQ(300U, plain.options->partnerWaitSeconds);
  EXPECT_FALSE(plain.options->botAfterSeconds) << "no game against the computer unless asked";
  EXPECT_EQ(1000U, plain.options->limits.maxGames);
  EXPECT_EQ(20U, plain.options->limits.maxPerAddress);
  EXPECT_EQ(600U, plain.options->limits.idleSeconds);
  EXPECT_EQ(0U, plain.options->limits.maxSilent) << "0: from the open-files limit";
  EXPECT_FALSE(plain.options->verbose);

  // Values come both as a separate word and after "=", with the room in between, to show that
  // either form consumes just its own value. 4294967295 is the largest 32-bit unsigned number;
  // 4294967296, one more, is among the refusals further down.
  const ParsedServerOptions set = ParseServerOptions(
      {"--partner-wait", "30", "5000", "--bot-after=10", "--max-games", "4294967295",
       "--max-per-address=2", "--idle", "1", "--max-silent", "7", "--verbose", "--idle", "9"});
  ASSERT_TRUE(set.options) << set.error;
  EXPECT_EQ(30U, set.options->partnerWaitSeconds);
  // A missing value becomes 0 here, which differs from 10, so the check fails without reading an
  // empty optional.
  EXPECT_EQ(10U, set.options->botAfterSeconds.value_or(0));
  EXPECT_EQ(4294967295U, set.options->limits.maxGames);
  EXPECT_EQ(2U, set.options->limits.maxPerAddress);
  EXPECT_EQ(9U, set.options->limits.idleSeconds) << "a repeated option: the last one counts";
  EXPECT_EQ(7U, set.options->limits.maxSilent);
  EXPECT_TRUE(set.options->verbose);
}

TEST(ServerOptionsTest, ReadsWhereToListenWhomToTrustAndWhereToServeMetrics) {
  const ParsedServerOptions plain = ParseServerOptions({"5000"});
  ASSERT_TRUE(plain.options) << plain.error;
  EXPECT_EQ(0U, plain.options->network.listenAddress) << "every local address by default";
  EXPECT_TRUE(plain.options->network.proxyFrom.empty()) << "no balancer trusted by default";
  EXPECT_FALSE(plain.options->network.metrics) << "no metrics unless asked";

  // --listen and --proxy-from are both repeated, with opposite results: the second --listen
  // replaces the first, while the second --proxy-from adds to the list.
  const ParsedServerOptions set =
      ParseServerOptions({"--listen", "192.0.2.10", "5000", "--proxy-from=10.0.0.0/8", "--metrics",
                          "127.0.0.1:9100", "--proxy-from", "192.0.2.1", "--listen=127.0.0.2"});
  ASSERT_TRUE(set.options) << set.error;
  EXPECT_EQ(0x7F000002U, set.options->network.listenAddress) << "the last one counts";
  ASSERT_EQ(2U, set.options->network.proxyFrom.size()) << "every balancer given is trusted";
  EXPECT_TRUE(InAnyRange(set.options->network.proxyFrom, 0x0AFFFFFF));
  EXPECT_TRUE(InAnyRange(set.options->network.proxyFrom, 0xC0000201));
  EXPECT_FALSE(InAnyRange(set.options->network.proxyFrom, 0xC0000202));
  ASSERT_TRUE(set.options->network.metrics);
  EXPECT_EQ(0x7F000001U, set.options->network.metrics->address);
  EXPECT_EQ(9100, set.options->network.metrics->port);
}

TEST(ServerOptionsTest, HelpAndVersionWinOverAnythingElse) {
  struct Row {
    Words words;
    ServerMode want;
  };
  // Words that would be refused on their own stand before the request and must not hide it. In the
  // third row --idle lacks a value, yet the --version after it counts as a request and not as that
  // value. The last row has both requests and expects the one given first.
  const Row rows[] = {{{"--help"}, ServerMode::Help},
                      {{"0", "5000-4000", "-h"}, ServerMode::Help},
                      {{"--bogus", "--idle", "--version"}, ServerMode::Version},
                      {{"--version", "--help"}, ServerMode::Version}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.words));
    const ParsedServerOptions parsed = ParseServerOptions(row.words);
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(row.want, parsed.options->mode);
  }
  // After "--" they are rooms, and not rooms that exist.
  const ParsedServerOptions asWord = ParseServerOptions({"5000", "--", "--help"});
  EXPECT_FALSE(asWord.options);
  EXPECT_NE(std::string::npos, asWord.error.find("not '--help'")) << asWord.error;
}

TEST(ServerOptionsTest, RefusesWhatIsWrongWithAClearReason) {
  struct Row {
    Words words;
    const char* reason;  // a piece of the error text
  };
  const Row rows[] = {
      {{}, "missing PORT"},
      {{"--verbose"}, "missing PORT"},
      // Ports and ranges out of bounds or malformed.
      {{"0"}, "from 1 to 65535 or a range FIRST-LAST, not '0'"},
      {{"65536"}, "not '65536'"},
      {{"0-10"}, "not '0-10'"},
      {{"5000-65536"}, "not '5000-65536'"},
      {{"+80"}, "not '+80'"},
      {{"80x"}, "not '80x'"},
      {{"5000-"}, "not '5000-'"},
      {{"5000--5001"}, "not '5000--5001'"},
      {{"5000-5001-5002"}, "not '5000-5001-5002'"},
      {{"five"}, "not 'five'"},
      {{""}, "not ''"},
      {{"-5000"}, "unknown option '-5000'"},
      {{"5099-5000"}, "the range '5099-5000' ends below where it starts"},
      // Each room once, whether named alone or inside a range.
      {{"5000", "5000"}, "port 5000 is given twice"},
      {{"5000-5010", "5005"}, "port 5005 is given twice"},
      {{"5010", "5000-5020"}, "port 5010 is given twice"},
      // Too many rooms, also with the full range of ports.
      {{"1-65535"}, "at most 1024 rooms"},
      {{"1000-2024"}, "at most 1024 rooms"},
      // Options and their values.
      {{"5000", "--idle"}, "--idle needs a value"},
      {{"5000", "--bot-after"}, "--bot-after needs a value"},
      {{"5000", "--partner-wait", "0"}, "--partner-wait takes a number of at least 1, not '0'"},
      {{"5000", "--bot-after=0"}, "--bot-after takes a number of at least 1, not '0'"},
      {{"5000", "--max-games", "0"}, "--max-games takes a number of at least 1"},
      {{"5000", "--max-per-address", "-3"}, "not '-3'"},
      {{"5000", "--max-silent", "4294967296"}, "not '4294967296'"},
      {{"5000", "--idle="}, "--idle takes a number of at least 1, not ''"},
      {{"5000", "--idle", "1.5"}, "not '1.5'"},
      {{"5000", "--fast"}, "unknown option '--fast'"},
      // A flag given a value is named, not taken for an unknown option; the bot's own is unknown.
      {{"5000", "--verbose=yes"}, "--verbose takes no value"},
      {{"5000", "--verbose="}, "--verbose takes no value"},
      {{"5000", "--help=1"}, "--help takes no value"},
      {{"5000", "--version=0.9"}, "--version takes no value"},
      {{"5000", "--coach=1"}, "unknown option '--coach'"},
      {{"5000", "--games", "3"}, "unknown option '--games'"},
      // Addresses.
      {{"5000", "--listen"}, "--listen needs a value"},
      {{"5000", "--listen", "localhost"},
       "--listen takes an IPv4 address such as 127.0.0.1, not "
       "'localhost'"},
      {{"5000", "--listen", "127.0.0.01"}, "not '127.0.0.01'"},
      {{"5000", "--listen=::1"}, "not '::1'"},
      {{"5000", "--proxy-from", "10.0.0.0/33"},
       "--proxy-from takes an IPv4 address or "
       "ADDRESS/BITS such as 10.0.0.0/8, not "
       "'10.0.0.0/33'"},
      {{"5000", "--proxy-from=10.1.2.3/16"},
       "--proxy-from '10.1.2.3/16' has bits set past its "
       "/16: did you mean 10.1.0.0/16?"},
      {{"5000", "--proxy-from", ""}, "not ''"},
      {{"5000", "--metrics", "9100"},
       "--metrics takes ADDRESS:PORT such as 127.0.0.1:9100, "
       "not '9100'"},
      {{"5000", "--metrics", "localhost:9100"}, "not 'localhost:9100'"},
      {{"5000", "--metrics=127.0.0.1:65536"}, "not '127.0.0.1:65536'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.words));
    const ParsedServerOptions parsed = ParseServerOptions(row.words);
    // Not fatal, so the reason is still compared and the remaining rows still run when one is
    // wrongly accepted.
    EXPECT_FALSE(parsed.options);
    EXPECT_NE(std::string::npos, parsed.error.find(row.reason)) << parsed.error;
  }
}

}  // namespace
