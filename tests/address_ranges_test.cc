// Addresses, networks and endpoints as the servers' command lines give them.

#include "serve/address_ranges.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(AddressRangesTest, ReadsDottedQuadsWrittenOneWayOnly) {
  struct Row {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  const Row rows[] = {
      {"127.0.0.1", 0x7F000001},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF},
      {"10.20.30.40", 0x0A141E28},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.04", std::nullopt},  // octal to some readers
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.want, ParseIpv4(row.text));
    if (row.want) {
      EXPECT_EQ(row.text, Ipv4Text(*row.want));
    }
  }
}

TEST(AddressRangesTest, MatchesTheAddressesOfEachRange) {
  struct Row {
    const char* range;
    const char* inside;  // the first and last addresses of the range
    const char* last;
    const char* outside;  // just past one end, when there is such an address
  };
  const Row rows[] = {
      {"10.0.0.0/8", "10.0.0.0", "10.255.255.255", "11.0.0.0"},
      {"192.168.4.0/22", "192.168.4.0", "192.168.7.255", "192.168.8.0"},
      {"192.168.4.0/22", "192.168.4.0", "192.168.7.255", "192.168.3.255"},
      {"203.0.113.7", "203.0.113.7", "203.0.113.7", "203.0.113.8"},
      {"203.0.113.7/32", "203.0.113.7", "203.0.113.7", "203.0.113.6"},
      {"128.0.0.0/1", "128.0.0.0", "255.255.255.255", "127.255.255.255"},
      {"0.0.0.0/0", "0.0.0.0", "255.255.255.255", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.range);
    std::string error;
    const std::optional<AddressRange> range = ParseAddressRange(row.range, error);
    // Has to be an ASSERT: the lines below dereference `range`.
    ASSERT_TRUE(range) << error;
    EXPECT_TRUE(InRange(*range, *ParseIpv4(row.inside)));
    EXPECT_TRUE(InRange(*range, *ParseIpv4(row.last)));
    // The /0 range covers the whole address space, so its row has no outside address to try.
    if (row.outside != nullptr) {
      EXPECT_FALSE(InRange(*range, *ParseIpv4(row.outside)));
    }
  }
  std::string error;
  const std::vector<AddressRange> ranges = {*ParseAddressRange("10.0.0.0/8", error),
                                            *ParseAddressRange("192.0.2.1", error)};
  EXPECT_TRUE(InAnyRange(ranges, 0x0A010101));
  EXPECT_TRUE(InAnyRange(ranges, 0xC0000201));
  EXPECT_FALSE(InAnyRange(ranges, 0xC0000202));
  EXPECT_FALSE(InAnyRange({}, 0x0A010101)) << "no balancer is trusted by default";
}

TEST(AddressRangesTest, RefusesRangesWithAReason) {
  struct Row {
    const char* text;
    const char* reason;
  };
  const Row rows[] = {
      {"10.0.0.1/8", "'10.0.0.1/8' has bits set past its /8: did you mean 10.0.0.0/8?"},
      {"0.0.0.1/0", "did you mean 0.0.0.0/0?"},
      {"10.0.0.0/33", "not '10.0.0.0/33'"},
      {"10.0.0.0/08", "not '10.0.0.0/08'"},
      {"10.0.0.0/", "not '10.0.0.0/'"},
      {"10.0.0.0/-1", "not '10.0.0.0/-1'"},
      {"10.0.0/8", "not '10.0.0/8'"},
      {"10.0.0.0/8/8", "not '10.0.0.0/8/8'"},
      {"/8", "not '/8'"},
      {"::1/128", "not '::1/128'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string error;
    EXPECT_FALSE(ParseAddressRange(row.text, error));
    // Looks for the reason within the error, so a row may give just the part that matters to it.
    EXPECT_NE(std::string::npos, error.find(row.reason)) << error;
  }
}

// Port 0 and port 65535 are both accepted; 65536 no longer fits 16 bits and must be refused, not
// wrapped to 0. A port has one spelling too, so 09100 is refused.
TEST(AddressRangesTest, ReadsEndpoints) {
  struct Row {
    const char* text;
    bool valid;
    std::uint32_t address;
    std::uint16_t port;
  };
  const Row rows[] = {
      {"127.0.0.1:9100", true, 0x7F000001, 9100},
      {"0.0.0.0:0", true, 0, 0},
      {"10.1.2.3:65535", true, 0x0A010203, 65535},
      {"127.0.0.1:65536", false, 0, 0},
      {"127.0.0.1:09100", false, 0, 0},
      {"127.0.0.1:", false, 0, 0},
      {"127.0.0.1", false, 0, 0},
      {":9100", false, 0, 0},
      {"9100", false, 0, 0},
      {"localhost:9100", false, 0, 0},
      {"127.0.0.1:91:00", false, 0, 0},
      {"[::1]:9100", false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string error;
    const std::optional<Endpoint> endpoint = ParseEndpoint(row.text, error);
    // Stops the test on a mismatch, so the branch below can go by the endpoint alone.
    ASSERT_EQ(row.valid, endpoint.has_value()) << error;
    if (endpoint) {
      EXPECT_EQ(row.address, endpoint->address);
      EXPECT_EQ(row.port, endpoint->port);
    } else {
      // The error must quote the whole text given, even when only its port is wrong.
      EXPECT_NE(std::string::npos, error.find(std::string("not '") + row.text + "'")) << error;
    }
  }
}

}  // namespace
