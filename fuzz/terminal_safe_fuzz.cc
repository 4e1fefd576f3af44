#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "console/dialogue.h"
#include "fuzz/fuzz_support.h"

namespace {

bool IsShownAsIs(unsigned char byte) { return (byte >= 0x20 && byte <= 0x7E) || byte == '\n'; }

std::optional<int> LowerHexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return std::nullopt;
}

// Reads every \xHH (lower-case hex) as the byte it names, everything else as itself.
std::string Decode(std::string_view shown) {
  std::string bytes;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '\\' && i + 3 < shown.size() && shown[i + 1] == 'x') {
      const std::optional<int> high = LowerHexDigit(shown[i + 2]);
      const std::optional<int> low = LowerHexDigit(shown[i + 3]);
      if (high && low) {
        bytes += static_cast<char>(static_cast<unsigned char>(*high * 16 + *low));
        i += 3;
        continue;
      }
    }
    bytes += shown[i];
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ExactInput input(data, size);
  const std::string_view bytes = input.View();
  const std::string shown = TerminalSafe(bytes);

  for (const char c : shown) {
    Require(IsShownAsIs(static_cast<unsigned char>(c)), "only printable ASCII and line ends");
  }
  // The backslash is printable and shown as is, so bytes that already read as an escape (the four
  // characters \x1b) show the same as the byte they name; that is all that may be lost. Should the
  // backslash get escaped too, the shown text must decode to exactly the bytes received.
  static const bool backslashShownAsIs = TerminalSafe("\\") == "\\";
  std::size_t expectedSize = 0;
  for (const char c : bytes) {
    const bool kept =
        IsShownAsIs(static_cast<unsigned char>(c)) && (c != '\\' || backslashShownAsIs);
    expectedSize += kept ? 1 : 4;
  }
  Require(shown.size() == expectedSize, "one character per byte shown as is, four per escape");
  Require(Decode(shown) == (backslashShownAsIs ? Decode(bytes) : std::string(bytes)),
          "decoding the shown text yields the bytes received");
  return 0;
}
