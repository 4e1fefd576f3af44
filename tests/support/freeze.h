#pragma once

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/deadline.h"
#include "tests/support/process.h"

// Holding a program under test still (POSIX), so that what the test does meanwhile (bytes sent,
// ends, signals) all reaches it at once when it goes on, whatever the machine's load.

// Stops the program's process where it is (SIGSTOP) and waits until the system shows it stopped.
// False when it was not seen stopped in time.
inline bool Freeze(const Child& program) {
  ::kill(program.pid, SIGSTOP);
  const std::string statPath = "/proc/" + std::to_string(program.pid) + "/stat";
  return WaitUntil(
      [&statPath] {
        std::ifstream stat(statPath);
        const std::string text((std::istreambuf_iterator<char>(stat)),
                               std::istreambuf_iterator<char>());
        const std::size_t state = text.rfind(") ");
        return state != std::string::npos && text.compare(state + 2, 1, "T") == 0;
      },
      Clock::now() + Millis(5000));
}

inline void Resume(const Child& program) { ::kill(program.pid, SIGCONT); }
