#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/command_line.h"

// IPv4 addresses as the servers' command lines and the PROXY header give them. Addresses are in
// host order: 127.0.0.1 is 0x7F000001.

// A dotted quad: exactly four decimal numbers 0..255 joined by single dots. A number with a
// leading zero ("010") is refused, since some readers take it as octal and we would not agree
// with them on which address was meant.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);

// The dotted quad of `address`.
std::string Ipv4Text(std::uint32_t address);

// A network: the addresses whose first `bits` bits are those of `network`.
struct AddressRange {
  std::uint32_t network = 0;
  std::uint32_t mask = 0;  // `bits` one bits from the top
};

// ADDRESS or ADDRESS/BITS (0..32, no leading zero); ADDRESS alone is the one address. A range
// with bits set below its mask ("10.0.0.1/8") is refused with a hint, rather than read as one of
// the two things it could mean. On failure `error` says why, naming the text.
std::optional<AddressRange> ParseAddressRange(std::string_view text, std::string& error);

bool InRange(const AddressRange& range, std::uint32_t address);
bool InAnyRange(const std::vector<AddressRange>& ranges, std::uint32_t address);

// An address and a port to listen on.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;  // 0: the system chooses; whoever listens says which it got
};

// ADDRESS:PORT with a dotted quad and a port 0..65535. On failure `error` says why.
std::optional<Endpoint> ParseEndpoint(std::string_view text, std::string& error);

// Where a server listens and whom it trusts: the options marrowvex-server and marrowvex-bot host
// share.
struct NetworkOptions {
  std::uint32_t listenAddress = 0;      // --listen; 0: every local address
  std::vector<AddressRange> proxyFrom;  // --proxy-from, each given; none: no balancer trusted
  std::optional<Endpoint> metrics;      // --metrics; unset: no metrics served
};

// Whether `name` is one of --listen, --proxy-from and --metrics.
bool IsNetworkOption(std::string_view name);

// Applies one of them with its value: --proxy-from adds a range, the others replace what was
// given before. An error text naming the option on failure, empty on success.
std::string ApplyNetworkOption(NetworkOptions& options, const ValueOption& option);
