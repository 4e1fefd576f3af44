#pragma once

#include <array>
#include <streambuf>

// The standard input as a stream buffer the console dialogue can rely on: a read error ends the
// input like the end of file does (nothing is thrown), input that has not arrived yet is waited
// for even when another program left the descriptor non-blocking, and asking how much is ready
// (in_avail) never waits. Once the input ended it stays ended. `main` installs it for std::cin.
struct StandardInputBuffer : std::streambuf {
  static constexpr std::size_t Size = 8192;

 protected:
  int_type underflow() override;
  std::streamsize showmanyc() override;

 private:
  std::array<char, Size> bytes{};
  bool ended = false;
};
