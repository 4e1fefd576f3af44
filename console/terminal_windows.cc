#include "console/terminal.h"

#include <io.h>
#include <windows.h>

#include <cstdio>

bool StandardInputIsTerminal() {
  static const bool isTerminal = ::_isatty(_fileno(stdin)) != 0;
  return isTerminal;
}

void DropTerminalInput() { ::FlushConsoleInputBuffer(::GetStdHandle(STD_INPUT_HANDLE)); }
