// The bot's command line: what each form of the arguments means and what it refuses.

#include "bot/options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

// The two command words and their arguments are mixed with options before, between and after them,
// and values come both as "--seed=42" and as a word of their own, so positions must be counted
// without the options. Each ASSERT_TRUE comes before the first use of that result, because a
// refused command line leaves options empty.
TEST(BotOptionsTest, ReadsHostAndJoinWithTheirOptions) {
  const ParsedOptions host =
      ParseOptions({"--verbose", "host", "5000", "--games", "3", "--seed=42", "--rounds", "7"});
  ASSERT_TRUE(host.options) << host.error;
  EXPECT_EQ(BotMode::Host, host.options->mode);
  EXPECT_EQ(5000, host.options->port);
  EXPECT_EQ(3U, host.options->games);
  // value_or turns an absent seed into 0, which fails against 42 without reading an empty
  // optional.
  EXPECT_EQ(42U, host.options->seed.value_or(0));
  EXPECT_EQ(7U, host.options->roundLimit);
  EXPECT_TRUE(host.options->verbose);
  EXPECT_FALSE(host.options->coach);
  EXPECT_EQ(StrategyKind::Adaptive, host.options->strategy);

  const ParsedOptions join =
      ParseOptions({"join", "--strategy", "random", "192.168.1.5", "65535", "--coach"});
  ASSERT_TRUE(join.options) << join.error;
  EXPECT_EQ(BotMode::Join, join.options->mode);
  EXPECT_EQ("192.168.1.5", join.options->address);
  EXPECT_EQ(65535, join.options->port);
  EXPECT_EQ(StrategyKind::Random, join.options->strategy);
  // A seed that was not given stays absent rather than becoming 0. The round limit uses 0 for "not
  // given", which no typed value can equal, since "--rounds 0" is refused.
  EXPECT_FALSE(join.options->seed);
  EXPECT_EQ(0U, join.options->roundLimit);
  EXPECT_FALSE(join.options->verbose);
  EXPECT_TRUE(join.options->coach);

  // Port 0 is valid for host, while join refuses it and takes 1 to 65535.
  const ParsedOptions anyPort = ParseOptions({"host", "0"});
  ASSERT_TRUE(anyPort.options) << anyPort.error;
  EXPECT_EQ(0, anyPort.options->port);
  EXPECT_EQ(0U, anyPort.options->games) << "until stopped by default";

  const ParsedOptions limits =
      ParseOptions({"host", "5000", "--max-games=20000", "--max-per-address", "3", "--idle", "1",
                    "--max-silent", "7"});
  ASSERT_TRUE(limits.options) << limits.error;
  EXPECT_EQ(20000U, limits.options->limits.maxGames);
  EXPECT_EQ(3U, limits.options->limits.maxPerAddress);
  EXPECT_EQ(1U, limits.options->limits.idleSeconds);
  EXPECT_EQ(7U, limits.options->limits.maxSilent);
  // anyPort was parsed without any limit options, so it shows the defaults beside the values set
  // above.
  EXPECT_EQ(1000U, anyPort.options->limits.maxGames);
  EXPECT_EQ(20U, anyPort.options->limits.maxPerAddress);
  EXPECT_EQ(600U, anyPort.options->limits.idleSeconds) << "ten minutes by default";
  EXPECT_EQ(0U, anyPort.options->limits.maxSilent) << "0: from the open-files limit";
}

TEST(BotOptionsTest, ReadsWhereTheHostListensWhomItTrustsAndWhereItServesMetrics) {
  const ParsedOptions plain = ParseOptions({"host", "5000"});
  ASSERT_TRUE(plain.options) << plain.error;
  EXPECT_EQ(0U, plain.options->network.listenAddress) << "every local address by default";
  EXPECT_TRUE(plain.options->network.proxyFrom.empty());
  EXPECT_FALSE(plain.options->network.metrics);

  // --proxy-from may be repeated and each use adds a range. The second one has no "/bits" and
  // stands for a single address.
  const ParsedOptions set =
      ParseOptions({"host", "--listen=127.0.0.1", "5000", "--proxy-from", "172.16.0.0/12",
                    "--proxy-from", "127.0.0.1", "--metrics=127.0.0.1:0"});
  ASSERT_TRUE(set.options) << set.error;
  EXPECT_EQ(0x7F000001U, set.options->network.listenAddress);
  ASSERT_EQ(2U, set.options->network.proxyFrom.size());
  EXPECT_TRUE(InAnyRange(set.options->network.proxyFrom, 0xAC1F0001));  // 172.31.0.1
  EXPECT_TRUE(InAnyRange(set.options->network.proxyFrom, 0x7F000001));
  EXPECT_FALSE(InAnyRange(set.options->network.proxyFrom, 0xAC200001));  // 172.32.0.1
  ASSERT_TRUE(set.options->network.metrics);
  EXPECT_EQ(0, set.options->network.metrics->port) << "the system chooses; the log says which";
}

TEST(BotOptionsTest, HelpAndVersionWinOverAnythingElse) {
  struct Row {
    Words words;
    BotMode want;
  };
  // The rows put the winning option first, last and between other words, next to an unknown
  // option, a bad port and an incomplete join, none of which may turn into an error.
  const Row rows[] = {{{"--help"}, BotMode::Help},
                      {{"host", "nonsense", "-h"}, BotMode::Help},
                      {{"--bogus", "--version"}, BotMode::Version},
                      {{"join", "--version", "x"}, BotMode::Version}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.words));
    const ParsedOptions parsed = ParseOptions(row.words);
    ASSERT_TRUE(parsed.options);
    EXPECT_EQ(row.want, parsed.options->mode);
  }
}

TEST(BotOptionsTest, RefusesWhatIsWrongWithAClearReason) {
  struct Row {
    Words words;
    const char* reason;  // a piece of the error text
  };
  // Several rows sit one past a limit: 65536 for a port, 4294967296 (2^32) for a 32-bit count and
  // 18446744073709551616 (2^64) for the seed. A leading dash is read by position: "-1" where a
  // port belongs is an unknown option, but "-3" after --max-per-address is taken as its value and
  // then refused as a number.
  const Row rows[] = {
      {{}, "missing command"},
      {{"serve", "5000"}, "unknown command 'serve'"},
      {{"host"}, "host needs a PORT"},
      {{"join", "127.0.0.1"}, "join needs an ADDRESS and a PORT"},
      {{"host", "5000", "6000"}, "unexpected argument '6000'"},
      {{"host", "65536"}, "not '65536'"},
      {{"host", "-1"}, "unknown option '-1'"},
      {{"host", "+80"}, "not '+80'"},
      {{"host", "80x"}, "not '80x'"},
      {{"join", "127.0.0.1", "0"}, "from 1 to 65535"},
      {{"host", "5000", "--games"}, "--games needs a value"},
      {{"host", "5000", "--games", "many"}, "not 'many'"},
      {{"host", "5000", "--games", "4294967296"}, "not '4294967296'"},
      {{"host", "5000", "--rounds", "0"}, "at least 1"},
      {{"host", "5000", "--seed", "18446744073709551616"}, "--seed takes a number"},
      {{"host", "5000", "--strategy", "clever"}, "not 'clever'"},
      {{"host", "5000", "--fast"}, "unknown option '--fast'"},
      // A flag given a value is named, not taken for an unknown option.
      {{"host", "5000", "--verbose=yes"}, "--verbose takes no value"},
      {{"join", "127.0.0.1", "5000", "--coach="}, "--coach takes no value"},
      {{"host", "5000", "--help=1"}, "--help takes no value"},
      {{"host", "5000", "--version=0.9"}, "--version takes no value"},
      {{"join", "127.0.0.1", "5000", "--games", "2"}, "--games is for host only"},
      {{"host", "5000", "--max-games", "0"}, "--max-games takes a number of at least 1, not '0'"},
      {{"host", "5000", "--max-per-address", "-3"}, "not '-3'"},
      {{"host", "5000", "--idle", "4294967296"}, "not '4294967296'"},
      {{"join", "127.0.0.1", "5000", "--idle=5"}, "--idle is for host only"},
      {{"host", "5000", "--max-silent", "0"}, "--max-silent takes a number of at least 1, not '0'"},
      {{"join", "127.0.0.1", "5000", "--max-silent=9"}, "--max-silent is for host only"},
      {{"join", "127.0.0.1", "5000", "--max-per-address", "2"}, "--max-per-address is for host"},
      {{"host", "5000", "--listen", "0.0.0.256"}, "--listen takes an IPv4 address"},
      {{"host", "5000", "--proxy-from", "10.0.0.1/8"}, "did you mean 10.0.0.0/8?"},
      {{"host", "5000", "--metrics", "127.0.0.1"}, "--metrics takes ADDRESS:PORT"},
      {{"host", "5000", "--metrics"}, "--metrics needs a value"},
      {{"join", "127.0.0.1", "5000", "--listen=127.0.0.1"}, "--listen is for host only"},
      {{"join", "127.0.0.1", "5000", "--proxy-from", "127.0.0.1"}, "--proxy-from is for host"},
      {{"join", "127.0.0.1", "5000", "--metrics=127.0.0.1:9100"}, "--metrics is for host only"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.words));
    const ParsedOptions parsed = ParseOptions(row.words);
    // Both halves are checked, as a refusal must leave options empty and also give the reason.
    // EXPECT rather than ASSERT lets the remaining rows run after one fails.
    EXPECT_FALSE(parsed.options);
    EXPECT_NE(std::string::npos, parsed.error.find(row.reason)) << parsed.error;
  }
}

TEST(BotOptionsTest, DoubleDashEndsTheOptions) {
  // "--seed 1" is still read as an option, but after "--" the words are join, its address and its
  // port. "--x" would otherwise be an unknown option; that it is accepted also shows that parsing
  // does not check the form of a join address.
  const ParsedOptions parsed = ParseOptions({"--seed", "1", "--", "join", "--x", "5000"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ("--x", parsed.options->address);
}

}  // namespace
