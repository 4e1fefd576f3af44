#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

// Writes `text`, a line end, and flushes.
void MessageLine(std::ostream& out, std::string_view text);

// Writes `text` without a line end and flushes, so the user types right after it.
void Prompt(std::ostream& out, std::string_view text);

// Drops input typed ahead, never waiting for more. When `in` is the standard input and that is a
// terminal, everything buffered and everything the terminal still holds goes. Otherwise (pipe,
// file, string) the rest of the current line goes with its line end: what has arrived at once,
// what arrives later by the next read, before it takes its entry. Right after a whole line was
// read nothing is dropped. A read error ends the input, as the end of file does.
void DiscardPendingInput(std::istream& in);

// Skips blanks and line ends, then reads an optionally signed decimal number. Empty when there is
// no number or it does not fit; the stream's error state is then set and left for the caller.
// What follows the number stays pending.
std::optional<std::int32_t> ReadInteger(std::istream& in);

// Like ReadInteger, into 0..65535. A leading minus sign fails the read.
std::optional<std::uint16_t> ReadPort(std::istream& in);

// Takes the characters up to the next line end (LF or CR LF); the line end is consumed. At the end
// of input the text read so far (possibly empty) is returned.
std::string ReadLine(std::istream& in);

// Bytes from the network, made safe to show at a terminal: printable ASCII and the line end stay,
// every other byte becomes \xHH (lower-case hex).
std::string TerminalSafe(std::string_view bytes);
