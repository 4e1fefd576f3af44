// Plays scripted marrowvex matches at full speed and sets every figure against a yardstick run in
// the same go: the floor program for rounds, a bare SFML process for memory, a trivial process
// for start-up. It reports and never judges: the exit status only says whether it could measure.
//
// Usage: marrowvex_bench [--quick] [--rounds N,N,...] [--marrowvex PATH]
//   --quick      100 and 200 rounds, one run each, short waits: keeps the benchmark working in CI
//   --rounds     the round counts to play instead of 1000, 10000 and 100000
//   --marrowvex  the program to measure instead of the one built beside the benchmark

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Another build, such as a candidate fix, can stand in for the one built beside the benchmark.
std::string marrowvexPath = MARROWVEX_BINARY;
const std::string FloorPath = MARROWVEX_FLOOR_BINARY;
const std::string BarePath = MARROWVEX_BARE_BINARY;

// Generous bounds that only a hung child reaches.
constexpr seconds SetUpLimit{10};
constexpr microseconds RoundLimit{1000};
// How often a child's state is looked up in /proc while the driver waits for it to block.
constexpr microseconds ProcStep{200};
// Peak RSS counts as the same within this many KiB (8 pages).
constexpr long PeakTolerance = 32;

struct Settings {
  std::vector<std::uint32_t> rounds;
  int repeats;
  int setUpRepeats;
  int startRepeats;
  milliseconds blockedFor;
};

// The CPUs host and client run on, one each as two players on two machines would, so that no
// run has them share a core or wander between cores. Both -1 where fewer than two CPUs are ours.
std::array<int, 2> playerCpus = {-1, -1};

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

class Failure : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The host could not listen: another process took the port between our probe and its bind.
class PortTaken : public Failure {
  using Failure::Failure;
};

// Pids of the children that still run, so that a signal or the overall alarm ends exactly those.
std::array<volatile pid_t, 8> livePids{};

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

void KillLiveAndQuit(int signal) {
  for (const auto& slot : livePids) {
    const pid_t pid = slot;
    if (pid > 0) {
      ::kill(pid, SIGKILL);
    }
  }
  ::_exit(signal == SIGALRM ? 124 : 128 + signal);
}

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

// The number after `key` in a "key: value" file such as status or io; -1 when missing.
long ProcField(pid_t pid, std::string_view file, std::string_view key) {
  const std::string text = ReadFile(ProcPath(pid, file));
  const std::size_t at = text.find(key);
  if (at == std::string::npos) {
    return -1;
  }
  return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// True while `pid` sits blocked in one of `calls`, with `fd` as its first argument when fd >= 0.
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

// One program run as a child: its stdin a pipe we write a script into, its stdout either a pipe
// we drain or /dev/null, its stderr /dev/null. The destructor kills and reaps it if it still runs.
class Child {
 public:
  enum class Output { Discard, Capture };

  // `cpu` >= 0 pins the child to that CPU.
  Child(const std::string& path, Output kind, int cpu = -1) {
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
      const char* const arguments[] = {path.c_str(), nullptr};
      ::execv(path.c_str(), const_cast<char* const*>(arguments));
      ::_exit(127);
    }
    ::close(sink);
    ::close(inputPipe[0]);
    if (outputPipe[1] >= 0) {
      ::close(outputPipe[1]);
    }
    input = inputPipe[1];
    output = outputPipe[0];
    if (pid < 0) {
      Release();
      throw Failure("fork: " + std::string(std::strerror(errno)));
    }
    Register(pid);
    ::fcntl(input, F_SETFL, O_NONBLOCK);
    // A pidfd turns the child's exit into one more descriptor to poll.
    pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0) {
      const int error = errno;
      Release();
      throw Failure("pidfd_open: " + std::string(std::strerror(error)));
    }
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() { Release(); }

  pid_t Pid() const { return pid; }
  bool Exited() const { return exited; }
  bool ExitedCleanly() const { return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  // The exec failed: the forked child ended with 127 before it became the program.
  bool CouldNotStart() const { return exited && WIFEXITED(status) && WEXITSTATUS(status) == 127; }
  bool AllGiven() const { return given == script.size(); }
  bool GotOutput() const { return firstByte.has_value(); }
  Clock::time_point FirstByteAt() const { return *firstByte; }
  double CpuSeconds() const { return Seconds(usage.ru_utime) + Seconds(usage.ru_stime); }
  long Waits() const { return usage.ru_nvcsw; }

  void Give(std::string_view text) { script += text; }

  void CloseInput() {
    if (input >= 0) {
      ::close(input);
      input = -1;
    }
  }

  // Adds what this child waits for to `fds`: room in its stdin, output, its exit.
  void Watch(std::vector<pollfd>& fds) const {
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

  void Serve(const pollfd& ready) {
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

 private:
  // Kills and reaps the child if it still runs, and closes our ends.
  void Release() {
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

  void Feed() {
    while (!AllGiven()) {
      const ssize_t written = ::write(input, script.data() + given, script.size() - given);
      if (written < 0) {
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

  void Drain() {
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

  void Reap() {
    if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
      exited = true;
      Unregister(pid);
    }
  }

  pid_t pid = -1;
  int input = -1;
  int output = -1;
  int pidFd = -1;
  std::string script;
  std::size_t given = 0;
  std::optional<Clock::time_point> firstByte;
  bool exited = false;
  int status = 0;
  rusage usage{};
};

// Serves `children` until `done` holds (true) or `deadline` passes (false). With a zero `step`
// it wakes only for their pipes and exits; otherwise also every `step`, to look at /proc.
bool PumpUntil(std::initializer_list<Child*> children, const std::function<bool()>& done,
               Clock::time_point deadline, microseconds step = microseconds(0)) {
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

// A port the system just called free: bound to port 0 on 127.0.0.1, read back, closed.
std::string FreePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (probe < 0 || ::bind(probe, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw Failure("no free port: " + std::string(std::strerror(errno)));
  }
  ::close(probe);
  return std::to_string(ntohs(address.sin_port));
}

// One pick a line; over any nine rounds the two sides meet in every combination.
std::string Picks(std::uint32_t rounds, bool host) {
  std::string script;
  script.reserve(rounds * 2);
  for (std::uint32_t round = 0; round < rounds; ++round) {
    script += static_cast<char>('1' + (host ? round % 3 : round / 3 % 3));
    script += '\n';
  }
  return script;
}

struct Match {
  double wallSeconds;
  double cpuSeconds;  // host and client together, user + system
  long hostPeakKiB;
  long hostPrivateKiB;  // anonymous memory while it waits after the last round
  long hostWrites;      // write calls of the host in the whole match
  long waits;           // times host or client blocked (voluntary context switches)
};

Match TryMatch(const std::string& program, std::uint32_t rounds) {
  const std::string port = FreePort();
  const Clock::time_point start = Clock::now();
  Child host(program, Child::Output::Discard, playerCpus[0]);
  host.Give("1\n" + port + "\n1\n" + Picks(rounds, true));
  Require(PumpUntil(
              {&host}, [&] { return host.Exited() || BlockedIn(host.Pid(), AcceptCalls, -1); },
              start + SetUpLimit, ProcStep),
          "the host never waited for a client");
  Require(!host.CouldNotStart(), "cannot run " + program);
  if (host.Exited()) {
    throw PortTaken("the host could not listen on port " + port);
  }
  Child client(program, Child::Output::Discard, playerCpus[1]);
  client.Give("2\n127.0.0.1\n" + port + "\n" + Picks(rounds, false) + "0\n");
  const Clock::time_point deadline = Clock::now() + SetUpLimit + RoundLimit * rounds;
  Require(PumpUntil(
              {&host, &client}, [&] { return client.Exited(); }, deadline),
          "the client did not finish " + std::to_string(rounds) + " rounds in time");
  // The client left after its last round; the host is done once it waits at the next prompt.
  Require(PumpUntil(
              {&host},
              [&] {
                return host.Exited() ||
                       (host.AllGiven() && BlockedIn(host.Pid(), ReadCalls, STDIN_FILENO));
              },
              deadline, ProcStep),
          "the host never came back to the choice prompt");
  Require(!host.Exited(), "the host ended before the last round");
  const long peak = ProcField(host.Pid(), "status", "VmHWM:");
  const long privateKiB = ProcField(host.Pid(), "status", "RssAnon:");
  const long writes = ProcField(host.Pid(), "io", "syscw:");
  Require(writes >= static_cast<long>(rounds), "the host wrote less than a line a round");
  host.CloseInput();
  Require(PumpUntil(
              {&host}, [&] { return host.Exited(); }, deadline),
          "the host did not end");
  Require(host.ExitedCleanly() && client.ExitedCleanly(), "a player failed");
  return {Seconds(Clock::now() - start),
          host.CpuSeconds() + client.CpuSeconds(),
          peak,
          privateKiB,
          writes,
          host.Waits() + client.Waits()};
}

Match PlayMatch(const std::string& program, std::uint32_t rounds) {
  for (int attempt = 1;; ++attempt) {
    try {
      return TryMatch(program, rounds);
    } catch (const PortTaken&) {
      if (attempt == 3) {
        throw;
      }
    }
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Repeated matches of one program at one N, summed up.
struct Figures {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  double hostWrites = 0;
  double waits = 0;
  long peakKiB = 0;
  long lowestPeakKiB = 0;
  long highestPeakKiB = 0;
  long privateKiB = 0;
};

Figures Summarise(const std::vector<Match>& matches) {
  std::vector<double> walls;
  std::vector<double> cpus;
  std::vector<double> writes;
  std::vector<double> waits;
  std::vector<double> peaks;
  std::vector<double> privates;
  Figures figures;
  for (const Match& match : matches) {
    walls.push_back(match.wallSeconds);
    cpus.push_back(match.cpuSeconds);
    writes.push_back(static_cast<double>(match.hostWrites));
    waits.push_back(static_cast<double>(match.waits));
    peaks.push_back(static_cast<double>(match.hostPeakKiB));
    privates.push_back(static_cast<double>(match.hostPrivateKiB));
  }
  // Other work on the machine only ever adds time, so the least disturbed run is the best
  // estimate of what a program costs; and both programs are judged the same way.
  figures.wallSeconds = *std::min_element(walls.begin(), walls.end());
  figures.cpuSeconds = *std::min_element(cpus.begin(), cpus.end());
  figures.hostWrites = Median(writes);
  figures.waits = *std::min_element(waits.begin(), waits.end());
  figures.peakKiB = static_cast<long>(Median(peaks));
  figures.lowestPeakKiB = static_cast<long>(*std::min_element(peaks.begin(), peaks.end()));
  figures.highestPeakKiB = static_cast<long>(*std::max_element(peaks.begin(), peaks.end()));
  figures.privateKiB = static_cast<long>(Median(privates));
  return figures;
}

// Per-round figures of one program: N rounds less a match of none.
struct RoundFigures {
  double roundsPerSecond;
  double cpuPerRound;
  double writesPerRound;
  double waitsPerRound;
  long peakKiB;
};

RoundFigures PerRound(const Figures& played, const Figures& setUp, std::uint32_t rounds) {
  const double count = static_cast<double>(rounds);
  return {count / std::max(played.wallSeconds - setUp.wallSeconds, 1e-9),
          (played.cpuSeconds - setUp.cpuSeconds) / count,
          (played.hostWrites - setUp.hostWrites) / count, (played.waits - setUp.waits) / count,
          played.peakKiB};
}

// Fork to the first byte on stdout, with stdin an open, empty pipe.
double SecondsToFirstByte(const std::string& program) {
  const Clock::time_point start = Clock::now();
  Child child(program, Child::Output::Capture);
  Require(PumpUntil(
              {&child}, [&] { return child.GotOutput() || child.Exited(); }, start + SetUpLimit),
          program + " wrote nothing");
  Require(child.GotOutput(), program + " ended without writing");
  const double elapsed = Seconds(child.FirstByteAt() - start);
  child.CloseInput();
  Require(PumpUntil(
              {&child}, [&] { return child.Exited(); }, Clock::now() + SetUpLimit),
          program + " did not end at the end of its input");
  return elapsed;
}

struct Memory {
  double peakKiB;
  double privateKiB;
};

// Medians of a few bare SFML processes, each measured while it waits.
Memory BareMemory() {
  std::vector<double> peaks;
  std::vector<double> privates;
  for (int run = 0; run < 3; ++run) {
    Child bare(BarePath, Child::Output::Capture);
    const Clock::time_point deadline = Clock::now() + SetUpLimit;
    Require(PumpUntil(
                {&bare},
                [&] {
                  return bare.Exited() ||
                         (bare.GotOutput() && BlockedIn(bare.Pid(), ReadCalls, STDIN_FILENO));
                },
                deadline, ProcStep),
            "the bare SFML process never waited");
    Require(!bare.Exited(), "the bare SFML process ended early");
    peaks.push_back(static_cast<double>(ProcField(bare.Pid(), "status", "VmHWM:")));
    privates.push_back(static_cast<double>(ProcField(bare.Pid(), "status", "RssAnon:")));
    bare.CloseInput();
    Require(PumpUntil(
                {&bare}, [&] { return bare.Exited(); }, deadline),
            "bare SFML did not end");
  }
  return {Median(peaks), Median(privates)};
}

// What a blocked process spent: scheduler ticks, nanoseconds on a CPU, wake-ups.
struct CpuSample {
  long ticks;
  long long runNanoseconds;
  long wakeUps;
};

CpuSample Sample(pid_t pid) {
  const std::string stat = ReadFile(ProcPath(pid, "stat"));
  const std::size_t afterName = stat.rfind(')');
  Require(afterName != std::string::npos, "unreadable /proc stat");
  // Fields after the name start at the state (field 3); utime and stime are fields 14 and 15.
  const char* field = stat.c_str() + afterName + 2;
  for (int skip = 3; skip < 14; ++skip) {
    field = std::strchr(field, ' ') + 1;
  }
  char* end = nullptr;
  const long user = std::strtol(field, &end, 10);
  const long system = std::strtol(end, nullptr, 10);
  const std::string schedstat = ReadFile(ProcPath(pid, "schedstat"));
  return {user + system, std::strtoll(schedstat.c_str(), nullptr, 10),
          ProcField(pid, "status", "\nvoluntary_ctxt_switches:") +
              ProcField(pid, "status", "nonvoluntary_ctxt_switches:")};
}

CpuSample Spent(const CpuSample& before, const CpuSample& after) {
  return {after.ticks - before.ticks, after.runNanoseconds - before.runNanoseconds,
          after.wakeUps - before.wakeUps};
}

struct Waiting {
  CpuSample inAccept;
  CpuSample onPeer;
};

// A host left in accept, then the same host left waiting for a pick its client has not made.
Waiting MeasureWaiting(milliseconds blockedFor) {
  const std::string port = FreePort();
  Child host(marrowvexPath, Child::Output::Discard);
  host.Give("1\n" + port + "\n1\n1\n");
  const Clock::time_point deadline = Clock::now() + SetUpLimit + 2 * blockedFor;
  Require(PumpUntil(
              {&host}, [&] { return host.Exited() || BlockedIn(host.Pid(), AcceptCalls, -1); },
              deadline, ProcStep),
          "the host never waited for a client");
  Require(!host.Exited(), "the host could not listen on port " + port);
  Waiting waiting{};
  const CpuSample beforeAccept = Sample(host.Pid());
  PumpUntil(
      {&host}, [&] { return host.Exited(); }, Clock::now() + blockedFor);
  Require(BlockedIn(host.Pid(), AcceptCalls, -1), "the host stopped waiting for a client");
  waiting.inAccept = Spent(beforeAccept, Sample(host.Pid()));

  Child client(marrowvexPath, Child::Output::Discard);
  client.Give("2\n127.0.0.1\n" + port + "\n");
  Require(PumpUntil(
              {&host, &client},
              [&] {
                return host.Exited() || client.Exited() ||
                       (BlockedIn(host.Pid(), ReceiveCalls, -1) &&
                        BlockedIn(client.Pid(), ReadCalls, STDIN_FILENO));
              },
              deadline, ProcStep),
          "the host never waited for its peer's pick");
  Require(!host.Exited() && !client.Exited(), "a player ended before the first pick");
  const CpuSample beforePick = Sample(host.Pid());
  PumpUntil(
      {&host, &client}, [&] { return host.Exited(); }, Clock::now() + blockedFor);
  Require(BlockedIn(host.Pid(), ReceiveCalls, -1), "the host stopped waiting for the pick");
  waiting.onPeer = Spent(beforePick, Sample(host.Pid()));

  client.Give("0\n");
  Require(PumpUntil(
              {&host, &client}, [&] { return host.Exited() && client.Exited(); },
              Clock::now() + SetUpLimit),
          "the players did not end after the client left");
  return waiting;
}

std::string Grouped(double value) {
  std::string digits = std::to_string(static_cast<long long>(value + 0.5));
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, " ");
  }
  return digits;
}

std::string KiB(double value) { return Grouped(value) + " KiB"; }

// What the targets are judged on, gathered as the sections are printed.
struct Verdicts {
  double worstCpuRatio = 0;
  double worstRateRatio = 1e9;
  long peakGrowthKiB = 0;
  bool oneRoundCount = false;
  double peakRatio = 0;
  Waiting waiting{};
  double startRatio = 0;
};

void ReportRounds(const Settings& settings, Verdicts& verdicts) {
  // Set-up first, then every N, the two programs taking turns so that drift hits both alike.
  std::vector<std::uint32_t> counts = {0};
  counts.insert(counts.end(), settings.rounds.begin(), settings.rounds.end());
  std::vector<Figures> real;
  std::vector<Figures> floor;
  for (const std::uint32_t rounds : counts) {
    const int repeats = rounds == 0 ? settings.setUpRepeats : settings.repeats;
    std::vector<Match> realRuns;
    std::vector<Match> floorRuns;
    for (int run = 0; run < repeats; ++run) {
      realRuns.push_back(PlayMatch(marrowvexPath, rounds));
      floorRuns.push_back(PlayMatch(FloorPath, rounds));
    }
    real.push_back(Summarise(realRuns));
    floor.push_back(Summarise(floorRuns));
  }

  std::printf(
      "Rounds: two processes over 127.0.0.1, scripted through stdin pipes, stdout to /dev/null.\n"
      "Best of %d run(s); a 0-round match (best of %d) is taken off as set-up. CPU is user +\n"
      "system of both players; waits are the times a player blocked.\n",
      settings.repeats, settings.setUpRepeats);
  if (playerCpus[0] >= 0) {
    std::printf("Host and client run pinned to CPUs %d and %d.\n", playerCpus[0], playerCpus[1]);
  }
  std::printf("%8s  %-10s %10s %13s %12s %12s %14s\n", "rounds", "program", "rounds/s",
              "CPU us/round", "host writes", "waits/round", "host peak RSS");
  for (std::size_t i = 1; i < counts.size(); ++i) {
    const RoundFigures own = PerRound(real[i], real[0], counts[i]);
    const RoundFigures base = PerRound(floor[i], floor[0], counts[i]);
    const double rateRatio = own.roundsPerSecond / base.roundsPerSecond;
    const double cpuRatio = own.cpuPerRound / base.cpuPerRound;
    verdicts.worstCpuRatio = std::max(verdicts.worstCpuRatio, cpuRatio);
    verdicts.worstRateRatio = std::min(verdicts.worstRateRatio, rateRatio);
    for (const auto& [name, figures] : {std::pair{"marrowvex", own}, std::pair{"floor", base}}) {
      std::printf("%8s  %-10s %10s %13.2f %12.2f %12.2f %14s\n", Grouped(counts[i]).c_str(), name,
                  Grouped(figures.roundsPerSecond).c_str(), figures.cpuPerRound * 1e6,
                  figures.writesPerRound, figures.waitsPerRound,
                  KiB(static_cast<double>(figures.peakKiB)).c_str());
    }
    std::printf("%8s  %-10s %10.2f %13.2f\n", "", "ratio", rateRatio, cpuRatio);
  }
  if (settings.repeats == 1) {
    std::printf("One short run each: these ratios only show that the benchmark works.\n");
  }
  std::printf(
      "Set-up (0 rounds): marrowvex %.1f ms wall, %.1f ms CPU; floor %.1f ms wall, %.1f ms "
      "CPU\n\n",
      real[0].wallSeconds * 1e3, real[0].cpuSeconds * 1e3, floor[0].wallSeconds * 1e3,
      floor[0].cpuSeconds * 1e3);

  const Memory bare = BareMemory();
  const Figures& fewest = real[1];
  const Figures& most = real.back();
  verdicts.peakGrowthKiB = most.peakKiB - fewest.peakKiB;
  verdicts.oneRoundCount = counts.size() == 2;
  verdicts.peakRatio = static_cast<double>(most.peakKiB) / bare.peakKiB;
  std::printf(
      "Memory of the marrowvex host: peak RSS (VmHWM; median and range of the runs), and its\n"
      "private part (RssAnon) while it waits after the last round\n");
  std::printf("  %-22s %12s %24s %12s\n", "", "peak RSS", "range", "private");
  for (const std::size_t i : {std::size_t{1}, counts.size() - 1}) {
    const std::string range = Grouped(static_cast<double>(real[i].lowestPeakKiB)) + " .. " +
                              Grouped(static_cast<double>(real[i].highestPeakKiB));
    std::printf("  after %8s rounds  %12s %24s %12s\n", Grouped(counts[i]).c_str(),
                KiB(static_cast<double>(real[i].peakKiB)).c_str(), range.c_str(),
                KiB(static_cast<double>(real[i].privateKiB)).c_str());
  }
  std::printf("  %-22s %12s %24s %12s\n", "bare SFML process", KiB(bare.peakKiB).c_str(), "",
              KiB(bare.privateKiB).c_str());
  std::printf("  %-22s %12.3f %24s %12.3f\n\n", "host / bare", verdicts.peakRatio, "",
              static_cast<double>(most.privateKiB) / bare.privateKiB);
}

void ReportWaiting(const Settings& settings, Verdicts& verdicts) {
  verdicts.waiting = MeasureWaiting(settings.blockedFor);
  std::printf("Waiting: the marrowvex host left blocked for %.1f s\n",
              static_cast<double>(settings.blockedFor.count()) / 1e3);
  for (const auto& [what, spent] : {std::pair{"in accept", verdicts.waiting.inAccept},
                                    std::pair{"on its peer's pick", verdicts.waiting.onPeer}}) {
    std::printf("  %-24s %4ld ticks  %10lld ns on a CPU  %4ld wake-ups\n", what, spent.ticks,
                spent.runNanoseconds, spent.wakeUps);
  }
  std::printf("\n");
}

void ReportStartUp(const Settings& settings, Verdicts& verdicts) {
  std::vector<double> real;
  std::vector<double> trivial;
  std::vector<double> bare;
  for (int run = 0; run < settings.startRepeats; ++run) {
    real.push_back(SecondsToFirstByte(marrowvexPath));
    trivial.push_back(SecondsToFirstByte(FloorPath));
    bare.push_back(SecondsToFirstByte(BarePath));
  }
  verdicts.startRatio = Median(real) / Median(trivial);
  std::printf("Start-up: fork to the first byte on stdout, median of %d\n", settings.startRepeats);
  std::printf("  %-46s %7.3f ms\n", "marrowvex (banner)", Median(real) * 1e3);
  std::printf("  %-46s %7.3f ms\n", "trivial process (the floor: libc, libstdc++)",
              Median(trivial) * 1e3);
  std::printf("  %-46s %7.3f ms\n", "bare SFML process", Median(bare) * 1e3);
  std::printf("  %-46s %7.2f\n\n", "marrowvex / trivial", verdicts.startRatio);
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

void ReportTargets(const Settings& settings, const Verdicts& verdicts) {
  const std::string sameRss = "host peak RSS same at " + Grouped(settings.rounds.front()) +
                              " and " + Grouped(settings.rounds.back()) + " rounds";
  std::printf("%-58s %14s\n", "Target", "measured");
  std::printf("%-58s %14.2f  %s\n", "CPU per round <= 1.10 x floor (worst N)",
              verdicts.worstCpuRatio, Verdict(verdicts.worstCpuRatio <= 1.10));
  std::printf("%-58s %14.2f  %s\n", "rounds/s >= floor (worst N)", verdicts.worstRateRatio,
              Verdict(verdicts.worstRateRatio >= 1.0));
  // Runs at one N differ by a few pages (which library pages happen to fault in), while a leak
  // of even one byte a round would show as about 100 KiB over 100 000 rounds.
  std::printf("%-58s %+10ld KiB  %s\n", (sameRss + " (+-" + KiB(PeakTolerance) + ")").c_str(),
              verdicts.peakGrowthKiB,
              verdicts.oneRoundCount ? "(one N only)"
                                     : Verdict(std::labs(verdicts.peakGrowthKiB) <= PeakTolerance));
  std::printf("%-58s %14.3f  %s\n", "host peak RSS within 10 % of bare SFML", verdicts.peakRatio,
              Verdict(verdicts.peakRatio <= 1.10));
  std::printf("%-58s %14ld  %s\n", "0 ticks blocked in accept", verdicts.waiting.inAccept.ticks,
              Verdict(verdicts.waiting.inAccept.ticks == 0));
  std::printf("%-58s %14ld  %s\n", "0 ticks blocked on the peer's pick",
              verdicts.waiting.onPeer.ticks, Verdict(verdicts.waiting.onPeer.ticks == 0));
  std::printf("%-58s %14.2f  %s\n", "banner <= 1.5 x trivial process", verdicts.startRatio,
              Verdict(verdicts.startRatio <= 1.5));
}

int Run(const Settings& settings) {
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("marrowvex benchmark: %ld cores, load average %.2f %.2f %.2f at start\n\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
  ChoosePlayerCpus();
  Verdicts verdicts;
  ReportRounds(settings, verdicts);
  std::fflush(stdout);
  ReportWaiting(settings, verdicts);
  std::fflush(stdout);
  ReportStartUp(settings, verdicts);
  ReportTargets(settings, verdicts);
  return 0;
}

std::vector<std::uint32_t> ParseRounds(std::string_view list) {
  std::vector<std::uint32_t> rounds;
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    const unsigned long count =
        std::strtoul(std::string(list.substr(0, comma)).c_str(), nullptr, 10);
    if (count == 0 || count > 10000000) {
      throw Failure("--rounds takes counts from 1 to 10000000, separated by commas");
    }
    rounds.push_back(static_cast<std::uint32_t>(count));
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  if (rounds.empty()) {
    throw Failure("--rounds needs at least one count");
  }
  return rounds;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::vector<std::uint32_t> rounds;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string_view option = argv[i];
      if (option == "--quick") {
        quick = true;
      } else if (option == "--rounds" && i + 1 < argc) {
        rounds = ParseRounds(argv[++i]);
      } else if (option == "--marrowvex" && i + 1 < argc) {
        marrowvexPath = argv[++i];
      } else {
        throw Failure("usage: marrowvex_bench [--quick] [--rounds N,N,...] [--marrowvex PATH]");
      }
    }
  } catch (const Failure& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  Settings settings = quick ? Settings{{100, 200}, 1, 3, 11, milliseconds(500)}
                            : Settings{{1000, 10000, 100000}, 7, 7, 41, milliseconds(3000)};
  if (!rounds.empty()) {
    settings.rounds = rounds;
  }
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) {
    std::signal(signal, KillLiveAndQuit);
  }
  // The whole run is bounded too, in case a bound above never fires.
  ::alarm(quick ? 300 : 1800);
  try {
    return Run(settings);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "marrowvex_bench: %s\n", error.what());
    return 1;
  }
}
