#include "console/dialogue.h"

#include <iostream>
#include <limits>

#include "console/terminal.h"

namespace {

// Per-stream flag, 1 while the last read left the rest of its line pending. A fresh stream and
// one whose last read took a whole line start at 0, so a discard there must not eat a line.
int MidLineSlot() {
  static const int slot = std::ios_base::xalloc();
  return slot;
}

void SetMidLine(std::istream& in, bool midLine) { in.iword(MidLineSlot()) = midLine ? 1 : 0; }

bool IsTerminalInput(const std::istream& in) {
  return in.rdbuf() == std::cin.rdbuf() && StandardInputIsTerminal();
}

}  // namespace

void MessageLine(std::ostream& out, std::string_view text) {
  out << text << '\n';
  out.flush();
}

void Prompt(std::ostream& out, std::string_view text) {
  out << text;
  out.flush();
}

void DiscardPendingInput(std::istream& in) {
  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr) {
    return;
  }
  // in_avail() never blocks: it counts what is buffered or already readable.
  if (IsTerminalInput(in)) {
    while (buffer->in_avail() > 0) {
      buffer->sbumpc();
    }
    DropTerminalInput();
    SetMidLine(in, false);
    return;
  }
  if (in.iword(MidLineSlot()) != 1) {
    return;
  }
  while (buffer->in_avail() > 0) {
    if (buffer->sbumpc() == '\n') {
      SetMidLine(in, false);
      return;
    }
  }
}

std::optional<std::int32_t> ReadInteger(std::istream& in) {
  SetMidLine(in, true);
  std::int32_t value = 0;
  if (in >> value) {
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> ReadPort(std::istream& in) {
  SetMidLine(in, true);
  // operator>> would wrap "-1" into a huge unsigned number; refuse the sign before it sees it.
  if (!(in >> std::ws) || in.peek() == '-') {
    in.setstate(std::ios::failbit);
    return std::nullopt;
  }
  std::uint32_t value = 0;
  if (!(in >> value)) {
    return std::nullopt;
  }
  if (value > std::numeric_limits<std::uint16_t>::max()) {
    in.setstate(std::ios::failbit);
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string ReadLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // A line written on Windows ends in CR LF; its CR is no part of the entry.
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  SetMidLine(in, false);
  return line;
}

std::string TerminalSafe(std::string_view bytes) {
  static constexpr char Hex[] = "0123456789abcdef";
  constexpr unsigned LowNibble = 0x0F;
  std::string shown;
  shown.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= ' ' && byte <= '~') || byte == '\n') {
      shown += c;
    } else {
      shown += "\\x";
      shown += Hex[byte >> 4];
      shown += Hex[byte & LowNibble];
    }
  }
  return shown;
}
