/*
 * Runs child processes on a scripted standard input and observes them through pipes, a pidfd and
 * /proc. PumpUntil polls the descriptors that its children list in Watch and passes each result to
 * Serve, which feeds input, drains output or reaps the exit. The pids of running children sit in
 * one fixed table, which KillLiveAndQuit walks to end them. The /proc readers tell where a process
 * is blocked and what it has used so far.
 */
#include "bench/processes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/free_port.h"

std::array<int, 2> playerCpus = {-1, -1};

// Takes the first two CPUs this process may run on. With fewer than two, both entries become -1,
// which Child treats as no pinning.
void ChoosePlayerCpus() {
  cpu_set_t ours;
  if (::sched_getaffinity(0, sizeof ours, &ours) != 0) {
    return;
  }
  std::size_t found = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && found < playerCpus.size(); ++cpu) {
    if (CPU_ISSET(static_cast<std::size_t>(cpu), &ours)) {
      playerCpus[found++] = cpu;
    }
  }
  if (found < playerCpus.size()) {
    playerCpus = {-1, -1};
  }
}

namespace {

// Pids of the children that still run, so that a signal or the overall alarm ends exactly those.
std::array<volatile pid_t, 8> livePids{};

// A zero marks a free slot, so a ninth child running at once throws.
void Register(pid_t pid) {
  for (auto& slot : livePids) {
    if (slot == 0) {
      slot = pid;
      return;
    }
  }
  throw Failure("too many children");
}

void Unregister(pid_t pid) {
  for (auto& slot : livePids) {
    if (slot == pid) {
      slot = 0;
    }
  }
}

}  // namespace

// Keeps to kill, _exit and reads of the volatile slots, because a signal handler may not allocate
// or lock. The alarm exits with 124, other signals with 128 plus their number, so SIGINT (2) gives
// 130.
void KillLiveAndQuit(int signal) {
  for (const auto& slot : livePids) {
    const pid_t pid = slot;
    if (pid > 0) {
      ::kill(pid, SIGKILL);
    }
  }
  ::_exit(signal == SIGALRM ? 124 : 128 + signal);
}

// Reads until read returns 0 because /proc files report a size of zero. A file that cannot be
// opened gives the same empty string as an empty one.
std::string ReadFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return text;
  }
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::string ProcPath(pid_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

// Parses the number after the first occurrence of the key, wherever that stands in the text;
// strtol skips the blanks between. "VmHWM:   5120 kB" gives 5120, and a missing file or key gives
// -1.
long ProcField(pid_t pid, std::string_view file, std::string_view key) {
  const std::string text = ReadFile(ProcPath(pid, file));
  const std::size_t at = text.find(key);
  if (at == std::string::npos) {
    return -1;
  }
  return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

long CountOpenFiles(pid_t pid) {
  DIR* listing = ::opendir(ProcPath(pid, "fd").c_str());
  if (listing == nullptr) {
    return -1;
  }
  long count = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  // The listing's own descriptor shows up when a process counts itself.
  if (pid == ::getpid()) {
    --count;
  }
  ::closedir(listing);
  return count;
}

// The syscall file starts with the call number in decimal, followed by its arguments in hex, the
// first being the descriptor for these calls. A process that is not blocked shows the word
// "running", which yields no number and so false. A negative fd accepts any descriptor.
bool BlockedIn(pid_t pid, std::initializer_list<long> calls, long fd) {
  const std::string text = ReadFile(ProcPath(pid, "syscall"));
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || std::find(calls.begin(), calls.end(), number) == calls.end()) {
    return false;
  }
  return fd < 0 || std::strtol(end, nullptr, 16) == fd;
}

const std::initializer_list<long> AcceptCalls = {SYS_accept, SYS_accept4};
const std::initializer_list<long> ReadCalls = {SYS_read};
const std::initializer_list<long> ReceiveCalls = {SYS_recvfrom, SYS_recvmsg};

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double Seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Each pipe end is close-on-exec, so a program keeps only its dup2 copies. Otherwise a later child
// would inherit the write end of an earlier child's input, and CloseInput would no longer bring
// that child to end of file.
Child::Child(const std::string& path, Output kind, int cpu) {
  int inputPipe[2];
  int outputPipe[2] = {-1, -1};
  if (::pipe2(inputPipe, O_CLOEXEC) != 0 ||
      (kind == Output::Capture && ::pipe2(outputPipe, O_CLOEXEC) != 0)) {
    throw Failure("pipe: " + std::string(std::strerror(errno)));
  }
  const int sink = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid = ::fork();
  if (pid == 0) {
    ::dup2(inputPipe[0], STDIN_FILENO);
    ::dup2(kind == Output::Capture ? outputPipe[1] : sink, STDOUT_FILENO);
    ::dup2(sink, STDERR_FILENO);
    if (cpu >= 0) {
      cpu_set_t only;
      CPU_ZERO(&only);
      CPU_SET(static_cast<std::size_t>(cpu), &only);
      ::sched_setaffinity(0, sizeof only, &only);
    }
    // execv returns only on failure; the exit code 127 after it is what CouldNotStart looks for.
    const char* const arguments[] = {path.c_str(), nullptr};
    ::execv(path.c_str(), const_cast<char* const*>(arguments));
    ::_exit(127);
  }
  ::close(sink);
  ::close(inputPipe[0]);
  // While the parent held this write end, reading the output would never reach end of file.
  if (outputPipe[1] >= 0) {
    ::close(outputPipe[1]);
  }
  input = inputPipe[1];
  output = outputPipe[0];
  // A throwing constructor runs no destructor, so the pipes are released by hand here and below.
  if (pid < 0) {
    Release();
    throw Failure("fork: " + std::string(std::strerror(errno)));
  }
  Register(pid);
  ::fcntl(input, F_SETFL, O_NONBLOCK);
  // A pidfd turns the child's exit into one more descriptor to poll.
  pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) {
    // Saved first, since the system calls in Release may overwrite errno.
    const int error = errno;
    Release();
    throw Failure("pidfd_open: " + std::string(std::strerror(error)));
  }
}

Child::~Child() { Release(); }

bool Child::ExitedCleanly() const {
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
bool Child::CouldNotStart() const {
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == 127;
}

void Child::CloseInput() {
  if (input >= 0) {
    ::close(input);
    input = -1;
  }
}

// Lists only descriptors that still have work. An input with nothing left to write, or the pidfd
// of a reaped child, would stay ready and make ppoll return at once every time.
void Child::Watch(std::vector<pollfd>& fds) const {
  if (input >= 0 && !AllGiven()) {
    fds.push_back({input, POLLOUT, 0});
  }
  if (output >= 0) {
    fds.push_back({output, POLLIN, 0});
  }
  if (!exited) {
    fds.push_back({pidFd, POLLIN, 0});
  }
}

// PumpUntil offers every result to every child, so a descriptor that belongs to another one falls
// through unhandled.
void Child::Serve(const pollfd& ready) {
  if (ready.revents == 0) {
    return;
  }
  if (ready.fd == input) {
    Feed();
  } else if (ready.fd == output) {
    Drain();
  } else if (ready.fd == pidFd) {
    Reap();
  }
}

// Waits after the kill so that no zombie remains. Closed descriptors become -1 and exited is set,
// which makes a second call, such as the destructor's, do nothing.
void Child::Release() {
  if (pid > 0 && !exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    Unregister(pid);
    exited = true;
  }
  CloseInput();
  for (int* fd : {&output, &pidFd}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

void Child::Feed() {
  while (!AllGiven()) {
    const ssize_t written = ::write(input, script.data() + given, script.size() - given);
    if (written < 0) {
      // The pipe is full; given keeps the position, and the next POLLOUT resumes from there.
      if (errno == EAGAIN) {
        return;
      }
      // The child closed its input, so the rest of the script can never be read.
      CloseInput();
      return;
    }
    given += static_cast<std::size_t>(written);
  }
}

// The output itself is thrown away; reading it keeps the child from blocking on a full pipe, and
// only the time of the first byte is kept.
void Child::Drain() {
  char buffer[65536];
  const ssize_t got = ::read(output, buffer, sizeof buffer);
  if (got > 0 && !firstByte) {
    firstByte = Clock::now();
  }
  if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
    ::close(output);
    output = -1;
  }
}

void Child::Reap() {
  // Collects status and resource usage in one call, as the kernel drops both once the child is
  // reaped.
  if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
    exited = true;
    Unregister(pid);
  }
}

// Checks done before the deadline, so a condition met just in time still counts. A positive step
// caps each sleep, which conditions read from /proc need because their change wakes no descriptor;
// with a zero step only an event or the deadline ends the sleep.
bool PumpUntil(std::initializer_list<Child*> children, const std::function<bool()>& done,
               Clock::time_point deadline, std::chrono::microseconds step) {
  std::vector<pollfd> fds;
  for (;;) {
    if (done()) {
      return true;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    fds.clear();
    for (const Child* child : children) {
      child->Watch(fds);
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    if (step.count() > 0) {
      wait = std::min<std::chrono::nanoseconds>(wait, step);
    }
    const timespec timeout{static_cast<time_t>(wait.count() / 1000000000),
                           static_cast<long>(wait.count() % 1000000000)};
    // After an interrupted call the revents are still 0 as pushed, so Serve ignores them and the
    // loop goes round again.
    if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR) {
      throw Failure("ppoll: " + std::string(std::strerror(errno)));
    }
    for (const pollfd& ready : fds) {
      for (Child* child : children) {
        child->Serve(ready);
      }
    }
  }
}

void Require(bool condition, const std::string& what) {
  if (!condition) {
    throw Failure(what);
  }
}

std::string ListenerPort() {
  const std::uint16_t port = FreePort();
  Require(port != 0, "no free port outside the ephemeral range");
  return std::to_string(port);
}

CpuSample Sample(pid_t pid) {
  const std::string stat = ReadFile(ProcPath(pid, "stat"));
  // The program name may itself contain blanks or parentheses, so fields are counted from the last
  // closing one.
  const std::size_t afterName = stat.rfind(')');
  Require(afterName != std::string::npos && afterName + 2 < stat.size(), "unreadable /proc stat");
  // Fields after the name start at the state (field 3); utime and stime are fields 14 and 15.
  const char* field = stat.c_str() + afterName + 2;
  // Eleven blanks lie between field 3 and field 14.
  for (int skip = 3; skip < 14; ++skip) {
    field = std::strchr(field, ' ');
    Require(field != nullptr, "short /proc stat");
    ++field;
  }
  char* end = nullptr;
  // Leaves end just behind utime, where the next call picks up stime.
  const long user = std::strtol(field, &end, 10);
  const long system = std::strtol(end, nullptr, 10);
  const std::string schedstat = ReadFile(ProcPath(pid, "schedstat"));
  // The leading newline keeps the first key from matching inside "nonvoluntary_ctxt_switches:".
  return {user + system, std::strtoll(schedstat.c_str(), nullptr, 10),
          ProcField(pid, "status", "\nvoluntary_ctxt_switches:") +
              ProcField(pid, "status", "nonvoluntary_ctxt_switches:")};
}

CpuSample Spent(const CpuSample& before, const CpuSample& after) {
  return {after.ticks - before.ticks, after.runNanoseconds - before.runNanoseconds,
          after.wakeUps - before.wakeUps};
}
