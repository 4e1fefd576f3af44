#pragma once

#include <cstdint>
#include <string>

#include "tests/support/peer.h"
#include "tests/support/process.h"

// What a load balancer and a metrics scraper send to the servers (marrowvex-bot's host,
// marrowvex-server) over loopback.

// Version 2's fixed start: signature, version and command, family, length.
inline constexpr std::size_t ProxyBinaryStart = 16;
// A TCP over IPv4 block: two addresses and two ports.
inline constexpr std::size_t ProxyIpv4Block = 12;
// A field (TLV) of version 2: its type, its length, then its value.
inline constexpr std::size_t ProxyFieldHead = 3;

// A version 2 header of exactly `length` bytes (at least 46) for a TCP player at 198.51.100.N
// (N = `lastOctet`) coming to `port`: after the addresses, a host name field and a NOOP field
// that fills the rest, as a balancer adds fields of its own.
inline std::string ProxyBinaryOfLength(std::uint8_t lastOctet, std::uint16_t port,
                                       std::size_t length) {
  const std::string authority = "play.example";
  std::string header("\r\n\r\n\0\r\nQUIT\n\x21\x11", 14);
  const std::size_t rest = length - ProxyBinaryStart;
  header += static_cast<char>(rest >> 8);
  header += static_cast<char>(rest & 0xff);
  header += std::string("\xc6\x33\x64", 3) + static_cast<char>(lastOctet);
  header += std::string("\x7f\x00\x00\x01\x9c\x40", 6);  // 127.0.0.1, source port 40000
  header += static_cast<char>(port >> 8);
  header += static_cast<char>(port & 0xff);
  header += std::string("\x02\x00", 2) + static_cast<char>(authority.size()) + authority;
  const std::size_t padding = length - header.size() - ProxyFieldHead;
  header += std::string("\x04", 1) + static_cast<char>(padding >> 8) +
            static_cast<char>(padding & 0xff) + std::string(padding, '\0');
  return header;
}

// Version 2's LOCAL header, naming no player: a balancer's own health check.
inline const std::string ProxyHealthCheck("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);

// The port of the metrics listener that the program said it opened on 127.0.0.1 (--metrics
// 127.0.0.1:0); 0 when it said none in time. The log writes each line whole.
inline std::uint16_t MetricsPort(Child& program) {
  const std::string said = "metrics on 127.0.0.1:";
  if (!WaitForOutput(program, said)) {
    return 0;
  }
  const std::size_t start = program.transcript.find(said) + said.size();
  const std::size_t end = program.transcript.find('\n', start);
  if (end == std::string::npos) {
    return 0;
  }
  return static_cast<std::uint16_t>(std::stoul(program.transcript.substr(start, end - start)));
}

// One request for `path` to 127.0.0.1:`port`: the whole answer, headers and all.
inline std::string Scrape(std::uint16_t port, const std::string& path = "/metrics") {
  RawPeer scraper = ConnectWhenListening(port);
  SendRaw(scraper, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return ReadUntilClosed(scraper).bytes;
}
