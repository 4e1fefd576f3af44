/*
 * Turns option text into addresses, networks and endpoints, and tests addresses against the
 * networks. The parsers build on one another: ranges and endpoints split their text at a separator
 * and hand the address part to the dotted-quad parser. A parser returns empty on failure, the two
 * larger ones with an error text that lacks the option's name; ApplyNetworkOption puts that name
 * in front, and stores a value only once it has parsed.
 */
#include "serve/address_ranges.h"

#include <algorithm>
#include <limits>

namespace {

constexpr std::uint32_t MaxOctet = 255;
constexpr std::uint32_t AddressBits = 32;
constexpr int OctetCount = 4;
constexpr int OctetBits = 8;
constexpr std::uint16_t MaxPort = std::numeric_limits<std::uint16_t>::max();

// For 8 bits the shift is 24, giving 0xFF000000; 32 bits shift by 0 and keep the mask full.
std::uint32_t MaskOf(std::uint32_t bits) {
  // A shift by 32 is undefined, so the whole mask is its own case.
  return bits == 0 ? 0 : ~std::uint32_t{0} << (AddressBits - bits);
}

}  // namespace

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int i = 0; i < OctetCount; ++i) {
    // The last number takes all the remaining text, so a fifth part, as in 1.2.3.4.5, leaves "4.5"
    // to be refused as a number.
    const std::size_t dot = i + 1 < OctetCount ? text.find('.') : text.size();
    if (dot == std::string_view::npos) {
      return std::nullopt;
    }
    const auto octet = ParsePlainNumber<std::uint32_t>(text.substr(0, dot), MaxOctet);
    if (!octet) {
      return std::nullopt;
    }
    address = address << OctetBits | *octet;
    // After the last number, dot + 1 is one past the remaining size, and removing more than there
    // is would be undefined.
    text.remove_prefix(std::min(text.size(), dot + 1));
  }
  return address;
}

std::string Ipv4Text(std::uint32_t address) {
  std::string text;
  for (int shift = (OctetCount - 1) * OctetBits; shift >= 0; shift -= OctetBits) {
    text += std::to_string(address >> shift & MaxOctet);
    if (shift > 0) {
      text += '.';
    }
  }
  return text;
}

std::optional<AddressRange> ParseAddressRange(std::string_view text, std::string& error) {
  const std::size_t slash = text.find('/');
  const auto address = ParseIpv4(text.substr(0, slash));
  // Without a slash all 32 bits count, so the range is that one address.
  std::optional<std::uint32_t> bits = AddressBits;
  if (slash != std::string_view::npos) {
    bits = ParsePlainNumber<std::uint32_t>(text.substr(slash + 1), AddressBits);
  }
  if (!address || !bits) {
    error =
        "takes an IPv4 address or ADDRESS/BITS such as 10.0.0.0/8, not '" + std::string(text) + "'";
    return std::nullopt;
  }
  const AddressRange range{*address & MaskOf(*bits), MaskOf(*bits)};
  if (range.network != *address) {
    error = "'" + std::string(text) + "' has bits set past its /" + std::to_string(*bits) +
            ": did you mean " + Ipv4Text(range.network) + "/" + std::to_string(*bits) + "?";
    return std::nullopt;
  }
  return range;
}

bool InRange(const AddressRange& range, std::uint32_t address) {
  // A /0 range has mask 0 and network 0, and so takes in every address.
  return (address & range.mask) == range.network;
}

bool InAnyRange(const std::vector<AddressRange>& ranges, std::uint32_t address) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [address](const AddressRange& range) { return InRange(range, address); });
}

std::optional<Endpoint> ParseEndpoint(std::string_view text, std::string& error) {
  const std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    const auto address = ParseIpv4(text.substr(0, colon));
    const auto port = ParsePlainNumber<std::uint16_t>(text.substr(colon + 1), MaxPort);
    if (address && port) {
      return Endpoint{*address, *port};
    }
  }
  error = "takes ADDRESS:PORT such as 127.0.0.1:9100, not '" + std::string(text) + "'";
  return std::nullopt;
}

bool IsNetworkOption(std::string_view name) {
  return name == "--listen" || name == "--proxy-from" || name == "--metrics";
}

std::string ApplyNetworkOption(NetworkOptions& options, const ValueOption& option) {
  const std::string_view name = option.name;
  const std::string_view value = option.value;
  std::string error;
  if (name == "--listen") {
    const auto address = ParseIpv4(value);
    if (!address) {
      return "--listen takes an IPv4 address such as 127.0.0.1, not '" + std::string(value) + "'";
    }
    options.listenAddress = *address;
  } else if (name == "--proxy-from") {
    const auto range = ParseAddressRange(value, error);
    if (!range) {
      return "--proxy-from " + error;
    }
    options.proxyFrom.push_back(*range);
  } else {
    // Whatever name is left is taken as --metrics, so callers must check it with IsNetworkOption
    // first.
    const auto endpoint = ParseEndpoint(value, error);
    if (!endpoint) {
      return "--metrics " + error;
    }
    options.metrics = endpoint;
  }
  return {};
}
