#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/deadline.h"

// The program under test, run as a real process. Its standard input is a pipe or a
// pseudo-terminal (echo off, so the transcript is only what the program writes); standard output
// comes back through the same kind of channel; standard error always through a pipe of its own.
struct Child {
  pid_t pid = -1;
  int input = -1;   // write end of stdin (the pty's master when onTerminal)
  int output = -1;  // read end of stdout (the same master when onTerminal)
  int errors = -1;  // read end of stderr
  bool onTerminal = false;
  std::string transcript;  // stdout so far, with the pty's \r removed
  std::string errorText;   // stderr so far
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps a child that is still running
};

// Starts the built marrowvex.
void StartProgram(Child& child, bool onTerminal);

// Starts the program at `path` with `arguments` (not counting its name).
void StartProgramAt(Child& child, const std::string& path,
                    const std::vector<std::string>& arguments, bool onTerminal);

void Type(const Child& child, std::string_view text);

// Ends the program's input (end of file): closes the pipe, or sends ^D at a terminal.
void EndInput(Child& child);

// Reads output until the transcript contains `text` or `wait` ends.
bool WaitForOutput(Child& child, std::string_view text, Millis wait = Millis(10000));

// Waits until the program sits in a read of its standard input with nothing left to read, so
// that what is typed next arrives after any discard.
bool WaitUntilReadingInput(const Child& child, Millis wait = Millis(10000));

// Waits until the program sits in a receive from the network.
bool WaitUntilReceiving(const Child& child, Millis wait = Millis(10000));

struct Ended {
  int exitCode;  // -1 when it had to be killed, or died of a signal
  std::string transcript;
  std::string errorText;
};
// Collects output until the program closes it and exits, killing it when `wait` ends first.
Ended WaitForExit(Child& child, Millis wait = Millis(20000));

// Runs the program with `input` on a pipe that is closed afterwards; returns how it ended.
Ended RunWithInput(std::string_view input, Millis wait = Millis(20000));
