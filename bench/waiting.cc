/*
 * Measures the CPU time a real host process spends while it is blocked, first in accept and then
 * in receive. Each stretch goes the same way: wait until the process sits in the expected call,
 * sample, let the time pass, check that it still sits there, sample again. The client is started
 * only after the first stretch, since its connection would end the accept.
 */
#include "bench/waiting.h"

#include <string>

#include <unistd.h>

#include "bench/settings.h"

Waiting MeasureWaiting(std::chrono::milliseconds blockedFor) {
  const std::string port = ListenerPort();
  Child host(marrowvexPath, Child::Output::Discard);
  host.Give("1\n" + port + "\n1\n1\n");
  // Covers both set-up waits: the second starts only after the first stretch has used up
  // `blockedFor`, which would otherwise be taken from its limit.
  const Clock::time_point deadline = Clock::now() + SetUpLimit + 2 * blockedFor;
  Require(PumpUntil(
              {&host}, [&] { return host.Exited() || BlockedIn(host.Pid(), AcceptCalls, -1); },
              deadline, ProcStep),
          "the host never waited for a client");
  Require(!host.Exited(), "the host could not listen on port " + port);
  Waiting waiting{};
  const CpuSample beforeAccept = Sample(host.Pid());
  // The result is not looked at: running out the time is what a blocked host does.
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
