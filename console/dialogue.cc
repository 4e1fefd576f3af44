#include "console/dialogue.h"

#include <iostream>
#include <limits>

#include "console/terminal.h"

namespace {

// Per-stream state of the line the last read took its entry from. A fresh stream and one whose
// last read took a whole line are at LineDone, so a discard there must not eat a line.
enum LineState : long { LineDone = 0, MidLine = 1, RestToSkip = 2 };

int LineSlot() {
  static const int slot = std::ios_base::xalloc();
  return slot;
}

void SetLineState(std::istream& in, LineState state) { in.iword(LineSlot()) = state; }

bool IsTerminalInput(const std::istream& in) {
  return in.rdbuf() == std::cin.rdbuf() && StandardInputIsTerminal();
}

// The rest of an entry's line that had not arrived when the discard ran goes before the next
// entry is read; this read waits anyway.
void SkipRestOfLine(std::istream& in) {
  if (in.iword(LineSlot()) == RestToSkip) {
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
}

// Takes buffered and ready bytes, never waiting, until `stop` was taken. False when none was
// (or the input ended: a read error counts as that, and the stream is marked so).
bool DropReadyUpTo(std::istream& in, std::streambuf& buffer, int stop) {
  // in_avail() never blocks: it counts what is buffered or already readable.
  while (buffer.in_avail() > 0) {
    const int taken = buffer.sbumpc();
    if (taken == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return false;
    }
    if (taken == stop) {
      return true;
    }
  }
  return false;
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
  if (IsTerminalInput(in)) {
    DropReadyUpTo(in, *buffer, std::char_traits<char>::eof());  // no stop: all that is ready
    if (!in.eof()) {
      DropTerminalInput();
    }
    SetLineState(in, LineDone);
    return;
  }
  if (in.iword(LineSlot()) != MidLine) {
    return;
  }
  const bool lineEnded = DropReadyUpTo(in, *buffer, '\n');
  SetLineState(in, lineEnded || in.eof() ? LineDone : RestToSkip);
}

std::optional<std::int32_t> ReadInteger(std::istream& in) {
  SkipRestOfLine(in);
  SetLineState(in, MidLine);
  std::int32_t value = 0;
  if (in >> value) {
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> ReadPort(std::istream& in) {
  SkipRestOfLine(in);
  SetLineState(in, MidLine);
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
  SkipRestOfLine(in);
  std::string line;
  std::getline(in, line);
  // A line written on Windows ends in CR LF; its CR is no part of the entry.
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  SetLineState(in, LineDone);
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
