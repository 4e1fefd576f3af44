#include "bench/load.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bench/load_framing.h"
#include "bench/processes.h"
#include "game/protocol.h"
#include "game/random.h"

namespace {

using std::chrono::milliseconds;

// How often games waiting on the host are checked against the reply limit.
constexpr milliseconds SweepEvery{100};
constexpr int EventBatch = 1024;
// Either side of a restart, the window whose rounds are timed apart.
constexpr std::int64_t RestartWindowNanoseconds = 500'000'000;
// Room for the longest message and a few more bytes that came along with it.
constexpr std::size_t HeldBytes = 32;

enum class Phase : std::uint8_t {
  NotStarted,
  Connecting,
  AwaitGreeting,
  AwaitAnswer,
  Resting,  // between rounds at a pace, or holding silent in the idle window
  AwaitPick,
  AwaitBye,  // paired, after the last round: the partner says "Bye!", the relay passes it on
  Ended,
};

constexpr std::string_view Picks[] = {LoveMessage, DeathMessage, ZombiesMessage};

struct Client {
  int fd = -1;
  Phase phase = Phase::NotStarted;
  std::uint8_t held = 0;
  char buffer[HeldBytes];
  bool hostAhead = false;       // the host's pick of this round came before ours
  bool timing = false;          // our last pick waits for the host's next one
  std::int64_t pickLeftAt = 0;  // wall-clock nanoseconds, to compare with the kernel's stamps
  std::uint32_t roundsDone = 0;
  std::uint32_t picksSent = 0;
  // Paired: the picks of the last two rounds, by the round's parity, as indexes into Picks. The
  // partner may be a round ahead when it reads its answer first.
  std::uint8_t sent[2] = {0, 0};
  Clock::time_point waitingSince;  // when the message we wait for was asked for
  Clock::time_point nextPickAt;
};

// A round of a pair, kept by the round's parity: the partners are at most one round apart.
struct PairRound {
  std::int64_t secondPickLeftAt = 0;
  std::int64_t secondAnswerAt = 0;
  std::uint8_t answers = 0;
};

// Paired, clients 2k and 2k+1 are pair k, the first greeter and the second.
struct Pair {
  PairRound rounds[2];
  bool over = false;  // completed or failed, counted once
};

// A relay's port. Its clients greet one at a time, in the order the pairs are to form.
struct Room {
  std::uint16_t port = 0;
  std::uint32_t nextInLine = 0;             // place in the room's order of the next client to start
  std::optional<std::uint32_t> greeting{};  // the client that has greeted and awaits ours
};

struct PickTimer {
  Clock::time_point at;
  std::uint32_t client;
  bool operator>(const PickTimer& other) const { return at > other.at; }
};

struct LoadRun {
  const LoadOptions& options;
  int epoll = -1;
  std::vector<Client> clients{};
  std::vector<Pair> pairs{};
  std::vector<Room> rooms{};
  std::uint32_t nextToStart = 0;
  std::uint32_t inFlight = 0;  // started, no greeting from the host yet
  std::uint32_t settled = 0;   // accepted, or failed before the acceptance
  std::uint32_t ended = 0;
  std::uint32_t open = 0;  // accepted and not ended
  std::priority_queue<PickTimer, std::vector<PickTimer>, std::greater<>> picks{};
  std::uint64_t randomState = 0;
  std::optional<Clock::time_point> firstPick{};
  Clock::time_point lastPick{};
  std::optional<Clock::time_point> idleEndsAt{};
  std::optional<Clock::time_point> restartAt{};  // the signal is due
  std::int64_t restartWall = 0;                  // the same on the wall clock the picks use
  std::optional<Clock::time_point> playStartedAt{};
  std::optional<CpuSample> idleStart{};
  std::optional<CpuSample> playStart{};
  std::optional<CpuSample> middleStart{};
  bool allSettledSeen = false;
  Clock::time_point start{};
  LoadResult result{};
};

// The clock the kernel stamps received packets with.
std::int64_t WallNanoseconds() {
  timespec time{};
  ::clock_gettime(CLOCK_REALTIME, &time);
  return std::int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
}

std::optional<CpuSample> SampleIfAlive(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  try {
    return Sample(pid);
  } catch (const Failure&) {
    return std::nullopt;
  }
}

// A timed round, from its pick leaving to its answer arriving (wall-clock nanoseconds).
void TimeRound(LoadRun& run, std::int64_t leftAt, std::int64_t arrivedAt) {
  const auto micros =
      static_cast<std::uint64_t>(std::max<std::int64_t>(arrivedAt - leftAt, 0) / 1000);
  Add(run.result.latency, micros);
  if (run.restartWall == 0) {
    return;
  }
  if (leftAt < run.restartWall - RestartWindowNanoseconds) {
    Add(run.result.beforeRestart, micros);
  } else if (leftAt < run.restartWall + RestartWindowNanoseconds) {
    Add(run.result.aroundRestart, micros);
  }
}

// Counts a round played, and samples the host at a quarter and three quarters of all the rounds.
void CountRound(LoadRun& run) {
  const std::uint64_t played = ++run.result.rounds;
  const std::uint64_t games = run.options.paired ? run.clients.size() / 2 : run.clients.size();
  const std::uint64_t all = games * run.options.rounds;
  if (run.options.hostPid <= 0 || all < 4) {
    return;
  }
  if (played == all / 4) {
    run.middleStart = SampleIfAlive(run.options.hostPid);
  } else if (played == all - all / 4 && run.middleStart) {
    if (const std::optional<CpuSample> end = SampleIfAlive(run.options.hostPid)) {
      run.result.host.middleNanoseconds = Spent(*run.middleStart, *end).runNanoseconds;
      run.result.host.middleRounds = played - all / 4;
    }
  }
}

bool WaitsForHost(Phase phase) {
  return phase == Phase::Connecting || phase == Phase::AwaitGreeting ||
         phase == Phase::AwaitAnswer || phase == Phase::AwaitPick || phase == Phase::AwaitBye;
}

bool BeforeAcceptance(Phase phase) {
  return phase == Phase::NotStarted || phase == Phase::Connecting ||
         phase == Phase::AwaitGreeting || phase == Phase::AwaitAnswer;
}

void Close(LoadRun& run, Client& client) {
  if (client.phase == Phase::Connecting || client.phase == Phase::AwaitGreeting) {
    --run.inFlight;
  }
  if (BeforeAcceptance(client.phase)) {
    ++run.settled;
  } else {
    --run.open;
  }
  if (client.fd >= 0) {
    ::close(client.fd);  // also takes it out of the epoll set
    client.fd = -1;
  }
  client.phase = Phase::Ended;
  ++run.ended;
}

// Paired, a failure ends the pair: the partner is closed too, and the game counts once.
void Fail(LoadRun& run, std::uint32_t index, GameFailure failure) {
  if (failure == GameFailure::ClosedEarly && BeforeAcceptance(run.clients[index].phase)) {
    ++run.result.closedUnanswered;
  }
  if (!run.options.paired) {
    ++run.result.failed[static_cast<std::size_t>(failure)];
    Close(run, run.clients[index]);
    return;
  }
  Pair& pair = run.pairs[index / 2];
  if (!pair.over) {
    pair.over = true;
    ++run.result.failed[static_cast<std::size_t>(failure)];
  }
  for (const std::uint32_t member : {index & ~1u, index | 1u}) {
    if (run.clients[member].phase != Phase::Ended) {
      Close(run, run.clients[member]);
    }
  }
}

bool Send(Client& client, std::string_view message) {
  const ssize_t sent = ::send(client.fd, message.data(), message.size(), MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(message.size());
}

// Says "Bye!" and closes: the game is done.
void Complete(LoadRun& run, Client& client) {
  Send(client, LeaveMessage);  // the host may have gone already; the game was played in full
  ++run.result.completed;
  Close(run, client);
}

// Paired, the one of the two that says "Bye!" at the end: the first greeter in even pairs, the
// second in odd ones, so that the relay passes it on both ways.
bool SaysBye(std::uint32_t index) { return index % 2 == (index / 2) % 2; }

// The end of a pair's game for one of the two: the one says "Bye!" and leaves, the other waits
// for the relay to pass it on.
void Finish(LoadRun& run, std::uint32_t index, Clock::time_point now) {
  Client& client = run.clients[index];
  if (!SaysBye(index)) {
    client.phase = Phase::AwaitBye;
    client.waitingSince = now;
  } else if (Send(client, LeaveMessage)) {
    Close(run, client);
  } else {
    Fail(run, index, GameFailure::ClosedEarly);
  }
}

void RoundDone(LoadRun& run, std::uint32_t index, Clock::time_point now);

void SendPick(LoadRun& run, std::uint32_t index, Clock::time_point now) {
  Client& client = run.clients[index];
  const std::uint8_t choice = static_cast<std::uint8_t>((NextRandom(run.randomState) >> 33) % 3);
  const std::int64_t leaving = WallNanoseconds();
  if (!Send(client, Picks[choice])) {
    // A host that stops reading cannot fill our send buffer with one message outstanding, so
    // this is a reset or a closed connection.
    Fail(run, index, GameFailure::ClosedEarly);
    return;
  }
  if (!run.firstPick) {
    run.firstPick = now;
  }
  client.waitingSince = now;
  client.phase = Phase::AwaitPick;
  if (run.options.paired) {
    client.sent[client.picksSent % 2] = choice;
    PairRound& round = run.pairs[index / 2].rounds[client.picksSent % 2];
    round.secondPickLeftAt = std::max(round.secondPickLeftAt, leaving);
    ++client.picksSent;
    return;
  }
  client.timing = true;
  client.pickLeftAt = leaving;
  if (client.hostAhead) {
    // The host picked first, as a player may: this round is over, and the time runs until the
    // host's next pick, which it can only send once it has read this one.
    client.hostAhead = false;
    ++run.result.roundsHostFirst;
    RoundDone(run, index, now);
  }
}

// The next pick of a paced game: on its own cadence, so slow answers do not make it drift.
void Schedule(LoadRun& run, std::uint32_t index, Clock::time_point now) {
  Client& client = run.clients[index];
  if (client.nextPickAt <= now) {
    SendPick(run, index, now);
    return;
  }
  client.phase = Phase::Resting;
  run.picks.push({client.nextPickAt, index});
}

void NextRound(LoadRun& run, std::uint32_t index, Clock::time_point now) {
  Client& client = run.clients[index];
  if (run.options.pace.count() == 0) {
    SendPick(run, index, now);
  } else {
    client.nextPickAt += run.options.pace;
    Schedule(run, index, now);
  }
}

void RoundDone(LoadRun& run, std::uint32_t index, Clock::time_point now) {
  Client& client = run.clients[index];
  CountRound(run);
  run.lastPick = now;
  if (++client.roundsDone == run.options.rounds) {
    Complete(run, client);
  } else {
    NextRound(run, index, now);
  }
}

// Every game waits, greeted and silent, until all of them are: play starts at once for all, so
// that connecting many never overlaps the rounds it would slow down.
void Accepted(LoadRun& run, Client& client, Clock::time_point now) {
  run.result.acceptedSeconds.push_back(Seconds(now - run.start));
  ++run.settled;
  ++run.open;
  client.phase = Phase::Resting;
}

// When a client first picks, from the start of play. Paced, the clients' phases are spread over
// one pace, so that they do not all pick at once; the second of a pair picks half a pace after
// the first, so that the relay holds each first pick a while.
Clock::duration FirstPickAfter(const LoadRun& run, std::uint32_t index) {
  const std::chrono::microseconds pace = run.options.pace;
  if (!run.options.paired) {
    return pace * index / run.options.clients;
  }
  const std::uint32_t pairs = run.options.clients / 2;
  return pace * (index / 2) / pairs + pace * (index % 2) / 2;
}

void StartPlay(LoadRun& run, Clock::time_point now) {
  run.playStartedAt = now;
  if (run.options.restartAfter.count() > 0 && run.options.hostPid > 0) {
    run.restartAt = now + run.options.restartAfter;
    run.restartWall =
        WallNanoseconds() +
        std::chrono::duration_cast<std::chrono::nanoseconds>(run.options.restartAfter).count();
  }
  for (std::uint32_t index = 0; index < run.options.clients; ++index) {
    Client& client = run.clients[index];
    if (client.phase != Phase::Resting) {
      continue;
    }
    if (run.options.pace.count() == 0) {
      SendPick(run, index, Clock::now());
    } else {
      client.nextPickAt = now + FirstPickAfter(run, index);
      run.picks.push({client.nextPickAt, index});
    }
  }
}

void HostPicked(LoadRun& run, std::uint32_t index, std::int64_t arrivedAt, Clock::time_point now) {
  Client& client = run.clients[index];
  if (client.timing) {
    client.timing = false;
    TimeRound(run, client.pickLeftAt, arrivedAt);
  }
  if (client.phase == Phase::AwaitPick) {
    RoundDone(run, index, now);
  } else if (client.hostAhead) {
    Fail(run, index, GameFailure::BadBytes);  // two picks of the host in one round
  } else {
    client.hostAhead = true;
  }
}

// A pick the relay passed on: it must be the pick the partner sent this round, and come only
// once this client has picked too.
void PartnerPicked(LoadRun& run, std::uint32_t index, std::string_view message,
                   std::int64_t arrivedAt, Clock::time_point now) {
  Client& client = run.clients[index];
  const Client& partner = run.clients[index ^ 1u];
  const std::uint32_t round = client.roundsDone;
  if (client.phase != Phase::AwaitPick || partner.picksSent <= round ||
      message != Picks[partner.sent[round % 2]]) {
    Fail(run, index, GameFailure::BadBytes);
    return;
  }
  PairRound& pairRound = run.pairs[index / 2].rounds[round % 2];
  pairRound.secondAnswerAt = std::max(pairRound.secondAnswerAt, arrivedAt);
  if (++pairRound.answers == 2) {
    TimeRound(run, pairRound.secondPickLeftAt, pairRound.secondAnswerAt);
    CountRound(run);
    pairRound = PairRound{};
  }
  run.lastPick = now;
  if (++client.roundsDone == run.options.rounds) {
    Finish(run, index, now);
  } else {
    NextRound(run, index, now);
  }
}

void PartnerLeft(LoadRun& run, std::uint32_t index) {
  if (run.clients[index].phase != Phase::AwaitBye) {
    Fail(run, index, GameFailure::ClosedEarly);
    return;
  }
  run.pairs[index / 2].over = true;
  ++run.result.completed;
  Close(run, run.clients[index]);
}

const std::vector<std::string_view>& Expected(Phase phase) {
  static const std::vector<std::string_view> onGreeting = {Greeting};
  static const std::vector<std::string_view> onAnswer = {AcceptanceAnswer, RefusalAnswer};
  // Once accepted, the host may pick before us, answer our pick, or leave.
  static const std::vector<std::string_view> inPlay = {LoveMessage, DeathMessage, ZombiesMessage,
                                                       LeaveMessage};
  switch (phase) {
    case Phase::AwaitGreeting:
      return onGreeting;
    case Phase::AwaitAnswer:
      return onAnswer;
    default:
      return inPlay;
  }
}

// Acts on one whole message from the host.
void Handle(LoadRun& run, std::uint32_t index, std::string_view message, std::int64_t arrivedAt,
            Clock::time_point now) {
  Client& client = run.clients[index];
  if (message == LeaveMessage) {
    if (run.options.paired) {
      PartnerLeft(run, index);
    } else {
      Fail(run, index, GameFailure::ClosedEarly);
    }
  } else if (message == Greeting) {
    --run.inFlight;
    client.phase = Phase::AwaitAnswer;
    client.waitingSince = now;
  } else if (message == RefusalAnswer) {
    Fail(run, index, GameFailure::Refused);
  } else if (message == AcceptanceAnswer) {
    Accepted(run, client, now);
  } else if (run.options.paired) {
    PartnerPicked(run, index, message, arrivedAt, now);
  } else {
    HostPicked(run, index, arrivedAt, now);
  }
}

// When the kernel took in the bytes just read: so a pick that waited while this process was busy
// or not scheduled counts as arrived when it did. Now, where the stamp is missing.
std::int64_t ArrivalTime(msghdr& header) {
  for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
    if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
      return std::int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec;
    }
  }
  return WallNanoseconds();
}

void Receive(LoadRun& run, std::uint32_t index, Clock::time_point now) {
  Client& client = run.clients[index];
  iovec space{client.buffer + client.held, HeldBytes - client.held};
  alignas(cmsghdr) char stamps[CMSG_SPACE(sizeof(timespec))];
  msghdr header{};
  header.msg_iov = &space;
  header.msg_iovlen = 1;
  header.msg_control = stamps;
  header.msg_controllen = sizeof stamps;
  const ssize_t got = ::recvmsg(client.fd, &header, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
    return;
  }
  if (got <= 0) {
    Fail(run, index, GameFailure::ClosedEarly);
    return;
  }
  const std::int64_t arrivedAt = ArrivalTime(header);
  client.held = static_cast<std::uint8_t>(client.held + got);
  while (client.phase != Phase::Ended && client.held > 0) {
    const std::string_view received(client.buffer, client.held);
    const Front front = TakeMessage(received, Expected(client.phase));
    if (front.verdict == FrontVerdict::Partial) {
      return;  // the rest follows; a partial message is shorter than the buffer
    }
    if (front.verdict == FrontVerdict::Wrong) {
      Fail(run, index, GameFailure::BadBytes);
      return;
    }
    const std::size_t size = front.message.size();
    std::memmove(client.buffer, client.buffer + size, client.held - size);
    client.held = static_cast<std::uint8_t>(client.held - size);
    Handle(run, index, front.message, arrivedAt, now);
  }
}

void Connected(LoadRun& run, std::uint32_t index, Clock::time_point now) {
  Client& client = run.clients[index];
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    Fail(run, index, GameFailure::ConnectFailed);
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = index;
  if (::epoll_ctl(run.epoll, EPOLL_CTL_MOD, client.fd, &event) != 0 || !Send(client, Greeting)) {
    Fail(run, index, GameFailure::ClosedEarly);
    return;
  }
  client.phase = Phase::AwaitGreeting;
  client.waitingSince = now;
}

void StartConnect(LoadRun& run, std::uint32_t index, std::uint16_t port, Clock::time_point now) {
  Client& client = run.clients[index];
  client.phase = Phase::Connecting;
  client.waitingSince = now;
  ++run.inFlight;
  client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (client.fd < 0) {
    Fail(run, index, GameFailure::ConnectFailed);
    return;
  }
  const int on = 1;
  ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(client.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (run.options.sourceAddresses > 1) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + index % run.options.sourceAddresses);
    // The port is then chosen at the connect, for this source and destination together.
    ::setsockopt(client.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (::bind(client.fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      Fail(run, index, GameFailure::ConnectFailed);
      return;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  epoll_event event{};
  event.events = EPOLLOUT;
  event.data.u32 = index;
  if (::epoll_ctl(run.epoll, EPOLL_CTL_ADD, client.fd, &event) != 0) {
    Fail(run, index, GameFailure::ConnectFailed);
    return;
  }
  if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    Fail(run, index, GameFailure::ConnectFailed);
  }
  // Connected or not, EPOLLOUT reports the outcome.
}

// The client at `place` in a room's order: the first of its first pair, the second of it, the
// first of the room's next pair, and so on; none past the last pair.
std::optional<std::uint32_t> InLine(const LoadRun& run, std::uint32_t room, std::uint32_t place) {
  const std::uint64_t pair =
      room + std::uint64_t{place / 2} * static_cast<std::uint64_t>(run.rooms.size());
  if (pair >= run.pairs.size()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(2 * pair + place % 2);
}

// Paired: in each room the next client starts only once the one before has our greeting back,
// so that the relay has taken the greetings in the order of the pairs. A client of a failed pair
// is skipped.
void StartPairConnects(LoadRun& run, Clock::time_point now) {
  for (std::uint32_t room = 0; room < run.rooms.size(); ++room) {
    Room& state = run.rooms[room];
    if (state.greeting) {
      const Phase phase = run.clients[*state.greeting].phase;
      if (phase == Phase::Connecting || phase == Phase::AwaitGreeting) {
        continue;
      }
      state.greeting.reset();
    }
    while (run.inFlight < run.options.connectsInFlight) {
      const std::optional<std::uint32_t> next = InLine(run, room, state.nextInLine);
      if (!next) {
        break;
      }
      ++state.nextInLine;
      if (run.clients[*next].phase == Phase::NotStarted) {
        state.greeting = *next;
        StartConnect(run, *next, state.port, now);
        break;
      }
    }
  }
}

void StartConnects(LoadRun& run, Clock::time_point now) {
  if (run.options.paired) {
    StartPairConnects(run, now);
    return;
  }
  while (run.nextToStart < run.options.clients && run.inFlight < run.options.connectsInFlight) {
    const std::uint32_t index = run.nextToStart++;
    StartConnect(run, index, run.rooms[index % run.rooms.size()].port, now);
  }
}

void FireTimers(LoadRun& run, Clock::time_point now) {
  while (!run.picks.empty() && run.picks.top().at <= now) {
    const std::uint32_t index = run.picks.top().client;
    run.picks.pop();
    if (run.clients[index].phase == Phase::Resting) {
      // Each send runs the host's receive path here and now, so the clock moves between them.
      SendPick(run, index, Clock::now());
    }
  }
}

void SweepSlowHosts(LoadRun& run, Clock::time_point now) {
  for (std::uint32_t index = 0; index < run.clients.size(); ++index) {
    const Client& client = run.clients[index];
    if (WaitsForHost(client.phase) && now - client.waitingSince > run.options.replyLimit) {
      Fail(run, index,
           client.phase == Phase::Connecting ? GameFailure::ConnectFailed : GameFailure::TimedOut);
    }
  }
}

// Once every game is accepted or has failed: the host's footprint with all of them open, then
// the rounds or the silent window.
void OnAllSettled(LoadRun& run, Clock::time_point now) {
  run.allSettledSeen = true;
  run.result.servedSeconds = Seconds(now - run.start);
  // A failure closes both of a pair, so the clients still open make whole pairs.
  run.result.gamesOpen = run.options.paired ? run.open / 2 : run.open;
  const pid_t host = run.options.hostPid;
  if (host > 0) {
    run.result.host.openRssKiB = ProcField(host, "status", "VmRSS:");
    run.result.host.openFiles = CountOpenFiles(host);
    run.playStart = SampleIfAlive(host);
  }
  if (run.options.crowd) {
    // All at once, so that no "Bye!" a relay passes on finds a partner still open.
    for (Client& client : run.clients) {
      if (client.phase == Phase::Resting) {
        Complete(run, client);
      }
    }
  } else if (run.options.idle.count() > 0) {
    run.idleStart = SampleIfAlive(host);
    run.idleEndsAt = now + run.options.idle;
  } else {
    StartPlay(run, now);
  }
}

void EndIdle(LoadRun& run, Clock::time_point now) {
  const std::optional<CpuSample> idleEnd = SampleIfAlive(run.options.hostPid);
  if (run.idleStart && idleEnd) {
    run.result.host.idleTicks = Spent(*run.idleStart, *idleEnd).ticks;
  }
  run.result.idleSeconds = Seconds(now - (*run.idleEndsAt - run.options.idle));
  run.idleEndsAt.reset();
  for (std::uint32_t index = 0; index < run.clients.size(); ++index) {
    if (run.clients[index].phase != Phase::Resting) {
      continue;
    }
    if (run.options.paired) {
      Finish(run, index, now);
    } else {
      Complete(run, run.clients[index]);
    }
  }
}

int WaitMilliseconds(const LoadRun& run, Clock::time_point now, Clock::time_point nextSweep,
                     Clock::time_point deadline) {
  Clock::time_point until = std::min(nextSweep, deadline);
  if (!run.picks.empty()) {
    until = std::min(until, run.picks.top().at);
  }
  if (run.idleEndsAt) {
    until = std::min(until, *run.idleEndsAt);
  }
  if (run.restartAt) {
    until = std::min(until, *run.restartAt);
  }
  if (until <= now) {
    return 0;
  }
  // Round up, so that a timer is never woken for a moment before it is due.
  const auto wait = std::chrono::ceil<milliseconds>(until - now);
  return static_cast<int>(wait.count());
}

void Loop(LoadRun& run, Clock::time_point start) {
  const Clock::time_point deadline = start + run.options.deadline;
  Clock::time_point nextSweep = start + SweepEvery;
  std::vector<epoll_event> events(EventBatch);
  Clock::time_point now = start;
  StartConnects(run, now);
  while (run.ended < run.options.clients && now < deadline) {
    const int ready = ::epoll_wait(run.epoll, events.data(), EventBatch,
                                   WaitMilliseconds(run, now, nextSweep, deadline));
    if (ready < 0 && errno != EINTR) {
      throw Failure("epoll_wait: " + std::string(std::strerror(errno)));
    }
    for (int i = 0; i < ready; ++i) {
      // Read the clock for each event: a long batch must not add its own time to the latencies.
      now = Clock::now();
      const std::uint32_t index = events[static_cast<std::size_t>(i)].data.u32;
      const Phase phase = run.clients[index].phase;
      if (phase == Phase::Connecting) {
        Connected(run, index, now);
      } else if (phase != Phase::Ended) {
        Receive(run, index, now);
      }
    }
    now = Clock::now();
    FireTimers(run, now);
    if (now >= nextSweep) {
      SweepSlowHosts(run, now);
      nextSweep = now + SweepEvery;
    }
    StartConnects(run, now);
    if (!run.allSettledSeen && run.settled == run.options.clients) {
      OnAllSettled(run, now);
    }
    if (run.idleEndsAt && now >= *run.idleEndsAt) {
      EndIdle(run, now);
    }
    if (run.restartAt && now >= *run.restartAt) {
      run.restartAt.reset();
      if (::kill(run.options.hostPid, SIGUSR2) == 0) {
        run.result.restartSeconds = Seconds(now - (*run.playStartedAt));
      }
    }
  }
  for (std::uint32_t index = 0; index < run.clients.size(); ++index) {
    if (run.clients[index].phase != Phase::Ended) {
      Fail(run, index, GameFailure::TimedOut);
    }
  }
}

double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

}  // namespace

const char* Describe(GameFailure failure) {
  switch (failure) {
    case GameFailure::ConnectFailed:
      return "connect failed";
    case GameFailure::Refused:
      return "refused";
    case GameFailure::ClosedEarly:
      return "closed early";
    case GameFailure::BadBytes:
      return "bad bytes";
    case GameFailure::TimedOut:
      return "timed out";
  }
  return "";
}

void Add(Latencies& latencies, std::uint64_t micros) {
  const std::size_t last = latencies.buckets.size() - 1;
  ++latencies.buckets[std::min<std::uint64_t>(micros, last)];
  ++latencies.count;
  latencies.maxMicros = std::max(latencies.maxMicros, micros);
}

std::uint64_t Percentile(const Latencies& latencies, double share) {
  if (latencies.count == 0) {
    return 0;
  }
  const double wanted = share * static_cast<double>(latencies.count);
  std::uint64_t seen = 0;
  for (std::size_t micros = 0; micros < latencies.buckets.size(); ++micros) {
    seen += latencies.buckets[micros];
    if (static_cast<double>(seen) >= wanted && seen > 0) {
      // The last bucket holds everything slower; the maximum is the honest bound there.
      return micros + 1 == latencies.buckets.size() ? latencies.maxMicros : micros;
    }
  }
  return latencies.maxMicros;
}

std::uint32_t FailedGames(const LoadResult& result) {
  std::uint32_t failed = 0;
  for (const std::uint32_t count : result.failed) {
    failed += count;
  }
  return failed;
}

LoadResult RunLoad(const LoadOptions& options) {
  if (options.ports.empty() || (options.paired && options.clients % 2 != 0) ||
      options.sourceAddresses == 0 || (options.paired && options.crowd)) {
    throw Failure(
        "the load needs a port, a source address, an even number of clients when paired, and a "
        "crowd unpaired");
  }
  LoadRun run{options};
  run.clients.resize(options.clients);
  if (options.paired) {
    run.pairs.resize(options.clients / 2);
  }
  for (const std::uint16_t port : options.ports) {
    run.rooms.push_back(Room{port});
  }
  run.randomState = options.seed;
  run.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (run.epoll < 0) {
    throw Failure("epoll_create1: " + std::string(std::strerror(errno)));
  }
  if (options.hostPid > 0) {
    run.result.host.startRssKiB = ProcField(options.hostPid, "status", "VmRSS:");
  }
  const double ownCpuBefore = OwnCpuSeconds();
  const Clock::time_point start = Clock::now();
  run.start = start;
  try {
    Loop(run, start);
  } catch (...) {
    for (Client& client : run.clients) {
      if (client.fd >= 0) {
        ::close(client.fd);
      }
    }
    ::close(run.epoll);
    throw;
  }
  ::close(run.epoll);
  run.result.seconds = Seconds(Clock::now() - start);
  run.result.ownCpuSeconds = OwnCpuSeconds() - ownCpuBefore;
  if (run.firstPick) {
    run.result.playSeconds = Seconds(run.lastPick - *run.firstPick);
  }
  const std::optional<CpuSample> after = SampleIfAlive(options.hostPid);
  if (run.playStart && after) {
    const CpuSample spent = Spent(*run.playStart, *after);
    run.result.host.ticks = spent.ticks;
    run.result.host.runNanoseconds = spent.runNanoseconds;
    // The kernel's counters are approximate, so its peak can read below an earlier reading.
    run.result.host.peakRssKiB =
        std::max(ProcField(options.hostPid, "status", "VmHWM:"), run.result.host.openRssKiB);
  }
  return run.result;
}
