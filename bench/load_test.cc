#include "bench/load.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bench/load_framing.h"
#include "bench/processes.h"
#include "game/protocol.h"

namespace {

using std::chrono::milliseconds;

// How a test host treats each connection it accepts.
enum class Manner {
  Play,                // greets, accepts, answers every pick until "Bye!"
  PlayInPieces,        // the same, greeting and acceptance in one write, each pick byte by byte
  PickFirst,           // sends its pick at the start of each round, then reads the client's
  Refuse,              // greets, then the refusal answer
  CloseAfterGreeting,  // greets, reads the client's greeting, closes
  LeaveAfterOneRound,  // answers one pick, then "Bye!"
  AnswerJunk,          // accepts, answers the first pick with bytes no host sends
  WrongVersion,        // greets with another version
  Silent,              // accepts the connection and says nothing
};

// Bounds every read of a host thread, so that a test never hangs on a client that went quiet.
constexpr milliseconds HostReadLimit{5000};

// A host on 127.0.0.1 with a thread per connection: enough to drive the load clients through
// every path. Every `refuseEvery`-th connection (1-based) is refused when it is above zero.
struct TestHost {
  int listener = -1;
  std::uint16_t port = 0;
  Manner manner = Manner::Play;
  std::uint32_t refuseEvery = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex lock;
  std::vector<std::thread> games;
};

bool SendAll(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads the client's next whole message into `message`; false on a close, junk or time-out.
bool ReadMessage(int fd, std::string& held, std::string& message) {
  static const std::vector<std::string_view> fromClient = {Greeting, LoveMessage, DeathMessage,
                                                           ZombiesMessage, LeaveMessage};
  for (;;) {
    const Front front = TakeMessage(held, fromClient);
    if (front.verdict == FrontVerdict::Whole) {
      message = std::string(front.message);
      held.erase(0, front.message.size());
      return true;
    }
    if (front.verdict == FrontVerdict::Wrong) {
      return false;
    }
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(HostReadLimit.count())) != 1) {
      return false;
    }
    char buffer[64];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      return false;
    }
    held.append(buffer, static_cast<std::size_t>(got));
  }
}

void AnswerPicks(int fd, std::string& held, Manner manner) {
  std::string message;
  for (std::uint32_t round = 0; ReadMessage(fd, held, message) && message != LeaveMessage;
       ++round) {
    if (manner == Manner::AnswerJunk) {
      SendAll(fd, "C_HATE");
      return;
    }
    if (manner == Manner::LeaveAfterOneRound && round == 1) {
      SendAll(fd, LeaveMessage);
      return;
    }
    const std::string_view pick = round % 2 == 0 ? DeathMessage : ZombiesMessage;
    if (manner == Manner::PlayInPieces) {
      for (const char byte : pick) {
        SendAll(fd, std::string_view(&byte, 1));
      }
    } else {
      SendAll(fd, pick);
    }
  }
}

// Picks as a player who is quicker than the client: its pick leaves before it reads the client's.
void PlayPickingFirst(int fd, std::string& held) {
  std::string message;
  do {
    if (!SendAll(fd, ZombiesMessage)) {
      return;
    }
  } while (ReadMessage(fd, held, message) && message != LeaveMessage);
}

void PlayConnection(int fd, Manner manner) {
  std::string held;
  std::string message;
  if (manner == Manner::Silent) {
    ReadMessage(fd, held, message);
    ReadMessage(fd, held, message);  // until the client gives up and closes
    return;
  }
  if (manner == Manner::WrongVersion) {
    SendAll(fd, "MVX 1.0");
    ReadMessage(fd, held, message);
    return;
  }
  if (manner == Manner::PlayInPieces) {
    SendAll(fd, std::string(Greeting) + std::string(AcceptanceAnswer));
    ReadMessage(fd, held, message);
  } else {
    SendAll(fd, Greeting);
    if (!ReadMessage(fd, held, message) || message != Greeting ||
        manner == Manner::CloseAfterGreeting) {
      return;
    }
    if (manner == Manner::Refuse) {
      SendAll(fd, RefusalAnswer);
      ReadMessage(fd, held, message);
      return;
    }
    SendAll(fd, AcceptanceAnswer);
  }
  if (manner == Manner::PickFirst) {
    PlayPickingFirst(fd, held);
    return;
  }
  AnswerPicks(fd, held, manner);
}

// A listener on a free port of 127.0.0.1; -1 when there is none.
int Listen(std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener >= 0) {
      ::close(listener);
    }
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

// Hands every connection to `serve` with its 1-based count until `stopping` is set.
void AcceptUntilStopped(int listener, const std::atomic<bool>& stopping,
                        const std::function<void(int, std::uint32_t)>& serve) {
  std::uint32_t accepted = 0;
  while (!stopping) {
    // A short wait, so that a stop is seen soon.
    pollfd readable{listener, POLLIN, 0};
    if (::poll(&readable, 1, 20) != 1) {
      continue;
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      serve(fd, ++accepted);
    }
  }
}

void Start(TestHost& host, Manner manner, std::uint32_t refuseEvery = 0) {
  host.manner = manner;
  host.refuseEvery = refuseEvery;
  host.listener = Listen(host.port);
  ASSERT_GE(host.listener, 0);
  host.acceptor = std::thread([&host] {
    AcceptUntilStopped(host.listener, host.stopping, [&host](int fd, std::uint32_t accepted) {
      const Manner treatment =
          host.refuseEvery > 0 && accepted % host.refuseEvery == 0 ? Manner::Refuse : host.manner;
      const std::lock_guard<std::mutex> guard(host.lock);
      host.games.emplace_back([fd, treatment] {
        PlayConnection(fd, treatment);
        ::close(fd);
      });
    });
  });
}

void Stop(TestHost& host) {
  host.stopping = true;
  if (host.acceptor.joinable()) {
    host.acceptor.join();
  }
  for (std::thread& game : host.games) {
    game.join();
  }
  if (host.listener >= 0) {
    ::close(host.listener);
  }
}

// Runs the clients against a host that treats every connection in `manner`.
LoadResult LoadAgainst(Manner manner, LoadOptions options, std::uint32_t refuseEvery = 0) {
  TestHost host;
  Start(host, manner, refuseEvery);
  options.ports = {host.port};
  options.deadline = milliseconds(20000);
  const LoadResult result = RunLoad(options);
  Stop(host);
  return result;
}

// How a test relay treats the pairs it forms.
enum class Relaying {
  Fair,       // pairs in greeting order; passes each pick on once both are in; passes "Bye!" on
  WrongPick,  // passes on a pick other than the one the partner sent
  Early,      // passes a pick on as soon as it comes, before the partner has picked
  Crossed,    // of every four greeters, pairs the first with the third, the second with the fourth
  CloseForBye,  // on "Bye!" closes the partner's connection instead of telling it
};

// A relay on 127.0.0.1, with a thread per greeting and one per pair: the least that pairs clients
// in the order their greetings are read and relays their rounds.
struct TestRelay {
  int listener = -1;
  std::uint16_t port = 0;
  Relaying relaying = Relaying::Fair;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex lock;
  std::vector<int> waiting;  // greeted, no partner yet, in greeting order
  std::vector<std::thread> threads;
  std::atomic<std::uint32_t> byesFromFirst{0};
  std::atomic<std::uint32_t> byesFromSecond{0};
  std::set<std::uint32_t> peerAddresses;
};

std::string_view NotTheSame(std::string_view pick) {
  return pick == LoveMessage ? DeathMessage : LoveMessage;
}

// Reads what side `side` of a pair sent and acts on each whole message; false once the game is
// over (the caller closes both).
bool RelayFrom(TestRelay& relay, const int (&fds)[2], int side, std::string (&held)[2],
               std::string (&picks)[2]) {
  static const std::vector<std::string_view> fromPlayer = {LoveMessage, DeathMessage,
                                                           ZombiesMessage, LeaveMessage};
  const int other = 1 - side;
  char buffer[64];
  const ssize_t got = ::recv(fds[side], buffer, sizeof buffer, 0);
  if (got <= 0) {
    SendAll(fds[other], LeaveMessage);
    return false;
  }
  held[side].append(buffer, static_cast<std::size_t>(got));
  for (;;) {
    const Front front = TakeMessage(held[side], fromPlayer);
    if (front.verdict == FrontVerdict::Partial) {
      return true;
    }
    if (front.verdict == FrontVerdict::Wrong) {
      SendAll(fds[other], LeaveMessage);
      return false;
    }
    if (front.message == LeaveMessage) {
      ++(side == 0 ? relay.byesFromFirst : relay.byesFromSecond);
      if (relay.relaying != Relaying::CloseForBye) {
        SendAll(fds[other], LeaveMessage);
      }
      return false;
    }
    picks[side] = std::string(front.message);
    held[side].erase(0, front.message.size());
    if (relay.relaying == Relaying::Early) {
      SendAll(fds[other], picks[side]);
    }
    if (!picks[0].empty() && !picks[1].empty()) {
      if (relay.relaying == Relaying::Fair || relay.relaying == Relaying::Crossed ||
          relay.relaying == Relaying::CloseForBye) {
        SendAll(fds[0], picks[1]);
        SendAll(fds[1], picks[0]);
      } else if (relay.relaying == Relaying::WrongPick) {
        SendAll(fds[0], NotTheSame(picks[1]));
        SendAll(fds[1], NotTheSame(picks[0]));
      }
      picks[0].clear();
      picks[1].clear();
    }
  }
}

void RelayPair(TestRelay& relay, int first, int second) {
  const int fds[2] = {first, second};
  std::string held[2];
  std::string picks[2];
  SendAll(first, AcceptanceAnswer);
  SendAll(second, AcceptanceAnswer);
  for (bool playing = true; playing;) {
    pollfd readable[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
    if (::poll(readable, 2, static_cast<int>(HostReadLimit.count())) <= 0) {
      break;
    }
    for (int side = 0; side < 2 && playing; ++side) {
      if (readable[side].revents != 0) {
        playing = RelayFrom(relay, fds, side, held, picks);
      }
    }
  }
  ::close(first);
  ::close(second);
}

// Answers the greeting and takes the client into the line; the greeting goes out under the lock,
// so that it leaves before any acceptance a partner's thread sends.
void Greet(TestRelay& relay, int fd) {
  std::string held;
  std::string message;
  if (!ReadMessage(fd, held, message) || message != Greeting) {
    ::close(fd);
    return;
  }
  const std::lock_guard<std::mutex> guard(relay.lock);
  SendAll(fd, Greeting);
  relay.waiting.push_back(fd);
  std::vector<int>& line = relay.waiting;
  if (relay.relaying == Relaying::Crossed && line.size() == 4) {
    relay.threads.emplace_back(RelayPair, std::ref(relay), line[0], line[2]);
    relay.threads.emplace_back(RelayPair, std::ref(relay), line[1], line[3]);
    line.clear();
  } else if (relay.relaying != Relaying::Crossed && line.size() == 2) {
    relay.threads.emplace_back(RelayPair, std::ref(relay), line[0], line[1]);
    line.clear();
  }
}

void Start(TestRelay& relay, Relaying relaying) {
  relay.relaying = relaying;
  relay.listener = Listen(relay.port);
  ASSERT_GE(relay.listener, 0);
  relay.acceptor = std::thread([&relay] {
    AcceptUntilStopped(relay.listener, relay.stopping, [&relay](int fd, std::uint32_t) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size);
      const std::lock_guard<std::mutex> guard(relay.lock);
      relay.peerAddresses.insert(ntohl(peer.sin_addr.s_addr));
      relay.threads.emplace_back(Greet, std::ref(relay), fd);
    });
  });
}

void Stop(TestRelay& relay) {
  relay.stopping = true;
  if (relay.acceptor.joinable()) {
    relay.acceptor.join();
  }
  // A greeting thread may still add a pair's thread while others are joined.
  for (;;) {
    std::thread thread;
    {
      const std::lock_guard<std::mutex> guard(relay.lock);
      if (relay.threads.empty()) {
        break;
      }
      thread = std::move(relay.threads.back());
      relay.threads.pop_back();
    }
    thread.join();
  }
  for (const int fd : relay.waiting) {
    ::close(fd);
  }
  if (relay.listener >= 0) {
    ::close(relay.listener);
  }
}

LoadOptions Options(std::uint32_t clients, std::uint32_t rounds, milliseconds pace = {}) {
  LoadOptions options;
  options.clients = clients;
  options.rounds = rounds;
  options.pace = pace;
  return options;
}

std::uint32_t Failed(const LoadResult& result, GameFailure failure) {
  return result.failed[static_cast<std::size_t>(failure)];
}

struct RelayedLoad {
  LoadResult result;
  std::uint32_t byesFromFirst = 0;
  std::uint32_t byesFromSecond = 0;
  std::set<std::uint32_t> peerAddresses;
};

// Runs `pairs` pairs through `rooms` relays that each treat their pairs in `relaying`.
RelayedLoad LoadThroughRelays(Relaying relaying, std::uint32_t pairs, LoadOptions options,
                              std::size_t rooms = 1) {
  std::vector<TestRelay> relays(rooms);
  options.ports.clear();
  for (TestRelay& relay : relays) {
    Start(relay, relaying);
    options.ports.push_back(relay.port);
  }
  options.clients = 2 * pairs;
  options.paired = true;
  options.deadline = milliseconds(20000);
  RelayedLoad load{RunLoad(options), 0, 0, {}};
  for (TestRelay& relay : relays) {
    Stop(relay);
    load.byesFromFirst += relay.byesFromFirst;
    load.byesFromSecond += relay.byesFromSecond;
    load.peerAddresses.insert(relay.peerAddresses.begin(), relay.peerAddresses.end());
  }
  return load;
}

// Every one of `games` games was accepted, held open at once and left without a round; each
// acceptance was timed, in order, within the time it took to answer them all.
void ExpectServedWithoutPlay(const LoadResult& result, std::uint32_t games) {
  EXPECT_EQ(games, result.completed);
  EXPECT_EQ(0u, FailedGames(result));
  EXPECT_EQ(games, result.gamesOpen);
  EXPECT_EQ(0u, result.rounds);
  ASSERT_EQ(games, result.acceptedSeconds.size());
  EXPECT_TRUE(std::is_sorted(result.acceptedSeconds.begin(), result.acceptedSeconds.end()));
  EXPECT_GT(result.acceptedSeconds.front(), 0.0);
  EXPECT_LE(result.acceptedSeconds.back(), result.servedSeconds);
}

TEST(TakeMessageTest, FindsWholeMessagesWaitsForPiecesAndRejectsTheRest) {
  const std::vector<std::string_view> picks = {LoveMessage, DeathMessage, ZombiesMessage,
                                               LeaveMessage};
  struct Row {
    std::string_view received;
    FrontVerdict want;
    std::string_view message;
  };
  const Row rows[] = {
      {"C_DEATH", FrontVerdict::Whole, DeathMessage},
      {"C_ZOMBIESC_LOVE", FrontVerdict::Whole, ZombiesMessage},
      {"Bye!", FrontVerdict::Whole, LeaveMessage},
      {"", FrontVerdict::Partial, {}},
      {"C_", FrontVerdict::Partial, {}},
      {"C_ZOMBIE", FrontVerdict::Partial, {}},
      {"C_LOVF", FrontVerdict::Wrong, {}},
      {"MVX 0.9", FrontVerdict::Wrong, {}},  // a greeting where a pick belongs
      {std::string_view("\0", 1), FrontVerdict::Wrong, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.received)));
    const Front front = TakeMessage(row.received, picks);
    EXPECT_EQ(row.want, front.verdict);
    EXPECT_EQ(row.message, front.message);
  }
  // The answers end in a zero byte that must arrive too; one is not the start of the other.
  const std::vector<std::string_view> answers = {AcceptanceAnswer, RefusalAnswer};
  EXPECT_EQ(FrontVerdict::Partial, TakeMessage("Let's go!", answers).verdict);
  EXPECT_EQ(AcceptanceAnswer, TakeMessage(AcceptanceAnswer, answers).message);
  EXPECT_EQ(RefusalAnswer, TakeMessage(RefusalAnswer, answers).message);
}

TEST(LoadTest, EveryGameCompletesAgainstAHostThatPlays) {
  struct Row {
    const char* name;
    Manner manner;
    milliseconds pace;
  };
  const Row rows[] = {{"full speed", Manner::Play, milliseconds(0)},
                      {"paced", Manner::Play, milliseconds(40)},
                      {"messages coalesced and split", Manner::PlayInPieces, milliseconds(0)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Clock::time_point start = Clock::now();
    LoadOptions options = Options(20, 5, row.pace);
    options.hostPid = ::getpid();  // host and clients in one process
    const LoadResult result = LoadAgainst(row.manner, options);
    EXPECT_EQ(20u, result.completed);
    EXPECT_EQ(0u, FailedGames(result));
    EXPECT_EQ(100u, result.rounds);
    // Rounds 25 to 75 of the 100: the middle window lies within the whole run's.
    EXPECT_EQ(50u, result.host.middleRounds);
    EXPECT_GE(result.host.middleNanoseconds, 0);
    EXPECT_LE(result.host.middleNanoseconds, result.host.runNanoseconds);
    EXPECT_EQ(100u, result.latency.count);
    EXPECT_LE(Percentile(result.latency, 0.5), Percentile(result.latency, 0.99));
    EXPECT_LE(Percentile(result.latency, 0.99), result.latency.maxMicros);
    // Paced, each client's five picks span four paces at the least.
    EXPECT_GE(Clock::now() - start, 4 * row.pace);
  }
}

// A host may send its pick before it reads ours. The time then runs from our pick to its next
// one, so each game has one sample fewer than rounds: none after the last.
TEST(LoadTest, AHostThatPicksFirstIsPlayedToo) {
  for (const milliseconds pace : {milliseconds(0), milliseconds(30)}) {
    SCOPED_TRACE(pace.count());
    const LoadResult result = LoadAgainst(Manner::PickFirst, Options(20, 5, pace));
    EXPECT_EQ(20u, result.completed);
    EXPECT_EQ(0u, FailedGames(result));
    EXPECT_EQ(100u, result.rounds);
    EXPECT_GE(result.latency.count, 80u);
    if (pace.count() > 0) {  // at a pace the host's next pick has long arrived when ours leaves
      EXPECT_GT(result.roundsHostFirst, 0u);
    }
  }
}

TEST(LoadTest, CountsEachWayAGameFails) {
  struct Row {
    const char* name;
    Manner manner;
    GameFailure reason;
    std::uint32_t unanswered;  // closed before the host answered the greeting either way
    std::size_t accepted;      // served: only an acceptance counts, not a refusal or a close
  };
  const Row rows[] = {
      {"refusal", Manner::Refuse, GameFailure::Refused, 0, 0},
      {"close after the greeting", Manner::CloseAfterGreeting, GameFailure::ClosedEarly, 10, 0},
      {"Bye! mid-game", Manner::LeaveAfterOneRound, GameFailure::ClosedEarly, 0, 10},
      {"junk for a pick", Manner::AnswerJunk, GameFailure::BadBytes, 0, 10},
      {"another version", Manner::WrongVersion, GameFailure::BadBytes, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LoadResult result = LoadAgainst(row.manner, Options(10, 3));
    EXPECT_EQ(0u, result.completed);
    EXPECT_EQ(10u, Failed(result, row.reason));
    EXPECT_EQ(10u, FailedGames(result));
    EXPECT_EQ(row.unanswered, result.closedUnanswered);
    EXPECT_EQ(row.accepted, result.acceptedSeconds.size());
  }
}

// A flash crowd connects all at once and leaves once all are answered, playing nothing: against
// a host each client is its own game; through a relay the relay pairs them as they come, and a
// partner's "Bye!" passed on must not fail the other, who is leaving too.
TEST(LoadTest, AFlashCrowdIsServedAndLeavesWithoutPlaying) {
  LoadOptions options = Options(60, 3);
  options.crowd = true;
  options.connectsInFlight = 60;
  options.sourceAddresses = 7;
  const LoadResult hosted = LoadAgainst(Manner::Play, options);
  ExpectServedWithoutPlay(hosted, 60);
  EXPECT_LE(hosted.servedSeconds, hosted.seconds);

  TestRelay relay;
  Start(relay, Relaying::Fair);
  options.ports = {relay.port};
  options.deadline = milliseconds(20000);
  const LoadResult relayed = RunLoad(options);
  Stop(relay);
  EXPECT_EQ(60u, relayed.completed);
  EXPECT_EQ(0u, FailedGames(relayed));
  EXPECT_EQ(0u, relayed.rounds);
  EXPECT_EQ(60u, relayed.acceptedSeconds.size());  // each client's, as the relay pairs it
  EXPECT_EQ(30u, relay.byesFromFirst + relay.byesFromSecond);
}

TEST(LoadTest, OneGameFailingLeavesTheOthersToFinish) {
  const LoadResult result = LoadAgainst(Manner::Play, Options(20, 5), 4);
  EXPECT_EQ(15u, result.completed);
  EXPECT_EQ(5u, Failed(result, GameFailure::Refused));
  EXPECT_EQ(5u, FailedGames(result));
  EXPECT_EQ(75u, result.rounds);
}

TEST(LoadTest, ASilentHostTimesOutAfterTheReplyLimitNotBefore) {
  LoadOptions options = Options(5, 3);
  options.replyLimit = milliseconds(300);
  const Clock::time_point start = Clock::now();
  const LoadResult result = LoadAgainst(Manner::Silent, options);
  EXPECT_GE(Clock::now() - start, options.replyLimit);
  EXPECT_EQ(5u, Failed(result, GameFailure::TimedOut));
  EXPECT_EQ(0u, result.completed);
}

TEST(LoadTest, NoHostListeningIsAFailedConnect) {
  const std::string port = ListenerPort();  // closed again: nothing listens there
  LoadOptions options = Options(5, 3);
  options.ports = {static_cast<std::uint16_t>(std::stoi(port))};
  const LoadResult result = RunLoad(options);
  EXPECT_EQ(5u, Failed(result, GameFailure::ConnectFailed));
}

TEST(LoadTest, ConnectsInFlightAreBoundedYetAllGamesRun) {
  LoadOptions options = Options(30, 2);
  options.connectsInFlight = 1;
  const LoadResult result = LoadAgainst(Manner::Play, options);
  EXPECT_EQ(30u, result.completed);
  EXPECT_EQ(60u, result.rounds);
}

// A host that never greets holds every connect in flight until the reply limit: with room for
// three at a time, nine clients go in three waves, one limit apart.
TEST(LoadTest, ConnectsWaitForRoomInFlight) {
  LoadOptions options = Options(9, 1);
  options.connectsInFlight = 3;
  options.replyLimit = milliseconds(300);
  const Clock::time_point start = Clock::now();
  const LoadResult result = LoadAgainst(Manner::Silent, options);
  EXPECT_GE(Clock::now() - start, 3 * options.replyLimit);
  EXPECT_EQ(9u, Failed(result, GameFailure::TimedOut));
}

// The idle window holds every game open and silent, and the watched process (the test itself,
// host and clients in one) shows a descriptor for each end of each connection.
TEST(LoadTest, IdleGamesStayOpenForTheWholeWindowThenLeave) {
  LoadOptions options = Options(10, 1);
  options.idle = milliseconds(300);
  options.hostPid = ::getpid();
  const LoadResult result = LoadAgainst(Manner::Play, options);
  ExpectServedWithoutPlay(result, 10);
  EXPECT_GE(result.idleSeconds, 0.3);
  EXPECT_GE(result.host.idleTicks, 0);
  EXPECT_GE(result.host.openFiles, 20);
  EXPECT_GT(result.host.openRssKiB, 0);
  EXPECT_GT(result.host.peakRssKiB, 0);
}

// The restart signal goes to the host's process once play has run its time, and the rounds
// timed apart are those of the window around it and those before, out of all timed.
TEST(LoadTest, ARestartIsSignalledToTheHostAndTheRoundsAroundItAreTimedApart) {
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  sigset_t before;
  ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &usr2, &before));
  const pid_t host = ::fork();
  if (host == 0) {
    // A stand-in for the host's process: it ends well when the signal comes, badly if not.
    const timespec limit{30, 0};
    ::_exit(::sigtimedwait(&usr2, nullptr, &limit) == SIGUSR2 ? 0 : 1);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_GT(host, 0);
  LoadOptions options = Options(10, 15, milliseconds(100));
  options.hostPid = host;
  options.restartAfter = milliseconds(1000);
  const LoadResult result = LoadAgainst(Manner::Play, options);
  int status = -1;
  ASSERT_EQ(host, ::waitpid(host, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no SIGUSR2 reached the host";
  EXPECT_EQ(10u, result.completed);
  EXPECT_GE(result.restartSeconds, 1.0);
  EXPECT_GT(result.beforeRestart.count, 0u);
  EXPECT_GT(result.aroundRestart.count, 0u);
  EXPECT_LE(result.beforeRestart.count + result.aroundRestart.count, result.latency.count);
}

// The relay pairs clients in the order it reads their greetings, so every pair plays its partner
// only if the second greeted after the first had its answer; in two rooms, only if both of a
// pair went to the same one. A pick passed on is checked against the partner's, so a pair that
// plays someone else fails. The game ends with one side's "Bye!", the first's in half the pairs.
TEST(PairLoadTest, EveryPairPlaysItselfThroughAFairRelay) {
  struct Row {
    const char* name;
    milliseconds pace;
    std::size_t rooms;
    milliseconds idle;
    std::uint32_t sources;
  };
  const Row rows[] = {{"full speed", milliseconds(0), 1, {}, 1},
                      {"paced", milliseconds(40), 1, {}, 1},
                      {"two rooms", milliseconds(0), 2, {}, 1},
                      {"from three addresses", milliseconds(0), 1, {}, 3},
                      {"idle, then the Bye", milliseconds(0), 1, milliseconds(200), 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoadOptions options = Options(0, 5, row.pace);
    options.idle = row.idle;
    options.sourceAddresses = row.sources;
    const RelayedLoad load = LoadThroughRelays(Relaying::Fair, 20, options, row.rooms);
    const std::uint64_t rounds = row.idle.count() > 0 ? 0 : 100;
    EXPECT_EQ(20u, load.result.completed);
    EXPECT_EQ(0u, FailedGames(load.result));
    EXPECT_EQ(20u, load.result.gamesOpen);
    EXPECT_EQ(rounds, load.result.rounds);
    EXPECT_EQ(rounds, load.result.latency.count);
    EXPECT_EQ(10u, load.byesFromFirst);
    EXPECT_EQ(10u, load.byesFromSecond);
    EXPECT_EQ(row.sources, load.peerAddresses.size());
    EXPECT_EQ(INADDR_LOOPBACK, *load.peerAddresses.begin());
  }
}

TEST(PairLoadTest, CountsEachWayAPairFailsOnce) {
  struct Row {
    const char* name;
    Relaying relaying;
    milliseconds pace;
    GameFailure reason;
  };
  const Row rows[] = {
      {"a pick the partner did not send", Relaying::WrongPick, milliseconds(0),
       GameFailure::BadBytes},
      // paced, the second of a pair picks half a pace after the first
      {"a pick passed on before ours", Relaying::Early, milliseconds(40), GameFailure::BadBytes},
      {"a close where the Bye belongs", Relaying::CloseForBye, milliseconds(0),
       GameFailure::ClosedEarly},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RelayedLoad load = LoadThroughRelays(row.relaying, 10, Options(0, 3, row.pace));
    EXPECT_EQ(0u, load.result.completed);
    EXPECT_EQ(10u, Failed(load.result, row.reason));
    EXPECT_EQ(10u, FailedGames(load.result));
  }
}

// Paired with a client of another pair, a client gets picks its partner did not send: the first
// to see one fails its pair as bad bytes, and the relay's "Bye!" ends the crossed pair.
TEST(PairLoadTest, ARelayThatPairsAcrossPairsIsCaught) {
  const RelayedLoad load = LoadThroughRelays(Relaying::Crossed, 20, Options(0, 10));
  EXPECT_EQ(0u, load.result.completed);
  EXPECT_EQ(20u, FailedGames(load.result));
  EXPECT_GE(Failed(load.result, GameFailure::BadBytes), 10u);
  EXPECT_EQ(20u, Failed(load.result, GameFailure::BadBytes) +
                     Failed(load.result, GameFailure::ClosedEarly));
}

}  // namespace
