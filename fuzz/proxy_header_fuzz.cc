/*
 * Feeds arbitrary bytes to ReadProxyHeader and checks the result in two ways. CheckAlone holds one
 * result against the bytes it came from. The loop over prefixes then replays the input as if it
 * had arrived piece by piece and compares each partial result with the one for the whole input,
 * since a reader that gets bytes in portions must not change its mind.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "serve/address_ranges.h"
#include "serve/proxy_header.h"

namespace {

// How many of the input's prefixes are read again: enough for every version 1 line and the
// fixed part of every version 2 header, without making long inputs slow.
constexpr std::size_t PrefixesChecked = 300;
constexpr std::size_t ShortestHeader = 15;  // "PROXY UNKNOWN\r\n"

bool SameHeader(const ProxyHeader& a, const ProxyHeader& b) {
  return a.verdict == b.verdict && a.command == b.command && a.source == b.source &&
         a.sourcePort == b.sourcePort && a.length == b.length && a.reason == b.reason;
}

void CheckAlone(std::string_view received, const ProxyHeader& header) {
  Require((header.verdict == ProxyVerdict::Invalid) == !header.reason.empty(),
          "a reason exactly when Invalid");
  Require(header.verdict == ProxyVerdict::Valid || header.length == 0, "a length only when Valid");
  Require(!header.source ||
              (header.verdict == ProxyVerdict::Valid && header.command == ProxyCommand::Proxy),
          "a source only for a valid PROXY command");
  // Past the larger of the two limits no header can still be growing, so asking for more bytes
  // there would keep a reader waiting for nothing.
  Require(header.verdict != ProxyVerdict::Incomplete ||
              received.size() < std::max(ProxyLineLimit, ProxyBinaryLimit),
          "never Incomplete beyond the limits");
  if (header.verdict != ProxyVerdict::Valid) {
    return;
  }
  // Comes first because the checks below cut the input by this length and step back two bytes from
  // its end.
  Require(header.length >= ShortestHeader && header.length <= received.size(),
          "a valid header lies within the input");
  const std::string_view taken = received.substr(0, header.length);
  if (StartsWith(taken, "PROXY ")) {
    Require(header.length <= ProxyLineLimit, "a line within its limit");
    Require(taken.substr(taken.size() - 2) == "\r\n", "a line ends in CR LF");
    // An earlier line feed would mean that the reader ran over the end of the line into the bytes
    // behind it.
    Require(taken.find('\n') == taken.size() - 1, "a line ends at its first line feed");
    // An address has one text only (no leading zeros), so the line holds exactly that text.
    if (header.source && StartsWith(taken, "PROXY TCP4 ")) {
      Require(StartsWith(taken.substr(11), Ipv4Text(*header.source) + " "),
              "the source is the line's first address, written the one way");
    }
  } else {
    Require(header.length >= 16 && header.length <= ProxyBinaryLimit,
            "a binary header within its limits");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ExactInput input(data, size);
  const std::string_view received = input.View();
  const ProxyHeader whole = ReadProxyHeader(received);
  CheckAlone(received, whole);

  // What a prefix says agrees with the whole: bytes still to come never undo a verdict.
  bool invalidBefore = false;
  // Starts at the empty prefix and, for inputs of up to PrefixesChecked bytes, ends with the whole
  // input.
  for (std::size_t cut = 0; cut <= std::min(received.size(), PrefixesChecked); ++cut) {
    const std::string_view prefix = received.substr(0, cut);
    const ProxyHeader part = ReadProxyHeader(prefix);
    CheckAlone(prefix, part);
    if (whole.verdict == ProxyVerdict::Valid) {
      // With a 20-byte header in a 50-byte input, cuts 0 to 19 must be Incomplete and cuts 20 to
      // 50 must all give the same header, whatever follows it.
      Require(
          cut < whole.length ? part.verdict == ProxyVerdict::Incomplete : SameHeader(part, whole),
          "a valid header's prefixes are Incomplete, and longer inputs the same header");
    } else if (whole.verdict == ProxyVerdict::Incomplete) {
      Require(part.verdict == ProxyVerdict::Incomplete, "an incomplete input's prefixes too");
    } else {
      Require(part.verdict != ProxyVerdict::Valid, "an invalid input has no valid prefix");
      // The first Invalid prefix is not compared itself, only those after it: if cut 12 is the
      // first, cuts 13 and up must match the whole result, reason included.
      Require(!invalidBefore || SameHeader(part, whole), "once Invalid, Invalid for good");
      invalidBefore = part.verdict == ProxyVerdict::Invalid;
    }
  }
  return 0;
}
