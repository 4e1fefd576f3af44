/*
 * Answers the console's questions about standard input with POSIX calls. Failures show up as "not
 * a terminal", "no bytes" or "nothing ready", so callers have no error to handle.
 */
#include "console/terminal.h"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

bool StandardInputIsTerminal() {
  static const bool isTerminal = ::isatty(STDIN_FILENO) == 1;
  return isTerminal;
}

void DropTerminalInput() { ::tcflush(STDIN_FILENO, TCIFLUSH); }

std::size_t ReadStandardInput(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, size);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return 0;
    }
    // Another program left the descriptor non-blocking; "nothing yet" is no answer.
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    // Waits without a time-out, then reads again. The result of the wait is not trusted to mean
    // data: a wake-up with nothing to read just comes round here once more.
    if (::poll(&entry, 1, -1) < 0 && errno != EINTR) {
      return 0;
    }
  }
}

std::size_t StandardInputReady() {
  int ready = 0;
  if (::ioctl(STDIN_FILENO, FIONREAD, &ready) != 0 || ready < 0) {
    return 0;
  }
  return static_cast<std::size_t>(ready);
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }
