#include "console/terminal.h"

#include <io.h>
#include <windows.h>

#include <climits>
#include <cstdio>

namespace {

HANDLE StandardInput() { return ::GetStdHandle(STD_INPUT_HANDLE); }

}  // namespace

bool StandardInputIsTerminal() {
  // _isatty would also call the NUL device a terminal; only a console has a console mode.
  static const bool isTerminal = [] {
    DWORD mode = 0;
    return ::GetConsoleMode(StandardInput(), &mode) != 0;
  }();
  return isTerminal;
}

void DropTerminalInput() { ::FlushConsoleInputBuffer(StandardInput()); }

std::size_t ReadStandardInput(char* buffer, std::size_t size) {
  // Windows has no non-blocking console or anonymous pipe reads to wait out: _read waits.
  const unsigned count = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
  const int got = ::_read(_fileno(stdin), buffer, count);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::size_t StandardInputReady() {
  const HANDLE input = StandardInput();
  switch (::GetFileType(input)) {
    case FILE_TYPE_PIPE: {
      DWORD available = 0;
      if (::PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) == 0) {
        return 0;
      }
      return available;
    }
    case FILE_TYPE_DISK: {
      const int descriptor = _fileno(stdin);
      const __int64 length = ::_filelengthi64(descriptor);
      const __int64 position = ::_telli64(descriptor);
      return length > position && position >= 0 ? static_cast<std::size_t>(length - position) : 0;
    }
    default:  // a console: its typed-ahead input is dropped by DropTerminalInput instead
      return 0;
  }
}

// Windows has no SIGPIPE: a write to a closed pipe only fails.
void IgnoreBrokenPipe() {}
