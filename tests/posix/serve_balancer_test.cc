// Both servers behind a load balancer, as real processes: a trusted balancer's PROXY header names
// the player for limits and log lines, a header from anyone else is a bad greeting, the
// balancer's health checks leave no trace, --listen takes one address, and the metrics answer a
// scrape while games go on.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "serve/metrics.h"
#include "tests/posix/balancer_clients.h"
#include "tests/posix/bot_clients.h"
#include "tests/posix/relay_clients.h"
#include "tests/support/log_lines.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/server.h"

namespace {

// What HAProxy sends first for a player at `player` (version 1, a text line).
std::string ProxyLine(const std::string& player, std::uint16_t port) {
  return "PROXY TCP4 " + player + " 127.0.0.1 40000 " + std::to_string(port) + "\r\n";
}

// Version 2: the signature, PROXY over TCP4, and the four addresses and ports.
std::string ProxyBinary(std::uint8_t lastOctet, std::uint16_t port, bool local = false) {
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += static_cast<char>(local ? 0x20 : 0x21);
  header += static_cast<char>(local ? 0x00 : 0x11);
  header += local ? std::string("\0\0", 2) : std::string("\0\x0c", 2);
  header += std::string("\xc6\x33\x64", 3) + static_cast<char>(lastOctet);  // 198.51.100.N
  header += std::string("\x7f\x00\x00\x01", 4);
  header += std::string("\x9c\x40", 2);
  header += static_cast<char>(port >> 8);
  header += static_cast<char>(port & 0xff);
  return local ? header.substr(0, 16) : header;
}

// A player through the balancer: the header, then the greeting, in one send or two.
RawPeer Player(std::uint16_t port, const std::string& header, bool glued,
               const char* balancer = "127.0.0.1") {
  RawPeer peer = ConnectFrom(balancer, port);
  if (glued) {
    SendRaw(peer, header + "MVX 0.9");
  } else {
    SendRaw(peer, header);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SendRaw(peer, "MVX 0.9");
  }
  return peer;
}

TEST(ServeBalancerTest, APlayersAddressComesFromTheHeaderForLimitsAndTheLog) {
  Child server;
  const std::vector<std::uint16_t> ports =
      StartServer(server, {"--proxy-from", "127.0.0.0/8", "--max-per-address", "1"});
  ASSERT_EQ(1U, ports.size());
  const std::uint16_t port = ports[0];
  const std::string room = std::to_string(port);
  RawPeer first = Player(port, ProxyLine("198.51.100.7", port), true);
  EXPECT_EQ("MVX 0.9", ReadOnce(first));
  RawPeer second = Player(port, ProxyBinary(9, port), false);
  EXPECT_EQ("MVX 0.9", ReadOnce(second));
  EXPECT_EQ(Acceptance, ReadOnce(first));
  EXPECT_EQ(Acceptance, ReadOnce(second));
  // The same player again, through the balancer's other address: at its limit of one.
  RawPeer again = Player(port, ProxyLine("198.51.100.7", port), true);
  EXPECT_EQ("MVX 0.9" + Refusal, ReadExactly(again, 7 + Refusal.size()));
  SendRaw(first, "Bye!");
  EXPECT_EQ("Bye!", ReadOnce(second));
  const Ended log = StopServer(server);
  EXPECT_TRUE(HasLine(log.transcript, "game 1 room " + room +
                                          ": 198.51.100.7 vs 198.51.100.9 rounds 0 score 0:0 "
                                          "ended: first left"))
      << log.transcript;
  EXPECT_TRUE(HasLineStartingWith(log.transcript, "refused 198.51.100.7: players from that"));
  EXPECT_EQ(std::string::npos, log.transcript.find("127.0.0.1")) << log.transcript;
}

TEST(ServeBalancerTest, HeadersAreHonouredOnlyFromTrustedBalancersAndHealthChecksLeaveNoTrace) {
  Child bot;
  const std::uint16_t port = StartBotHost(bot, {"--proxy-from", "127.0.0.2"});
  ASSERT_NE(0, port);
  struct Row {
    const char* from;
    std::string bytes;
    std::string logged;  // "" : no line at all
  };
  const Row rows[] = {
      {"127.0.0.3", ProxyLine("198.51.100.7", port) + "MVX 0.9",
       "dropped 127.0.0.3: not a marrowvex peer"},
      {"127.0.0.2", "MVX 0.9", "dropped 127.0.0.2: no PROXY header"},
      {"127.0.0.2", ProxyBinary(0, port, true), ""},  // LOCAL: the balancer's own check
      {"127.0.0.2", "", ""},                          // a connect and close
  };
  for (const Row& row : rows) {
    RawPeer peer = ConnectFrom(row.from, port);
    if (!row.bytes.empty()) {
      SendRaw(peer, row.bytes);
    }
    if (row.logged.empty() && row.bytes.empty()) {
      HalfClose(peer);
    }
    EXPECT_TRUE(ReadUntilClosed(peer).closed) << row.from;
  }
  RawPeer player = Player(port, ProxyLine("198.51.100.8", port), true, "127.0.0.2");
  EXPECT_EQ("MVX 0.9" + Acceptance, ReadExactly(player, 7 + Acceptance.size()));
  SendRaw(player, "Bye!");
  EXPECT_TRUE(ReadUntilClosed(player).closed);
  const Ended log = StopServer(bot);
  for (const Row& row : rows) {
    if (!row.logged.empty()) {
      EXPECT_TRUE(HasLine(log.transcript, row.logged)) << log.transcript;
    }
  }
  EXPECT_TRUE(
      HasLine(log.transcript, "game 1: 198.51.100.8 rounds 0 bot 0 peer 0 ended: peer left"));
  EXPECT_TRUE(HasLineStartingWith(log.transcript,
                                  "host ended: games 1, stopped 0, refused 0, "
                                  "dropped 2"))
      << log.transcript;
}

TEST(ServeBalancerTest, ListenTakesOnlyTheAddressGiven) {
  Child server;
  const std::vector<std::uint16_t> ports = StartServer(server, {"--listen", "127.0.0.2"});
  ASSERT_EQ(1U, ports.size());
  EXPECT_TRUE(IsListening(ports[0]));
  RawPeer elsewhere(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ports[0]);
  to.sin_addr.s_addr = htonl(0x7F000003);  // 127.0.0.3
  EXPECT_NE(0, ::connect(elsewhere.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to));
  to.sin_addr.s_addr = htonl(0x7F000002);
  RawPeer there(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(0, ::connect(there.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to));
  StopServer(server);
}

TEST(ServeBalancerTest, AScrapeWhileGamesGoOnCountsThemAndSilentScrapersGiveWay) {
  const std::uint16_t metricsPort = FreePort();
  ASSERT_NE(0, metricsPort);
  Child server;
  const std::vector<std::uint16_t> ports =
      StartServer(server, {"--metrics", "127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_EQ(1U, ports.size());
  ASSERT_TRUE(WaitForOutput(server, "metrics on 127.0.0.1:" + std::to_string(metricsPort)));
  RawPeer waiting = ConnectFrom("127.0.0.6", ports[0]);
  SendRaw(waiting, "MVX 0.9");
  ASSERT_EQ("MVX 0.9", ReadOnce(waiting));
  const std::string text = Scrape(metricsPort, "/metrics");
  EXPECT_EQ(0U, text.rfind("HTTP/1.1 200", 0)) << text;
  for (const char* line : {"marrowvex_games_begun_total{kind=\"pair\"} 0\n",
                           "marrowvex_players_waiting 1\n", "marrowvex_silent_connections 0\n"}) {
    EXPECT_NE(std::string::npos, text.find(line)) << line << text;
  }
  EXPECT_EQ(0U, Scrape(metricsPort, "/other").rfind("HTTP/1.1 404", 0));
  // Scrapers that say nothing hold every place; a scraper that asks is answered all the same, and
  // the one silent longest has made room for it.
  std::vector<RawPeer> silent;
  for (std::size_t i = 0; i < MaxScrapers; ++i) {
    silent.push_back(ConnectWhenListening(metricsPort));
  }
  EXPECT_EQ(0U, Scrape(metricsPort).rfind("HTTP/1.1 200", 0));
  const ReadToClose first = ReadUntilClosed(silent.front(), Millis(5000));
  EXPECT_TRUE(first.closed);
  EXPECT_EQ("", first.bytes);
  StopServer(server);
}

}  // namespace
