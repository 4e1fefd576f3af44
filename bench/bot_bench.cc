// What the computer player costs: the time one pick takes to decide, in process, and a whole game
// between marrowvex and marrowvex-bot as real processes, at a short and a long length, for the
// bot's peak memory. It reports and never judges: its last line gives the figures the driver
// judges, and the exit status only says whether it could measure. --help lists the options.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench/command_line.h"
#include "bot/strategy.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string MarrowvexPath = MARROWVEX_BINARY;
const std::string BotPath = MARROWVEX_BOT_BINARY;

// Generous bounds that only a hung child reaches.
constexpr std::chrono::seconds SetUpLimit{10};
constexpr std::chrono::microseconds RoundLimit{2000};
// The game lengths at which a decision is timed: a short game, played many times over, and a
// very long one.
constexpr std::uint32_t ShortGame = 1000;

struct Settings {
  std::uint32_t shortGames;  // played one after another, each with a fresh strategy
  std::uint32_t longGame;    // rounds
  int decisionRepeats;
  std::vector<std::uint32_t> gameRounds;
  int gameRepeats;
};

// A cheap, fixed opponent mixing chance with habits, so that the adaptive strategy's predictors
// all take part.
Choice OpponentPick(std::uint64_t& state, std::uint32_t round) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  const auto chance = static_cast<int>((state >> 33U) % 3U);
  const int habit = static_cast<int>(round % 3U);
  return static_cast<Choice>(((round / 500U) % 2U == 0 ? chance : habit) + 1);
}

// The calling thread's CPU time: unlike the wall clock, it leaves out the time other processes
// held the core, so a busy machine does not count against the pick.
double ThreadCpuNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

struct DecisionCost {
  double wallNanos;  // per round
  double cpuNanos;
};

// The cost of one round (pick and record) over `games` games of `rounds` rounds, each with a
// fresh strategy; best of the repeats.
DecisionCost CostPerDecision(StrategyKind kind, std::uint32_t rounds, std::uint32_t games,
                             int repeats) {
  DecisionCost best{};
  for (int repeat = 0; repeat < repeats; ++repeat) {
    std::uint64_t state = 7;
    unsigned sink = 0;
    const auto start = Clock::now();
    const double cpuStart = ThreadCpuNanos();
    for (std::uint32_t game = 0; game < games; ++game) {
      Strategy bot(kind, 20261215 + game);
      for (std::uint32_t round = 0; round < rounds; ++round) {
        const Choice own = bot.NextPick();
        bot.Record(own, OpponentPick(state, round));
        sink += static_cast<unsigned>(own);
      }
    }
    const double cpu = ThreadCpuNanos() - cpuStart;
    const double wall = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (sink == 0) {
      std::puts("");  // keeps the loop's picks alive
    }
    const double played = static_cast<double>(rounds) * games;
    const DecisionCost cost{wall / played, cpu / played};
    best = repeat == 0 ? cost
                       : DecisionCost{std::min(best.wallNanos, cost.wallNanos),
                                      std::min(best.cpuNanos, cost.cpuNanos)};
  }
  return best;
}

struct Process {
  pid_t pid = -1;
  int output = -1;  // read end of its stdout, when captured
};

// Starts `arguments` with stdin from `input` (or /dev/null) and stdout into a pipe or /dev/null.
std::optional<Process> Start(const std::vector<std::string>& arguments, int input,
                             bool captureOutput) {
  std::vector<char*> argv;
  std::vector<std::string> words = arguments;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  int pipeEnds[2] = {-1, -1};
  if (captureOutput && ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input >= 0 ? input : devNull, STDIN_FILENO);
    ::dup2(captureOutput ? pipeEnds[1] : devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(devNull);
  if (captureOutput) {
    ::close(pipeEnds[1]);
  }
  if (pid < 0) {
    return std::nullopt;
  }
  return Process{pid, pipeEnds[0]};
}

// Reads from `fd` until `text` has arrived, the pipe closed or the deadline passed.
bool ReadUntil(int fd, std::string& into, std::string_view text, Clock::time_point deadline) {
  while (into.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      return false;
    }
    into.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// Waits for `pid` until the deadline, then kills it. Its resource use, or nothing when killed.
std::optional<rusage> Reap(pid_t pid, Clock::time_point deadline) {
  rusage usage{};
  int status = 0;
  for (;;) {
    const pid_t reaped = ::wait4(pid, &status, WNOHANG, &usage);
    if (reaped == pid) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::optional<rusage>(usage)
                                                           : std::nullopt;
    }
    if (reaped < 0 || Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      return std::nullopt;
    }
    ::usleep(1000);
  }
}

struct GameFigures {
  double wallMs;
  double botCpuUsPerRound;
  long botPeakKiB;
};

double CpuMicros(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// A scripted marrowvex client plays `rounds` rounds against a bot host, then leaves.
std::optional<GameFigures> PlayGame(std::uint32_t rounds) {
  const auto deadline = Clock::now() + SetUpLimit + RoundLimit * rounds;
  std::optional<Process> bot = Start({BotPath, "host", "0", "--games", "1"}, -1, true);
  if (!bot) {
    return std::nullopt;
  }
  std::string botOutput;
  const std::string announced = "listening on port ";
  if (!ReadUntil(bot->output, botOutput, "\n", Clock::now() + SetUpLimit) ||
      botOutput.rfind(announced, 0) != 0) {
    Reap(bot->pid, Clock::now());
    return std::nullopt;
  }
  const std::string port =
      botOutput.substr(announced.size(), botOutput.find('\n') - announced.size());
  // The script goes through a file: a pipe would hold only the first 64 KiB of it.
  char path[] = "/tmp/marrowvex-bot-bench-XXXXXX";
  const int script = ::mkstemp(path);
  ::unlink(path);
  std::string text = "2\n127.0.0.1\n" + port + "\n";
  for (std::uint32_t round = 0; round < rounds; ++round) {
    text += static_cast<char>('1' + round % 3);
    text += '\n';
  }
  text += "0\n";
  const bool written =
      ::write(script, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::lseek(script, 0, SEEK_SET);
  const auto start = Clock::now();
  std::optional<Process> client = written ? Start({MarrowvexPath}, script, false) : std::nullopt;
  ::close(script);
  if (!client) {
    Reap(bot->pid, Clock::now());
    return std::nullopt;
  }
  const std::optional<rusage> clientUse = Reap(client->pid, deadline);
  ReadUntil(bot->output, botOutput, "ended: ", deadline);
  const std::optional<rusage> botUse = Reap(bot->pid, deadline);
  const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(bot->output);
  const std::string played = "rounds " + std::to_string(rounds) + " ";
  if (!clientUse || !botUse || botOutput.find(played) == std::string::npos) {
    std::fprintf(stderr, "the %u-round game did not finish: %s\n", rounds, botOutput.c_str());
    return std::nullopt;
  }
  return GameFigures{wallMs, CpuMicros(*botUse) / rounds, botUse->ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  ReadOptions(
      argc, argv, "marrowvex_bot_bench [--quick]",
      {{"--quick", "", "fewer rounds and runs: for CI", [&](std::string_view) { quick = true; }}});
  const Settings settings = quick ? Settings{100, 100000, 1, {1000, 10000}, 1}
                                  : Settings{1000, 1000000, 5, {1000, 100000}, 3};
  std::printf(
      "\nmarrowvex-bot\n\nDeciding a pick, in process, against a fixed mix of chance and habit: "
      "%s games of\n%s rounds and one of %s, best of %d; one round is NextPick and Record.\n",
      Grouped(settings.shortGames).c_str(), Grouped(ShortGame).c_str(),
      Grouped(settings.longGame).c_str(), settings.decisionRepeats);
  const DecisionCost early = CostPerDecision(StrategyKind::Adaptive, ShortGame, settings.shortGames,
                                             settings.decisionRepeats);
  const DecisionCost adaptive =
      CostPerDecision(StrategyKind::Adaptive, settings.longGame, 1, settings.decisionRepeats);
  const DecisionCost random =
      CostPerDecision(StrategyKind::Random, settings.longGame, 1, settings.decisionRepeats);
  std::printf("                                           ns per round   CPU ns per round\n");
  const auto row = [](const char* label, std::uint32_t rounds, const DecisionCost& cost) {
    std::printf("  %-18s %9s rounds   %12.1f   %16.1f\n", label, Grouped(rounds).c_str(),
                cost.wallNanos, cost.cpuNanos);
  };
  row("adaptive, games of", ShortGame, early);
  row("adaptive, a game of", settings.longGame, adaptive);
  row("random, a game of", settings.longGame, random);
  std::printf("  state per game: %zu bytes (sizeof (Strategy))\n", sizeof(Strategy));

  std::printf(
      "\nGames: a marrowvex client scripted through a file (stdout to /dev/null) against"
      "\nmarrowvex-bot host --games 1 over 127.0.0.1; CPU and peak RSS of the bot from wait4,"
      "\nthe run with the median peak of %d.\n"
      "  rounds    wall ms    rounds/s   bot CPU us/round   bot peak RSS\n",
      settings.gameRepeats);
  std::vector<long> peaks;
  for (const std::uint32_t rounds : settings.gameRounds) {
    std::vector<GameFigures> runs;
    for (int repeat = 0; repeat < settings.gameRepeats; ++repeat) {
      const std::optional<GameFigures> figures = PlayGame(rounds);
      if (!figures) {
        return 1;
      }
      runs.push_back(*figures);
    }
    std::sort(runs.begin(), runs.end(), [](const GameFigures& a, const GameFigures& b) {
      return a.botPeakKiB < b.botPeakKiB;
    });
    const GameFigures& median = runs[runs.size() / 2];
    peaks.push_back(median.botPeakKiB);
    std::printf("%8s %10.1f %11.0f %18.2f %10s KiB\n", Grouped(rounds).c_str(), median.wallMs,
                rounds / median.wallMs * 1000.0, median.botCpuUsPerRound,
                Grouped(static_cast<double>(median.botPeakKiB)).c_str());
  }
  PrintResult({{"pick_cpu_ns", std::max(adaptive.cpuNanos, early.cpuNanos)},
               {"peak_growth_kib", static_cast<double>(peaks.back() - peaks.front())},
               {"rounds_from", settings.gameRounds.front()},
               {"rounds_to", settings.gameRounds.back()},
               {"decision_repeats", settings.decisionRepeats},
               {"game_repeats", settings.gameRepeats}});
  return 0;
}
