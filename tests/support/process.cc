#include "tests/support/process.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tests/support/peer.h"
#include "tests/support/wine.h"

namespace {

// Enough of Wine's trace to show where the child stood; the file has the rest.
constexpr int TraceLinesShown = 12;
// Wine loads a child's first DLL within a second, even on a loaded machine; a child still
// without one long after that is stuck in Wine's own start (and killing it costs nothing, as none
// of the exe's code ran). A start that Wine fails is made again, but only so often: a Wine that
// fails every start fails the test, within the test's own time-out.
constexpr Millis WineStartLimit{10000};
constexpr int WineStartAttempts = 3;

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

const char* WindowsExe() { return std::getenv("MARROWVEX_WINDOWS_EXE"); }

// Appends stdout bytes to the transcript with LF line ends: a pty's CR goes, and so does the CR
// of the Windows build's CR LF (which may arrive in two reads).
void AppendOutput(Child& child, const char* bytes, std::size_t size) {
  std::string& into = child.transcript;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = bytes[i];
    if (child.onTerminal && c == '\r') {
      continue;
    }
    if (child.build == Build::Windows && c == '\n') {
      if (!into.empty() && into.back() == '\r') {
        into.back() = '\n';
        continue;
      }
      child.bareLineFeed = true;
    }
    into += c;
  }
}

// One line of a Windows child's stderr, with its line end (or the rest at end of stream): Wine's
// trace goes to the child's log, what the program wrote to errorText with LF line ends.
void SortErrorLine(Child& child, std::string_view line) {
  std::string_view bare = line;
  while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) {
    bare.remove_suffix(1);
  }
  if (IsWineTraceLine(bare)) {
    child.windowsSideBegan = child.windowsSideBegan || IsWineDllLoad(bare);
    if (child.wineLog >= 0) {
      const ssize_t written = ::write(child.wineLog, line.data(), line.size());
      static_cast<void>(written);  // a lost trace line must not fail the test it would explain
    }
    return;
  }
  child.errorText += line;
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") {  // a usage message's CR LF
    child.errorText.erase(child.errorText.size() - 2, 1);
  }
}

void AppendErrors(Child& child, const char* bytes, std::size_t size) {
  if (child.build != Build::Windows) {
    child.errorText.append(bytes, size);
    return;
  }
  std::string& pending = child.pendingErrors;
  pending.append(bytes, size);
  std::size_t start = 0;
  for (std::size_t end = pending.find('\n'); end != std::string::npos;
       end = pending.find('\n', start)) {
    SortErrorLine(child, std::string_view(pending).substr(start, end + 1 - start));
    start = end + 1;
  }
  pending.erase(0, start);
}

// Reads what is available on stdout and stderr within the deadline. False once stdout closed.
bool Pump(Child& child, Clock::time_point deadline) {
  pollfd entries[2] = {{child.output, POLLIN, 0}, {child.errors, POLLIN, 0}};
  if (child.output < 0 && child.errors < 0) {
    return false;
  }
  if (::poll(entries, 2, MillisLeft(deadline)) <= 0) {
    return child.output >= 0;
  }
  char buffer[4096];
  if (entries[1].revents != 0) {
    const ssize_t got = ::read(child.errors, buffer, sizeof buffer);
    if (got > 0) {
      AppendErrors(child, buffer, static_cast<std::size_t>(got));
    } else {
      SortErrorLine(child, child.pendingErrors);
      child.pendingErrors.clear();
      CloseFd(child.errors);
    }
  }
  if (entries[0].revents != 0) {
    const ssize_t got = ::read(child.output, buffer, sizeof buffer);
    if (got > 0) {
      AppendOutput(child, buffer, static_cast<std::size_t>(got));
    } else {  // a pty's master reads EIO once the child is gone
      CloseFd(child.output);
    }
  }
  return child.output >= 0;
}

// `argv` is made before the fork: the child only calls what is safe between fork and exec.
[[noreturn]] void ExecProgram(int errorPipe, const std::vector<char*>& argv) {
  ::signal(SIGPIPE, SIG_DFL);  // the tests ignore it; the program must not inherit that
  ::dup2(errorPipe, STDERR_FILENO);
  ::execvp(argv[0], argv.data());  // wine is found on the PATH
  ::_exit(127);
}

// Kills and reaps a child that is still running, closes its channels, and removes its Wine trace
// unless a report named it.
void Release(Child& child) {
  if (child.pid > 0) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    child.pid = -1;
  }
  if (child.input != child.output) {
    CloseFd(child.input);
  }
  child.input = -1;
  CloseFd(child.output);
  CloseFd(child.errors);
  CloseFd(child.wineLog);
  if (!child.keepWineLog && !child.wineLogPath.empty()) {
    ::unlink(child.wineLogPath.c_str());
  }
}

bool ShowedNothing(const Child& child) {
  return child.build == Build::Windows && child.transcript.empty() && child.errorText.empty() &&
         child.pendingErrors.empty();
}

// True once the child has ended, with how in `info`; it stays unreaped for WaitForExit.
bool HasEnded(const Child& child, siginfo_t& info) {
  info = {};
  return child.pid > 0 &&
         ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != 0;
}

std::string ChildState(const Child& child) {
  siginfo_t info{};
  if (!HasEnded(child, info)) {
    return "it is still running";
  }
  return info.si_code == CLD_EXITED ? "it exited with code " + std::to_string(info.si_status)
                                    : "it died of signal " + std::to_string(info.si_status);
}

// Says, once per child, what Wine was doing when a Windows child had shown nothing at all; the
// test's own checks say what that broke. Taken before the child is reaped.
void ReportSilence(Child& child, const std::string& moment) {
  if (child.keepWineLog) {
    return;
  }
  child.keepWineLog = true;
  const auto waited = std::chrono::duration_cast<Millis>(Clock::now() - child.started);
  std::string report = "[ Wine ] " + child.program + " (pid " + std::to_string(child.pid) +
                       ") showed no output at all " + moment + ", " +
                       std::to_string(waited.count()) + " ms after its start; " +
                       ChildState(child) + ".\n" + DescribeWineProcesses(child.pid);
  if (child.wineLog >= 0) {
    const std::string traced = TailOfFile(child.wineLogPath, TraceLinesShown);
    const std::string note = "== " + report;
    const ssize_t written = ::write(child.wineLog, note.data(), note.size());
    static_cast<void>(written);
    report += "Wine's trace (WINEDEBUG=" + std::string(WineTraceChannels) + "), kept in " +
              child.wineLogPath + ", ends:\n" + traced;
  }
  std::cout << report << std::flush;
}

}  // namespace

Build BuildUnderTest() {
  static const Build build = WindowsExe() != nullptr ? Build::Windows : Build::Linux;
  return build;
}

Child::~Child() { Release(*this); }

void StartProgram(Child& child, bool onTerminal, Build build) {
  child.build = build;
  if (build == Build::Windows) {
    StartUnderWine(child, WindowsExe(), {});
  } else {
    StartProgramAt(child, MARROWVEX_BINARY, {}, onTerminal);
  }
}

std::uint16_t StartHostOnFreePort(Child& host, std::string_view typed) {
  const std::uint16_t port = FreePort();
  StartProgram(host, false);
  Type(host, "1\n" + std::to_string(port) + "\n" + std::string(typed));
  return port;
}

void StartClientOf(Child& client, std::uint16_t port, std::string_view typed) {
  StartProgram(client, false);
  Type(client, "2\n127.0.0.1\n" + std::to_string(port) + "\n" + std::string(typed));
}

void StartUnderWine(Child& child, const std::string& exe,
                    const std::vector<std::string>& arguments) {
  ::setenv("WINEDEBUG", WineTraceChannels, 1);
  std::vector<std::string> words = {exe};
  words.insert(words.end(), arguments.begin(), arguments.end());
  StartAsWindowsChild(child, "wine", words);
}

namespace {

// Reads until Wine's trace shows the child's first DLL loaded, the child shows output, or it
// ends or outlasts WineStartLimit first. False when Wine's own start failed: the child ended or
// stalled with nothing shown and none of its DLLs loaded, so none of the exe's code ran.
bool AwaitWindowsSide(Child& child) {
  const auto deadline = Clock::now() + WineStartLimit;
  while (!child.windowsSideBegan && ShowedNothing(child) && Clock::now() < deadline &&
         (child.output >= 0 || child.errors >= 0)) {
    Pump(child, deadline);
  }
  return child.windowsSideBegan || !ShowedNothing(child);
}

// Logs a start that Wine failed (see AwaitWindowsSide), keeping its trace, and ends that child.
void DropFailedStart(Child& child, int attempt) {
  if (child.output < 0 && child.errors < 0) {  // it closes both before it ends
    siginfo_t info{};
    WaitUntil([&] { return HasEnded(child, info); }, Clock::now() + Millis(2000));
  }
  const auto waited = std::chrono::duration_cast<Millis>(Clock::now() - child.started);
  const std::string line = "[ Wine ] " + child.program + " (pid " + std::to_string(child.pid) +
                           ") showed nothing and Wine loaded none of its DLLs in " +
                           std::to_string(waited.count()) + " ms; " + ChildState(child) +
                           ". Wine's own start failed (attempt " + std::to_string(attempt) +
                           " of " + std::to_string(WineStartAttempts) +
                           "), so it starts again; its trace is kept in " + child.wineLogPath;
  child.keepWineLog = true;
  const std::string logged = LogWineStartRetry(line);
  std::cout << line << " (logged in " << logged << ")\n" << std::flush;
  Release(child);
  child.transcript.clear();
  child.errorText.clear();
  child.pendingErrors.clear();
  child.bareLineFeed = false;
  child.windowsSideBegan = false;
  child.keepWineLog = false;
  child.wineLogPath.clear();
}

}  // namespace

void StartAsWindowsChild(Child& child, const std::string& launcher,
                         const std::vector<std::string>& arguments) {
  for (int attempt = 1;; ++attempt) {
    child.build = Build::Windows;
    child.wineLog = CreateWineLog(child.wineLogPath);
    StartProgramAt(child, launcher, arguments, false);
    if (!arguments.empty()) {
      child.program = arguments[0].substr(arguments[0].find_last_of('/') + 1);
    }
    if (AwaitWindowsSide(child) || attempt == WineStartAttempts) {
      return;
    }
    DropFailedStart(child, attempt);
  }
}

void StartProgramAt(Child& child, const std::string& path,
                    const std::vector<std::string>& arguments, bool onTerminal) {
  child.program = path.substr(path.find_last_of('/') + 1);
  child.started = Clock::now();
  std::vector<std::string> words = {path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  // Typing to a program that already ended must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  int errorPipe[2];
  ::pipe2(errorPipe, O_CLOEXEC);
  child.onTerminal = onTerminal;
  if (onTerminal) {
    termios settings{};
    ::cfmakeraw(&settings);
    settings.c_iflag = ICRNL;
    settings.c_oflag = OPOST | ONLCR;
    settings.c_lflag = ICANON | ISIG;  // a line-editing terminal without echo
    settings.c_cflag = CS8 | CREAD;
    settings.c_cc[VEOF] = 4;
    settings.c_cc[VINTR] = 3;
    int master = -1;
    child.pid = ::forkpty(&master, nullptr, &settings, nullptr);
    if (child.pid == 0) {
      ExecProgram(errorPipe[1], argv);
    }
    child.input = master;
    child.output = master;
  } else {
    int toChild[2];
    int fromChild[2];
    ::pipe2(toChild, O_CLOEXEC);
    ::pipe2(fromChild, O_CLOEXEC);
    child.pid = ::fork();
    if (child.pid == 0) {
      ::dup2(toChild[0], STDIN_FILENO);
      ::dup2(fromChild[1], STDOUT_FILENO);
      ExecProgram(errorPipe[1], argv);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    child.input = toChild[1];
    child.output = fromChild[0];
  }
  ::close(errorPipe[1]);
  child.errors = errorPipe[0];
}

void Type(const Child& child, std::string_view text) {
  if (child.input >= 0) {
    // A peer that already left is fine: the test judges the transcript.
    const ssize_t written = ::write(child.input, text.data(), text.size());
    static_cast<void>(written);
  }
}

void EndInput(Child& child) {
  if (child.onTerminal) {
    Type(child, "\x04");
  } else {
    CloseFd(child.input);
  }
}

bool WaitForOutput(Child& child, std::string_view text, Millis wait) {
  const auto deadline = Clock::now() + wait;
  while (child.transcript.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || !Pump(child, deadline)) {
      const bool found = child.transcript.find(text) != std::string::npos;
      if (!found && ShowedNothing(child)) {
        ReportSilence(child, "when a wait for its output ended");
      }
      return found;
    }
  }
  return true;
}

namespace {

// True once /proc shows the program blocked in system call `number` with `firstArgument`.
bool WaitUntilInSyscall(const Child& child, const std::string& number,
                        const std::string& firstArgument, Millis wait) {
  const std::string path = "/proc/" + std::to_string(child.pid) + "/syscall";
  return WaitUntil(
      [&] {
        std::ifstream file(path);
        std::string calling, argument;
        file >> calling >> argument;
        return calling == number && (firstArgument.empty() || argument == firstArgument);
      },
      Clock::now() + wait);
}

}  // namespace

bool WaitUntilReadingInput(const Child& child, Millis wait) {
  return child.build == Build::Windows ||
         WaitUntilInSyscall(child, std::to_string(SYS_read), "0x0", wait);
}

bool WaitUntilReceiving(const Child& child, Millis wait) {
  return child.build == Build::Windows ||
         WaitUntilInSyscall(child, std::to_string(SYS_recvfrom), "", wait);
}

Ended WaitForExit(Child& child, Millis wait) {
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline && Pump(child, deadline)) {
  }
  while (child.errors >= 0 && Clock::now() < deadline) {
    Pump(child, deadline);
  }
  if (ShowedNothing(child)) {
    siginfo_t info{};
    WaitUntil([&] { return HasEnded(child, info); }, deadline);  // its pipes close before it ends
    ReportSilence(child, "when a wait for its exit ended");
  }
  int status = 0;
  pid_t reaped = 0;
  WaitUntil(
      [&] {
        reaped = ::waitpid(child.pid, &status, WNOHANG);
        return reaped != 0;
      },
      deadline);
  int exitCode = -1;
  if (reaped == child.pid) {
    child.pid = -1;
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return {exitCode, child.transcript, child.errorText};
}

Ended RunWithInput(std::string_view input, Millis wait, Build build) {
  Child child;
  StartProgram(child, false, build);
  Type(child, input);
  EndInput(child);
  return WaitForExit(child, wait);
}
