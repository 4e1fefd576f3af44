// The PROXY header a trusted balancer sends: which headers name which player, how many bytes they
// take, and which bytes are refused, in one receive or in pieces.

#include "serve/proxy_header.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "game/protocol.h"

namespace {

using namespace std::string_literals;

const std::string Signature = "\r\n\r\n\0\r\nQUIT\n"s;

// A version 2 header: signature, version and command, family and transport, length, `rest`.
std::string Binary(std::uint8_t versionCommand, std::uint8_t family, const std::string& rest) {
  return Signature + static_cast<char>(versionCommand) + static_cast<char>(family) +
         static_cast<char>(rest.size() >> 8U) + static_cast<char>(rest.size() & 0xFFU) + rest;
}

// 203.0.113.7 port 40000 to 10.0.0.1 port 443.
const std::string Ipv4Block = "\xCB\x00\x71\x07\x0A\x00\x00\x01\x9C\x40\x01\xBB"s;
// ::ffff:10.1.2.3 port 1000 to ::1 port 80.
const std::string MappedBlock = "\0\0\0\0\0\0\0\0\0\0\xFF\xFF\x0A\x01\x02\x03"s +
                                std::string(15, '\0') + "\x01\x03\xE8\x00\x50"s;
// 2001:db8::1 to ::1, ports as above.
const std::string Ipv6Block = "\x20\x01\x0D\xB8"s + std::string(11, '\0') + "\x01"s +
                              std::string(15, '\0') + "\x01\x03\xE8\x00\x50"s;
// A balancer's extra fields: an endpoint id (type 0xEA) and a NOOP (type 0x04).
const std::string Tlvs = "\xEA\x00\x05vpc-1\x04\x00\x02xx"s;

constexpr std::uint32_t Player = 0xCB007107;  // 203.0.113.7
constexpr std::uint32_t Mapped = 0x0A010203;  // 10.1.2.3

// A line of exactly `size` bytes: "PROXY UNKNOWN " and padding before CR LF.
std::string UnknownLineOf(std::size_t size) {
  const std::string head = "PROXY UNKNOWN ";
  return head + std::string(size - head.size() - 2, 'x') + "\r\n";
}

struct ValidRow {
  std::string header;
  ProxyCommand command;
  std::optional<std::uint32_t> source;
  std::uint16_t sourcePort;
};

TEST(ProxyHeaderTest, ReadsEachValidHeaderWholeInPiecesAndGluedToTheGreeting) {
  const ValidRow rows[] = {
      // Version 1.
      {"PROXY TCP4 203.0.113.7 10.0.0.1 40000 443\r\n", ProxyCommand::Proxy, Player, 40000},
      {"PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", ProxyCommand::Proxy, 0, 0},
      {"PROXY TCP6 ::ffff:10.1.2.3 ::1 1000 80\r\n", ProxyCommand::Proxy, Mapped, 1000},
      {"PROXY TCP6 0:0:0:0:0:FFFF:0A01:0203 ::1 1000 80\r\n", ProxyCommand::Proxy, Mapped, 1000},
      {"PROXY TCP6 2001:db8::1 2001:DB8:0:0:0:0:0:2 1000 80\r\n", ProxyCommand::Proxy, std::nullopt,
       1000},
      {"PROXY TCP6 :: 1:: 1 2\r\n", ProxyCommand::Proxy, std::nullopt, 1},
      {"PROXY UNKNOWN\r\n", ProxyCommand::Local, std::nullopt, 0},
      {"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", ProxyCommand::Local, std::nullopt, 0},
      {UnknownLineOf(ProxyLineLimit), ProxyCommand::Local, std::nullopt, 0},
      // Version 2.
      {Binary(0x21, 0x11, Ipv4Block), ProxyCommand::Proxy, Player, 40000},
      {Binary(0x21, 0x11, Ipv4Block + Tlvs), ProxyCommand::Proxy, Player, 40000},
      {Binary(0x21, 0x21, MappedBlock), ProxyCommand::Proxy, Mapped, 1000},
      {Binary(0x21, 0x21, Ipv6Block + Tlvs), ProxyCommand::Proxy, std::nullopt, 1000},
      {Binary(0x21, 0x12, Ipv4Block), ProxyCommand::Proxy, std::nullopt, 0},  // UDP
      {Binary(0x21, 0x31, std::string(216, 'u')), ProxyCommand::Proxy, std::nullopt, 0},
      {Binary(0x21, 0x00, ""), ProxyCommand::Local, std::nullopt, 0},
      {Binary(0x20, 0x00, ""), ProxyCommand::Local, std::nullopt, 0},
      // LOCAL's family and addresses are skipped unread, whatever they are.
      {Binary(0x20, 0xFF, Tlvs), ProxyCommand::Local, std::nullopt, 0},
      {Binary(0x20, 0x11, Ipv4Block), ProxyCommand::Local, std::nullopt, 0},
      {Binary(0x21, 0x11, Ipv4Block + std::string(ProxyBinaryLimit - 16 - 12, 't')),
       ProxyCommand::Proxy, Player, 40000},
  };
  const std::string greeting(Greeting);
  for (const ValidRow& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.header.substr(0, 60)));
    for (const std::string& received : {row.header, row.header + greeting}) {
      const ProxyHeader header = ReadProxyHeader(received);
      ASSERT_EQ(ProxyVerdict::Valid, header.verdict) << header.reason;
      EXPECT_EQ(row.command, header.command);
      EXPECT_EQ(row.source, header.source);
      EXPECT_EQ(row.sourcePort, header.sourcePort);
      ASSERT_EQ(row.header.size(), header.length);
      EXPECT_EQ(received.substr(row.header.size()), received == row.header ? "" : greeting);
    }
    for (std::size_t cut = 0; cut < row.header.size(); ++cut) {
      const ProxyHeader part = ReadProxyHeader(std::string_view(row.header).substr(0, cut));
      ASSERT_EQ(ProxyVerdict::Incomplete, part.verdict) << cut << " bytes: " << part.reason;
    }
  }
}

TEST(ProxyHeaderTest, RefusesWhatIsNotAValidHeaderWithAReason) {
  struct Row {
    std::string received;
    const char* reason;
  };
  const Row rows[] = {
      // No header at all: a client's greeting, or another protocol.
      {std::string(Greeting), "no PROXY header"},
      {"GET / HTTP/1.0\r\n\r\n", "no PROXY header"},
      {"PROXY\r\n", "no PROXY header"},
      {"proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", "no PROXY header"},
      // Version 1 lines.
      {"PROXY tcp4 1.2.3.4 5.6.7.8 1 2\r\n", "unknown protocol"},
      {"PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", "unknown protocol"},
      {"PROXY UNKNOWNX\r\n", "unknown protocol"},
      {"PROXY \r\n", "unknown protocol"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", "not five words"},
      {"PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", "not five words"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", "not five words"},
      {"PROXY TCP4 256.2.3.4 5.6.7.8 1 2\r\n", "bad IPv4 address"},
      {"PROXY TCP4 1.2.3.04 5.6.7.8 1 2\r\n", "bad IPv4 address"},
      {"PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n", "bad IPv4 address"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8.9 1 2\r\n", "bad IPv4 address"},
      {"PROXY TCP4 ::1 ::1 1 2\r\n", "bad IPv4 address"},
      {"PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", "bad IPv6 address"},
      {"PROXY TCP6 1::2::3 ::1 1 2\r\n", "bad IPv6 address"},
      {"PROXY TCP6 12345::1 ::1 1 2\r\n", "bad IPv6 address"},
      {"PROXY TCP6 1:2:3:4:5:6:7:8:9 ::1 1 2\r\n", "bad IPv6 address"},
      {"PROXY TCP6 1:2:3:4:5:6:7 ::1 1 2\r\n", "bad IPv6 address"},
      {"PROXY TCP6 1:2:3:4::5:6:7:8 ::1 1 2\r\n", "bad IPv6 address"},
      {"PROXY TCP6 ::g ::1 1 2\r\n", "bad IPv6 address"},
      {"PROXY TCP6 ::1: ::1 1 2\r\n", "bad IPv6 address"},
      {"PROXY TCP6 ::ffff:1.2.3.256 ::1 1 2\r\n", "bad IPv6 address"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", "bad port"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 080\r\n", "bad port"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 -1 2\r\n", "bad port"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n", "bad port"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "ends without CR"},
      {"PROXY TCP4 1.2.3.4\r5.6.7.8 1 2\r\n", "CR inside"},
      {UnknownLineOf(ProxyLineLimit + 1), "longer than 107 bytes"},
      {"PROXY TCP4 " + std::string(200, '1'), "longer than 107 bytes"},
      // Version 2 headers.
      {Binary(0x11, 0x11, Ipv4Block), "version not 2"},
      {Binary(0x31, 0x11, Ipv4Block), "version not 2"},
      {Binary(0x22, 0x11, Ipv4Block), "unknown PROXY command"},
      {Binary(0x2F, 0x11, Ipv4Block), "unknown PROXY command"},
      {Binary(0x21, 0x13, Ipv4Block), "unknown PROXY address family"},
      {Binary(0x21, 0x41, Ipv4Block), "unknown PROXY address family"},
      {Binary(0x21, 0x01, Ipv4Block), "unknown PROXY address family"},
      {Binary(0x21, 0x11, Ipv4Block.substr(0, 11)), "addresses cut short"},
      {Binary(0x21, 0x21, Ipv4Block), "addresses cut short"},
      {Binary(0x21, 0x31, Ipv6Block), "addresses cut short"},
      {Binary(0x21, 0x11, Ipv4Block + std::string(ProxyBinaryLimit - 16 - 12 + 1, 't')),
       "too long"},
      {"\r\n\r\n\0\r\nQUIX\n\x21\x11\x00\x0C"s + Ipv4Block, "no PROXY header"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.received.substr(0, 60)));
    const ProxyHeader header = ReadProxyHeader(row.received);
    EXPECT_EQ(ProxyVerdict::Invalid, header.verdict);
    EXPECT_NE(std::string::npos, header.reason.find(row.reason)) << header.reason;
    EXPECT_FALSE(header.source);
    // More bytes never make a refused header good.
    EXPECT_EQ(ProxyVerdict::Invalid, ReadProxyHeader(row.received + "PROXY UNKNOWN\r\n").verdict);
  }
}

// A connection that cannot be a header is known as soon as the bytes say so, not after a wait
// for the whole header or the greeting's deadline.
TEST(ProxyHeaderTest, RefusesAsSoonAsTheFirstBytesTell) {
  const std::string rows[] = {
      "M",                              // a client greeting the game right away
      "\r\n\r\nX",                      // a broken signature
      "PROXY\t",                        // a broken prefix
      "PROXY TCP4 1.2.3.4\n",           // a bare line feed
      Signature + "\x11",               // version 1 in a binary header
      Signature + "\x21\x99",           // an unknown family
      Signature + "\x21\x11\xFF\xFF",   // a length beyond what we hold
      Signature + "\x21\x11\x00\x0B"s,  // too short for its addresses
  };
  for (const std::string& received : rows) {
    SCOPED_TRACE(testing::PrintToString(received));
    EXPECT_EQ(ProxyVerdict::Invalid, ReadProxyHeader(received).verdict);
  }
  EXPECT_EQ(ProxyVerdict::Incomplete, ReadProxyHeader("").verdict);
}

}  // namespace
