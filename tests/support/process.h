#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/deadline.h"

// Which build of marrowvex a child runs: the Linux one built beside these tests, or the Windows
// exe named by the environment variable MARROWVEX_WINDOWS_EXE, run under Wine.
enum class Build { Linux, Windows };

// The build the program suites test: Windows when MARROWVEX_WINDOWS_EXE is set, else Linux.
Build BuildUnderTest();

// The program under test, run as a real process. Its standard input is a pipe or a
// pseudo-terminal (echo off, so the transcript is only what the program writes); standard output
// comes back through the same kind of channel; standard error always through a pipe of its own.
// The transcript has LF line ends: the pty's CR and the Windows build's CR LF are read as LF.
struct Child {
  pid_t pid = -1;
  Build build = Build::Linux;
  int input = -1;   // write end of stdin (the pty's master when onTerminal)
  int output = -1;  // read end of stdout (the same master when onTerminal)
  int errors = -1;  // read end of stderr
  bool onTerminal = false;
  std::string transcript;     // stdout so far, with the pty's \r removed
  std::string errorText;      // stderr so far
  bool bareLineFeed = false;  // the Windows build wrote a line end without its CR
  Clock::time_point started;
  std::string program;  // the file name of what runs (under Wine: the exe's), for reports
  // Windows: Wine's trace lines, sorted out of stderr into a file that goes with the child unless
  // a report of silence named it; stderr after its last line end waits in pendingErrors.
  int wineLog = -1;
  std::string wineLogPath;
  bool keepWineLog = false;
  std::string pendingErrors;
  bool windowsSideBegan = false;  // Wine's trace showed a DLL loaded: its own start is over
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps a child that is still running
};

// Starts marrowvex as built for `build`. The Windows build runs under Wine, only through pipes:
// at a pseudo-terminal Wine draws a console of its own.
void StartProgram(Child& child, bool onTerminal, Build build = BuildUnderTest());

// Starts marrowvex through pipes as the host of a free port, typing the role, that port and then
// `typed`. Returns the port.
std::uint16_t StartHostOnFreePort(Child& host, std::string_view typed = "");

// Starts marrowvex through pipes as a client of 127.0.0.1:`port`, typing the role, the address,
// the port and then `typed`.
void StartClientOf(Child& client, std::uint16_t port, std::string_view typed = "");

// Starts the Windows exe at `exe` under Wine, through pipes, with Wine's trace of the child's
// processes and exceptions (see tests/support/wine.h) sorted out of its stderr into a file of its
// own. When the child has shown nothing at all, on stdout or stderr, by the end of a
// WaitForOutput or WaitForExit, the wait prints what Wine was doing and names that file, which is
// then kept; otherwise the file goes with the child.
void StartUnderWine(Child& child, const std::string& exe,
                    const std::vector<std::string>& arguments);

// StartUnderWine's handling for any launcher at `path`: through pipes, stderr sorted.
void StartAsWindowsChild(Child& child, const std::string& path,
                         const std::vector<std::string>& arguments);

// Starts the program at `path` with `arguments` (not counting its name).
void StartProgramAt(Child& child, const std::string& path,
                    const std::vector<std::string>& arguments, bool onTerminal);

void Type(const Child& child, std::string_view text);

// Ends the program's input (end of file): closes the pipe, or sends ^D at a terminal.
void EndInput(Child& child);

// Reads output until the transcript contains `text` or `wait` ends.
bool WaitForOutput(Child& child, std::string_view text, Millis wait = Millis(10000));

// Waits until the program sits in a read of its standard input with nothing left to read, so
// that what is typed next arrives after any discard. Under Wine that read cannot be seen in /proc
// and this returns at once: the Windows build runs only on pipes, where nothing typed is dropped
// ahead of its line, so the prompt having appeared is enough.
bool WaitUntilReadingInput(const Child& child, Millis wait = Millis(10000));

// Waits until the program sits in a receive from the network. Under Wine that cannot be seen and
// this returns at once, so no test may depend on it for its outcome.
bool WaitUntilReceiving(const Child& child, Millis wait = Millis(10000));

struct Ended {
  int exitCode;  // -1 when it had to be killed, or died of a signal
  std::string transcript;
  std::string errorText;
};
// Collects output until the program closes it and exits, killing it when `wait` ends first.
Ended WaitForExit(Child& child, Millis wait = Millis(20000));

// Runs the program with `input` on a pipe that is closed afterwards; returns how it ended.
Ended RunWithInput(std::string_view input, Millis wait = Millis(20000),
                   Build build = BuildUnderTest());
