#include "bench/matches.h"

#include <algorithm>
#include <chrono>

#include <unistd.h>

#include "bench/processes.h"
#include "bench/settings.h"
#include "bench/statistics.h"

namespace {

// A generous bound per round that only a hung player reaches.
constexpr std::chrono::microseconds RoundLimit{1000};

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

Match TryMatch(const std::string& program, std::uint32_t rounds) {
  const std::string port = ListenerPort();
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
  // The host has played every round once it waits at the next prompt with all its picks read.
  // The client leaves meanwhile and waits for the host's close, which comes once the host's
  // input ends below.
  Require(PumpUntil(
              {&host, &client},
              [&] {
                return host.Exited() ||
                       (host.AllGiven() && BlockedIn(host.Pid(), ReadCalls, STDIN_FILENO));
              },
              deadline, ProcStep),
          "the host did not finish " + std::to_string(rounds) + " rounds in time");
  Require(!host.Exited(), "the host ended before the last round");
  const long peak = ProcField(host.Pid(), "status", "VmHWM:");
  const long privateKiB = ProcField(host.Pid(), "status", "RssAnon:");
  const long writes = ProcField(host.Pid(), "io", "syscw:");
  Require(writes >= static_cast<long>(rounds), "the host wrote less than a line a round");
  host.CloseInput();
  Require(PumpUntil(
              {&host, &client}, [&] { return host.Exited() && client.Exited(); }, deadline),
          "the players did not end");
  Require(host.ExitedCleanly() && client.ExitedCleanly(), "a player failed");
  return {Seconds(Clock::now() - start),
          host.CpuSeconds() + client.CpuSeconds(),
          peak,
          privateKiB,
          writes,
          host.Waits() + client.Waits()};
}

}  // namespace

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

RoundFigures PerRound(const Figures& played, const Figures& setUp, std::uint32_t rounds) {
  const double count = static_cast<double>(rounds);
  return {count / std::max(played.wallSeconds - setUp.wallSeconds, 1e-9),
          (played.cpuSeconds - setUp.cpuSeconds) / count,
          (played.hostWrites - setUp.hostWrites) / count, (played.waits - setUp.waits) / count,
          played.peakKiB};
}
