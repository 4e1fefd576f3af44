#include "console/terminal.h"

#include <windows.h>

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
