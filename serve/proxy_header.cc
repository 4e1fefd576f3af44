#include "serve/proxy_header.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include <asio/ip/address_v6.hpp>

#include "serve/address_ranges.h"
#include "serve/command_line.h"

namespace {

constexpr std::string_view LinePrefix = "PROXY ";
constexpr std::string_view BinarySignature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t BinaryFixedPart = 16;  // signature, version and command, family, length
constexpr std::uint16_t MaxPort = std::numeric_limits<std::uint16_t>::max();

// Version 2's fields: the high nibble of byte 12 is the version, the low one the command; byte
// 13 is the address family and the transport.
constexpr std::size_t VersionByte = 12;
constexpr std::size_t FamilyByte = 13;
constexpr std::size_t LengthByte = 14;
constexpr unsigned BinaryVersion = 2;
constexpr unsigned LocalCommand = 0;
constexpr unsigned ProxyCommandCode = 1;

enum class Family : std::uint8_t {
  Unspecified = 0x00,
  Tcp4 = 0x11,
  Udp4 = 0x12,
  Tcp6 = 0x21,
  Udp6 = 0x22,
  UnixStream = 0x31,
  UnixDatagram = 0x32,
};

// The address block each family begins with: two addresses, then two ports where there are.
constexpr std::size_t Ipv4Block = 12;
constexpr std::size_t Ipv6Block = 36;
constexpr std::size_t UnixBlock = 216;
constexpr std::size_t Ipv4Bytes = 4;
constexpr std::size_t Ipv6Bytes = 16;
constexpr std::size_t PortBytes = 2;
constexpr unsigned ByteBits = 8;

using Ipv6Address = std::array<std::uint8_t, Ipv6Bytes>;

ProxyHeader Invalid(std::string_view reason) {
  ProxyHeader header;
  header.verdict = ProxyVerdict::Invalid;
  header.reason = reason;
  return header;
}

ProxyHeader Valid(ProxyCommand command, std::size_t length) {
  ProxyHeader header;
  header.verdict = ProxyVerdict::Valid;
  header.command = command;
  header.length = length;
  return header;
}

// Whether `received` so far agrees with `expected`, as far as either goes.
bool AgreesWith(std::string_view received, std::string_view expected) {
  const std::size_t common = std::min(received.size(), expected.size());
  return received.substr(0, common) == expected.substr(0, common);
}

std::uint8_t ByteAt(std::string_view bytes, std::size_t index) {
  return static_cast<std::uint8_t>(bytes[index]);
}

// `bytes` (at most four) as a number in network order.
std::uint32_t BigEndian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    value = value << ByteBits | ByteAt(bytes, i);
  }
  return value;
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it maps.
std::optional<std::uint32_t> MappedIpv4(const Ipv6Address& address) {
  constexpr std::size_t MarkAt = 10;
  constexpr std::uint8_t Mark = 0xFF;
  const bool mapped = std::all_of(address.begin(), address.begin() + MarkAt,
                                  [](std::uint8_t byte) { return byte == 0; }) &&
                      address[MarkAt] == Mark && address[MarkAt + 1] == Mark;
  if (!mapped) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (std::size_t i = MarkAt + 2; i < Ipv6Bytes; ++i) {
    value = value << ByteBits | address[i];
  }
  return value;
}

// An IPv6 address as text, read by the system's own parser; a zone ("%eth0") names no player.
std::optional<Ipv6Address> ParseIpv6(std::string_view text) {
  if (text.find('%') != std::string_view::npos) {
    return std::nullopt;
  }
  asio::error_code error;
  const asio::ip::address_v6 address = asio::ip::make_address_v6(std::string(text), error);
  if (error) {
    return std::nullopt;
  }
  return address.to_bytes();
}

// The words of a line, split at single spaces; an empty word means two spaces or an outer one.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  for (;;) {
    const std::size_t space = line.find(' ');
    words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) {
      return words;
    }
    line.remove_prefix(space + 1);
  }
}

// Version 1's line after "PROXY " and before CR LF: "UNKNOWN" and anything, or "TCP4" or "TCP6"
// with the source and destination addresses and ports.
ProxyHeader ParseLine(std::string_view line, std::size_t length) {
  const std::vector<std::string_view> words = Words(line);
  if (words.front() == "UNKNOWN") {
    return Valid(ProxyCommand::Local, length);  // whatever follows is the balancer's to say
  }
  const bool tcp4 = words.front() == "TCP4";
  if (!tcp4 && words.front() != "TCP6") {
    return Invalid("unknown protocol in PROXY line");
  }
  constexpr std::size_t WordCount = 5;
  if (words.size() != WordCount) {
    return Invalid("PROXY line not five words");
  }
  const auto sourcePort = ParsePlainNumber<std::uint16_t>(words[3], MaxPort);
  const auto destinationPort = ParsePlainNumber<std::uint16_t>(words[4], MaxPort);
  if (!sourcePort || !destinationPort) {
    return Invalid("bad port in PROXY line");
  }
  ProxyHeader header = Valid(ProxyCommand::Proxy, length);
  header.sourcePort = *sourcePort;
  if (tcp4) {
    header.source = ParseIpv4(words[1]);
    if (!header.source || !ParseIpv4(words[2])) {
      return Invalid("bad IPv4 address in PROXY line");
    }
    return header;
  }
  const auto source = ParseIpv6(words[1]);
  if (!source || !ParseIpv6(words[2])) {
    return Invalid("bad IPv6 address in PROXY line");
  }
  header.source = MappedIpv4(*source);
  return header;
}

ProxyHeader ReadLine(std::string_view received) {
  if (!AgreesWith(received, LinePrefix)) {
    return Invalid("no PROXY header");
  }
  const std::size_t seen = std::min(received.size(), ProxyLineLimit);
  for (std::size_t i = 0; i < seen; ++i) {
    if (received[i] == '\n') {
      if (i == 0 || received[i - 1] != '\r') {
        return Invalid("PROXY line ends without CR");
      }
      return ParseLine(received.substr(LinePrefix.size(), i - 1 - LinePrefix.size()), i + 1);
    }
    if (received[i] == '\r' && i + 1 < seen && received[i + 1] != '\n') {
      return Invalid("CR inside PROXY line");
    }
  }
  if (received.size() >= ProxyLineLimit) {
    return Invalid("PROXY line longer than 107 bytes");
  }
  return {};
}

bool KnownFamily(std::uint8_t family) {
  switch (static_cast<Family>(family)) {
    case Family::Unspecified:
    case Family::Tcp4:
    case Family::Udp4:
    case Family::Tcp6:
    case Family::Udp6:
    case Family::UnixStream:
    case Family::UnixDatagram:
      return true;
  }
  return false;
}

std::size_t AddressBlock(Family family) {
  switch (family) {
    case Family::Tcp4:
    case Family::Udp4:
      return Ipv4Block;
    case Family::Tcp6:
    case Family::Udp6:
      return Ipv6Block;
    case Family::UnixStream:
    case Family::UnixDatagram:
      return UnixBlock;
    case Family::Unspecified:
      break;
  }
  return 0;
}

// A whole version 2 header of `length` bytes sent for a player.
ProxyHeader ReadBinaryAddresses(std::string_view header, Family family) {
  ProxyHeader result = Valid(ProxyCommand::Proxy, header.size());
  const std::string_view block = header.substr(BinaryFixedPart);
  if (family == Family::Unspecified) {
    result.command = ProxyCommand::Local;  // the balancer could not say: as if it were its own
  } else if (family == Family::Tcp4) {
    result.source = BigEndian(block.substr(0, Ipv4Bytes));
    result.sourcePort =
        static_cast<std::uint16_t>(BigEndian(block.substr(2 * Ipv4Bytes, PortBytes)));
  } else if (family == Family::Tcp6) {
    Ipv6Address source{};
    for (std::size_t i = 0; i < Ipv6Bytes; ++i) {
      source[i] = ByteAt(block, i);
    }
    result.source = MappedIpv4(source);
    result.sourcePort =
        static_cast<std::uint16_t>(BigEndian(block.substr(2 * Ipv6Bytes, PortBytes)));
  }
  return result;
}

ProxyHeader ReadBinary(std::string_view received) {
  if (!AgreesWith(received, BinarySignature)) {
    return Invalid("no PROXY header");
  }
  if (received.size() <= VersionByte) {
    return {};
  }
  const unsigned version = ByteAt(received, VersionByte) >> 4U;
  const unsigned command = ByteAt(received, VersionByte) & 0xFU;
  if (version != BinaryVersion) {
    return Invalid("PROXY version not 2");
  }
  if (command != LocalCommand && command != ProxyCommandCode) {
    return Invalid("unknown PROXY command");
  }
  // LOCAL's family is to be ignored: the connection is the balancer's own.
  const bool local = command == LocalCommand;
  if (received.size() <= FamilyByte) {
    return {};
  }
  const std::uint8_t family = ByteAt(received, FamilyByte);
  if (!local && !KnownFamily(family)) {
    return Invalid("unknown PROXY address family");
  }
  if (received.size() < BinaryFixedPart) {
    return {};
  }
  const std::size_t length = BinaryFixedPart + BigEndian(received.substr(LengthByte, 2));
  if (length > ProxyBinaryLimit) {
    return Invalid("PROXY header too long");
  }
  if (!local && length - BinaryFixedPart < AddressBlock(static_cast<Family>(family))) {
    return Invalid("PROXY addresses cut short");
  }
  if (received.size() < length) {
    return {};
  }
  if (local) {
    return Valid(ProxyCommand::Local, length);
  }
  return ReadBinaryAddresses(received.substr(0, length), static_cast<Family>(family));
}

}  // namespace

ProxyHeader ReadProxyHeader(std::string_view received) {
  if (received.empty()) {
    return {};
  }
  return received.front() == LinePrefix.front() ? ReadLine(received) : ReadBinary(received);
}
