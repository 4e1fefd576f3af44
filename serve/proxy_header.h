#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The PROXY protocol header that a load balancer sends first on each connection it passes on,
// naming the player it comes from: version 1, a text line, or version 2, binary. Only connections
// from a trusted balancer may carry one; from anyone else those bytes are a bad greeting.

// The longest version 1 line, its CR LF included.
inline constexpr std::size_t ProxyLineLimit = 107;
// The longest version 2 header we take. The published limit is 16 + 65535 bytes, but a balancer's
// extra fields (a cloud endpoint's id, a TLS summary) take tens or hundreds of bytes, and a
// connection must not make the server hold 64 KiB before it has said who it is.
inline constexpr std::size_t ProxyBinaryLimit = 4096;

enum class ProxyVerdict {
  Incomplete,  // a header may still follow: wait for more bytes
  Invalid,     // no valid header: drop the connection and log `reason`
  Valid,
};

enum class ProxyCommand {
  // No player named: the balancer's own connection (a health check: version 2's LOCAL), or one it
  // could not name (version 1's UNKNOWN, version 2's UNSPEC family). Neither a player nor logged.
  Local,
  // A player's connection, passed on. Without `source` the player's address is one we cannot key
  // limits and log lines on (IPv6, a UNIX socket, or UDP): the caller drops the connection. Using
  // the balancer's address instead would put every such player under one address, where one of
  // them could use up the per-address limit for all.
  Proxy,
};

struct ProxyHeader {
  ProxyVerdict verdict = ProxyVerdict::Incomplete;
  ProxyCommand command = ProxyCommand::Local;
  // The player's address and port (host order), for a TCP connection over IPv4, or over IPv6
  // from an IPv4-mapped address (::ffff:a.b.c.d, as a dual-stack balancer names IPv4 players).
  std::optional<std::uint32_t> source;
  std::uint16_t sourcePort = 0;
  std::size_t length = 0;   // Valid: the header's bytes; what follows them is the greeting
  std::string_view reason;  // Invalid: a few fixed words for the log
};

// Reads the header at the start of `received`, the bytes received so far. Never reads past them.
// A verdict depends only on the bytes it needs: once Valid or Invalid, more bytes change nothing,
// so the caller may ask again after every receive until it is not Incomplete. Incomplete never
// lasts beyond ProxyLineLimit bytes for version 1 or ProxyBinaryLimit for version 2.
ProxyHeader ReadProxyHeader(std::string_view received);
