#include "console/terminal.h"

#include <termios.h>
#include <unistd.h>

bool StandardInputIsTerminal() {
  static const bool isTerminal = ::isatty(STDIN_FILENO) == 1;
  return isTerminal;
}

void DropTerminalInput() { ::tcflush(STDIN_FILENO, TCIFLUSH); }
