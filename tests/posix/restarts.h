#pragma once

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/deadline.h"
#include "tests/support/log_lines.h"
#include "tests/support/process.h"

// A server restarted in place (SIGUSR2) as a process under test: its first process is the Child,
// each later one a process the one before it started. All of them write to the Child's output.

// What the old process logs once the new one listens and has the clients: "restart: process N
// listens: ...".
inline const std::string HandOverLine = "restart: process ";

// The later processes of one program under test. This test process becomes their reaper, so that
// one whose parent has ended is still waited for and reaped here rather than left to the system;
// what is still running at the end is killed by its pid.
struct Generations {
  Generations() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  Generations(const Generations&) = delete;
  Generations& operator=(const Generations&) = delete;
  ~Generations() {
    for (const pid_t pid : later) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  std::vector<pid_t> later;  // each once its hand-over was logged, oldest first
};

// Reads the program's output for `wait`: the processes never write a zero byte.
inline void ReadOutputFor(Child& program, Millis wait) {
  WaitForOutput(program, std::string(1, '\0'), wait);
}

// True once `pid` has ended, as /proc shows it (gone, or a zombie not reaped yet), whoever its
// parent is.
inline bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// Waits, reading the output meanwhile, until `pid` has ended; false when `wait` ends first.
inline bool WaitForEnd(Child& program, pid_t pid, Millis wait = Millis(20000)) {
  const Clock::time_point deadline = Clock::now() + wait;
  while (!ProcessEnded(pid)) {
    if (Clock::now() >= deadline) {
      return false;
    }
    ReadOutputFor(program, Millis(10));
  }
  return true;
}

// Sends SIGUSR2 to `current` and waits for its hand-over line; returns the new process's pid, or
// -1 when the line did not come within `wait`.
inline pid_t RestartInPlace(Child& program, Generations& generations, pid_t current,
                            Millis wait = Millis(20000)) {
  const std::size_t before = CountOf(program.transcript, HandOverLine);
  ::kill(current, SIGUSR2);
  const Clock::time_point deadline = Clock::now() + wait;
  while (CountOf(program.transcript, HandOverLine) == before && Clock::now() < deadline) {
    ReadOutputFor(program, Millis(10));
  }
  std::size_t at = std::string::npos;
  for (std::size_t i = 0; i <= before; ++i) {
    at = program.transcript.find(HandOverLine, at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos) {
      return -1;
    }
  }
  const pid_t next =
      static_cast<pid_t>(std::stol(program.transcript.substr(at + HandOverLine.size())));
  generations.later.push_back(next);
  return next;
}

// Stops the newest process with SIGTERM and collects the whole output, once every process has
// ended; `newestStatus` is its exit status (-1 when it had to be killed).
inline Ended StopAll(Child& program, Generations& generations, int& newestStatus) {
  const pid_t newest = generations.later.empty() ? program.pid : generations.later.back();
  ::kill(newest, SIGTERM);
  const Ended ended = WaitForExit(program);
  newestStatus = ended.exitCode;
  if (newest == program.pid) {
    return ended;
  }
  newestStatus = -1;
  int status = 0;
  pid_t reaped = 0;
  WaitUntil([&] { return (reaped = ::waitpid(newest, &status, WNOHANG)) != 0; },
            Clock::now() + Millis(20000));
  if (reaped == newest) {
    generations.later.pop_back();
    newestStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return ended;
}

// A log line on a game: its number (the digits after "game ") and the rest of the line after them;
// false when `line` is no such line.
inline bool GameLine(const std::string& line, int& number, std::string& rest) {
  const std::string head = "game ";
  if (line.compare(0, head.size(), head) != 0) {
    return false;
  }
  std::size_t end = head.size();
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') {
    ++end;
  }
  if (end == head.size()) {
    return false;
  }
  number = std::stoi(line.substr(head.size(), end - head.size()));
  rest = line.substr(end);
  return true;
}
