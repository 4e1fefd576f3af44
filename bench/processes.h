#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>

// What the benchmark's programs share: child processes, /proc, ports, and a failure to measure.

using Clock = std::chrono::steady_clock;

// A generous bound on any child's set-up that only a hung child reaches.
constexpr std::chrono::seconds SetUpLimit{10};
// How often a child's state is looked up in /proc while we wait for it to block.
constexpr std::chrono::microseconds ProcStep{200};

// Thrown when a figure cannot be measured; the program reports it and ends with status 1.
class Failure : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The host could not listen: another process took the port between our probe and its bind.
class PortTaken : public Failure {
  using Failure::Failure;
};

void Require(bool condition, const std::string& what);

// The CPUs host and client run on, one each as two players on two machines would, so that no
// run has them share a core or wander between cores. Both -1 where fewer than two CPUs are ours.
extern std::array<int, 2> playerCpus;
void ChoosePlayerCpus();

// Signal handler: kills every child that still runs, then ends the benchmark (124 on SIGALRM).
void KillLiveAndQuit(int signal);

// The whole file, or nothing when it cannot be opened.
std::string ReadFile(const std::string& path);
std::string ProcPath(pid_t pid, std::string_view name);
// The number after `key` in a "key: value" file such as status or io; -1 when missing.
long ProcField(pid_t pid, std::string_view file, std::string_view key);

// The descriptors `pid` holds open (entries of /proc/PID/fd); -1 when they cannot be listed.
long CountOpenFiles(pid_t pid);

// True while `pid` sits blocked in one of `calls`, with `fd` as its first argument when fd >= 0.
bool BlockedIn(pid_t pid, std::initializer_list<long> calls, long fd);
extern const std::initializer_list<long> AcceptCalls;
extern const std::initializer_list<long> ReadCalls;
extern const std::initializer_list<long> ReceiveCalls;

// What a process spent: scheduler ticks, nanoseconds on a CPU, wake-ups.
struct CpuSample {
  long ticks;
  long long runNanoseconds;
  long wakeUps;
};
// Throws Failure when the process's stat cannot be read.
CpuSample Sample(pid_t pid);
CpuSample Spent(const CpuSample& before, const CpuSample& after);

double Seconds(Clock::duration duration);
double Seconds(const timeval& time);

// FreePort (tests/support/free_port.h) as text, for a program's command line or its typed input.
// Throws Failure when no port qualifies.
std::string ListenerPort();

// One program run as a child: its stdin a pipe we write a script into, its stdout either a pipe
// we drain or /dev/null, its stderr /dev/null. The destructor kills and reaps it if it still runs.
class Child {
 public:
  enum class Output { Discard, Capture };

  // `cpu` >= 0 pins the child to that CPU.
  Child(const std::string& path, Output kind, int cpu = -1);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid; }
  bool Exited() const { return exited; }
  bool ExitedCleanly() const;
  // The exec failed: the forked child ended with 127 before it became the program.
  bool CouldNotStart() const;
  bool AllGiven() const { return given == script.size(); }
  bool GotOutput() const { return firstByte.has_value(); }
  Clock::time_point FirstByteAt() const { return *firstByte; }
  double CpuSeconds() const { return Seconds(usage.ru_utime) + Seconds(usage.ru_stime); }
  long Waits() const { return usage.ru_nvcsw; }

  void Give(std::string_view text) { script += text; }
  void CloseInput();

  // Adds what this child waits for to `fds`: room in its stdin, output, its exit.
  void Watch(std::vector<pollfd>& fds) const;
  void Serve(const pollfd& ready);

 private:
  // Kills and reaps the child if it still runs, and closes our ends.
  void Release();
  void Feed();
  void Drain();
  void Reap();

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
               Clock::time_point deadline,
               std::chrono::microseconds step = std::chrono::microseconds(0));
