// What the manuals promise of marrowvex-server (and, where they share it, of marrowvex-bot's
// host) that no other test holds them to: whose deadline a relayed pick restarts, what a game
// against the computer leaves in its room, what a waiting player holds of the limits and gives
// back when refused, how a client that left while waiting is counted, the pause between our
// greeting and our answer, and how ends that come at awkward moments are logged: a second stop,
// a reset met by a write, a greeting glued to a pick; and the options every accepted socket
// carries. Raw clients over loopback play every part.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "connect/sockets.h"
#include "tests/posix/bot_clients.h"
#include "tests/posix/relay_clients.h"
#include "tests/posix/socket_queues.h"
#include "tests/support/bot.h"
#include "tests/support/freeze.h"
#include "tests/support/log_lines.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/server.h"
#include "tests/support/texts.h"

namespace {

const std::string OurGreeting = "MVX 0.9";
// How long the tests make sure that nothing arrives.
constexpr Millis Quiet{300};
// The pause the programs keep between their greeting and their answer, in milliseconds, less a
// little for the clocks: a client takes what one receive brings as one message.
constexpr long GreetingPause = 195;
// Waits of one second and two, in milliseconds, measured from before the server began them.
constexpr long OneSecond = 950;
constexpr long TwoSeconds = 1950;

long MillisSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<Millis>(Clock::now() - start).count());
}

// Both players pick and each hears the other's pick.
void PlayRound(const RawPeer& first, const std::string& firstPick, const RawPeer& second,
               const std::string& secondPick) {
  SendRaw(first, firstPick);
  SendRaw(second, secondPick);
  EXPECT_EQ(secondPick, ReadExactly(first, secondPick.size()));
  EXPECT_EQ(firstPick, ReadExactly(second, firstPick.size()));
}

// `leaver` says goodbye; its partner is told so and both connections end.
void EndGame(RawPeer& leaver, RawPeer& partner) {
  SendRaw(leaver, "Bye!");
  const ReadToClose told = CloseAfterProgram(partner);
  EXPECT_EQ("Bye!", told.bytes);
  EXPECT_TRUE(told.closed);
  EXPECT_TRUE(CloseAfterProgram(leaver).closed);
}

std::string Room(std::uint16_t port) { return "room " + std::to_string(port); }

// The idle time counts from when a player was last asked for a pick: a player who picked at once
// and then heard its partner's pick late has the whole --idle time again for its next one.
TEST(ServerPromisesTest, APartnersPickRestartsTheWaitForTheNextPick) {
  Child server;
  const std::uint16_t port = StartServerRoom(server, {"--idle", "2"});
  ASSERT_NE(0, port) << server.transcript;
  RawPeer first = GreetedClient(port, "127.0.0.2");
  RawPeer second = GreetedClient(port, "127.0.0.3");
  ExpectAccepted(first);
  ExpectAccepted(second);

  SendRaw(first, "C_LOVE");
  // The second takes most of the idle time over its pick.
  EXPECT_EQ("", ReadOnce(second, Millis(1500)));
  SendRaw(second, "C_DEATH");
  EXPECT_EQ("C_DEATH", ReadExactly(first, 7));
  EXPECT_EQ("C_LOVE", ReadExactly(second, 6));
  // Now the first takes a second, 2.5 s after its own last pick.
  ASSERT_EQ("", ReadOnce(first, Millis(1000)))
      << "dropped as idle a second after it heard its partner's pick";
  const auto asked = Clock::now();  // both players' next picks are awaited from here at the soonest
  PlayRound(first, "C_ZOMBIES", second, "C_ZOMBIES");

  // The idle time still ends a game: the second picks, the first stays silent.
  SendRaw(second, "C_LOVE");
  const ReadToClose idle = CloseAfterProgram(first);
  EXPECT_EQ("Bye!", idle.bytes);
  EXPECT_TRUE(idle.closed);
  EXPECT_GE(MillisSince(asked), TwoSeconds) << "told to leave before its two seconds were up";
  const ReadToClose told = CloseAfterProgram(second);
  EXPECT_EQ("Bye!", told.bytes);

  const Ended log = StopServer(server);
  EXPECT_TRUE(HasLine(log.transcript, "game 1 " + Room(port) +
                                          ": 127.0.0.2 vs 127.0.0.3 rounds 2 score 0:1 ended: "
                                          "first was idle"))
      << log.transcript;
}

// A player who plays the computer after --bot-after is no longer anyone's partner: the next two
// clients in its room play each other, and its own game goes on.
TEST(ServerPromisesTest, AGameAgainstTheComputerLeavesItsRoomToTheNextClients) {
  Child server;
  const std::uint16_t port = StartServerRoom(server, {"--bot-after", "1"});
  ASSERT_NE(0, port) << server.transcript;
  const auto greeted = Clock::now();
  RawPeer lone = GreetedClient(port, "127.0.0.2");
  ExpectAccepted(lone);
  EXPECT_GE(MillisSince(greeted), OneSecond) << "played the computer before its second was up";

  RawPeer next = GreetedClient(port, "127.0.0.3");
  ASSERT_EQ("", ReadOnce(next, Quiet)) << "paired with a player busy with the computer";
  EXPECT_EQ("", ReadOnce(lone, Millis(0))) << "told something while it had not picked";
  SendRaw(lone, "C_LOVE");
  const std::string computersPick = ReadOnce(lone);
  EXPECT_TRUE(computersPick == "C_LOVE" || computersPick == "C_DEATH" ||
              computersPick == "C_ZOMBIES")
      << computersPick;

  RawPeer partner = GreetedClient(port, "127.0.0.4");
  ExpectAccepted(next);
  ExpectAccepted(partner);
  PlayRound(next, "C_DEATH", partner, "C_LOVE");
  EndGame(next, partner);
  SendRaw(lone, "Bye!");
  EXPECT_TRUE(CloseAfterProgram(lone).closed);

  const Ended log = StopServer(server);
  const std::string computerGame =
      LineStartingWith(log.transcript, "game 1 " + Room(port) + ": 127.0.0.2 vs the computer ");
  EXPECT_TRUE(HasLineStartingWith(
      computerGame, "game 1 " + Room(port) + ": 127.0.0.2 vs the computer rounds 1 bot "))
      << log.transcript;
  EXPECT_TRUE(EndsWith(computerGame, " ended: peer left\n")) << log.transcript;
  EXPECT_TRUE(HasLine(log.transcript, "game 2 " + Room(port) +
                                          ": 127.0.0.3 vs 127.0.0.4 rounds 1 score 1:0 ended: "
                                          "first left"))
      << log.transcript;
  EXPECT_TRUE(HasLine(log.transcript,
                      "server ended: games 2, against the computer 1, stopped 0, refused 0, "
                      "dropped 0"))
      << log.transcript;
}

// What a player waiting for a partner holds of each limit, and what it gives back when the
// server refuses it for want of a partner.
struct Held {
  const char* name;
  Arguments limit;
  const char* other;    // the address of a client beyond the limit
  std::string refusal;  // the log's words for it
};

const Held HeldLimits[] = {
    {"--max-games", {"--max-games", "1"}, "127.0.0.9", "games in progress at the limit of 1"},
    {"--max-per-address",
     {"--max-per-address", "1"},
     "127.0.0.2",
     "players from that address at the limit of 1"},
};

TEST(ServerPromisesTest, AWaitingPlayerHoldsItsShareOfTheLimitsInEveryRoom) {
  for (const Held& held : HeldLimits) {
    SCOPED_TRACE(held.name);
    Child server;
    const std::vector<std::uint16_t> ports = StartServer(server, held.limit, 2);
    ASSERT_EQ(2U, ports.size()) << server.transcript;
    RawPeer waiting = GreetedClient(ports[0], "127.0.0.2");
    // Refused at once, in the other room, where nobody waits.
    RawPeer beyond = GreetedClient(ports[1], held.other);
    ExpectRefused(beyond);
    // Joining the waiting player takes no game of its own.
    RawPeer partner = GreetedClient(ports[0], "127.0.0.3");
    ExpectAccepted(waiting);
    ExpectAccepted(partner);
    EndGame(partner, waiting);

    const Ended log = StopServer(server);
    EXPECT_TRUE(HasLine(log.transcript, "refused " + std::string(held.other) + ": " + held.refusal +
                                            ", ended: told so"))
        << log.transcript;
    EXPECT_TRUE(HasLineStartingWith(
        log.transcript, "game 1 " + Room(ports[0]) + ": 127.0.0.2 vs 127.0.0.3 rounds 0 "))
        << log.transcript;
  }
}

TEST(ServerPromisesTest, ARefusalForWantOfAPartnerGivesItsShareOfTheLimitsBack) {
  for (const Held& held : HeldLimits) {
    SCOPED_TRACE(held.name);
    Arguments options = held.limit;
    options.insert(options.end(), {"--partner-wait", "1"});
    Child server;
    const std::uint16_t port = StartServerRoom(server, options);
    ASSERT_NE(0, port) << server.transcript;
    const auto greeted = Clock::now();
    RawPeer alone = GreetedClient(port, "127.0.0.2");
    ExpectRefused(alone);
    EXPECT_GE(MillisSince(greeted), OneSecond) << "refused before its second was up";

    // The refused player's share is free again: the next pair plays.
    RawPeer first = GreetedClient(port, held.other);
    RawPeer second = GreetedClient(port, "127.0.0.3");
    ExpectAccepted(first);
    ExpectAccepted(second);
    EndGame(first, second);

    const Ended log = StopServer(server);
    EXPECT_TRUE(HasLine(log.transcript, "refused 127.0.0.2: no partner in " + Room(port) +
                                            " within 1 s, ended: told so"))
        << log.transcript;
    EXPECT_TRUE(HasLine(log.transcript,
                        "server ended: games 1, against the computer 0, stopped 0, refused 1, "
                        "dropped 0"))
        << log.transcript;
  }
}

// Every way of leaving a room before a partner came is a drop, logged and counted.
TEST(ServerPromisesTest, AClientThatLeavesWhileWaitingIsCountedAsDropped) {
  struct Leaving {
    const char* name;
    void (*leave)(RawPeer& peer);
    std::string reason;  // the end of the log's line, after the room's port
  };
  const Leaving ways[] = {
      {"close", [](RawPeer& peer) { peer = RawPeer(); }, " before a partner came"},
      {"reset", [](RawPeer& peer) { ResetClose(peer); }, " before a partner came"},
      {"a pick before its game began", [](RawPeer& peer) { SendRaw(peer, "C_LOVE"); }, ""},
  };
  for (const Leaving& way : ways) {
    SCOPED_TRACE(way.name);
    Child server;
    const std::uint16_t port = StartServerRoom(server, {});
    ASSERT_NE(0, port) << server.transcript;
    RawPeer waiting = GreetedClient(port, "127.0.0.2");
    way.leave(waiting);
    const std::string line = way.reason.empty()
                                 ? "dropped 127.0.0.2: sent a message before its game began\n"
                                 : "dropped 127.0.0.2: left " + Room(port) + way.reason + "\n";
    EXPECT_TRUE(WaitForOutput(server, line)) << server.transcript;
    if (waiting.fd >= 0) {
      EXPECT_TRUE(CloseAfterProgram(waiting).closed);
    }
    const Ended log = StopServer(server);
    EXPECT_TRUE(HasLine(log.transcript,
                        "server ended: games 0, against the computer 0, stopped 0, refused 0, "
                        "dropped 1"))
        << log.transcript;
  }
}

// Our greeting and our answer to a client's greeting come a moment apart, so that the client's
// receive takes the greeting alone: a marrowvex client reads what one receive brings as one
// message. Both servers, accepting and refusing.
struct Answering {
  const char* name;
  bool relay;  // marrowvex-server, else marrowvex-bot's host
  Arguments options;
  const char* before;  // a client that greets first and is answered, from this address; or none
  std::string answer;
};

TEST(ServerPromisesTest, TheAnswerComesApartFromOurGreeting) {
  const Answering rows[] = {
      {"bot host accepts", false, {}, nullptr, Acceptance},
      {"bot host refuses", false, {"--max-games", "1"}, "127.0.0.2", Refusal},
      {"server pairs", true, {}, "127.0.0.2", Acceptance},
      {"server refuses", true, {"--max-per-address", "1"}, "127.0.0.2", Refusal},
  };
  for (const Answering& row : rows) {
    SCOPED_TRACE(row.name);
    Child program;
    std::uint16_t port = 0;
    if (row.relay) {
      port = StartServerRoom(program, row.options);
    } else {
      port = StartBotHost(program, row.options);
    }
    ASSERT_NE(0, port) << program.transcript;
    RawPeer before;
    if (row.before != nullptr) {
      before = row.relay ? GreetedClient(port, row.before) : PlayingClient(port, row.before);
    }
    RawPeer peer = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(peer.fd, 0);
    const auto sent = Clock::now();
    SendRaw(peer, OurGreeting);
    EXPECT_EQ(OurGreeting, ReadOnce(peer)) << "not alone in its receive";
    EXPECT_EQ(row.answer, ReadExactly(peer, row.answer.size()));
    EXPECT_GE(MillisSince(sent), GreetingPause) << "answered right after the greeting";
    // Closed first, so that the stop need not wait for them to close.
    before = RawPeer();
    peer = RawPeer();
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(0, WaitForExit(program).exitCode);
  }
}

// A second stop closes everything at once, yet a player whose refusal the first stop queued still
// gets it then, and is logged and counted as refused, not dropped. The server stands still while
// both signals come (two of a kind would merge into one), so that the second one surely finds the
// refusals still waiting out their pause.
TEST(ServerPromisesTest, ASecondStopTellsTheWaitingPlayersTheFirstOneRefused) {
  Child server;
  const std::vector<std::uint16_t> ports = StartServer(server, {}, 2);
  ASSERT_EQ(2U, ports.size()) << server.transcript;
  RawPeer waiting[] = {GreetedClient(ports[0], "127.0.0.2"), GreetedClient(ports[1], "127.0.0.3")};
  ASSERT_TRUE(Freeze(server));
  ::kill(server.pid, SIGTERM);
  ::kill(server.pid, SIGINT);
  const auto stopped = Clock::now();
  Resume(server);
  // The players stay connected: only a second stop ends the server before they close.
  const Ended log = WaitForExit(server);
  EXPECT_LT(MillisSince(stopped), 4000) << "waited for the refused players to close";
  EXPECT_EQ(0, log.exitCode);
  EXPECT_EQ("", log.errorText);
  for (RawPeer& player : waiting) {
    ExpectRefused(player);
  }
  for (const char* const address : {"127.0.0.2", "127.0.0.3"}) {
    EXPECT_TRUE(HasLine(log.transcript,
                        "refused " + std::string(address) + ": the server stops, ended: told so"))
        << log.transcript;
  }
  EXPECT_TRUE(HasLine(log.transcript,
                      "server ended: games 0, against the computer 0, stopped 0, refused 2, "
                      "dropped 0"))
      << log.transcript;
}

// A player that reset its connection while its acceptance waited out the pause after our
// greeting: no read is under way then, so the acceptance's write is the first to meet the reset,
// and that too is the player closing the connection. False when the pause was over before the
// server stood still, so that the reset could not come first.
bool ResetBeforeItsAcceptance() {
  Child server;
  const std::uint16_t port = StartServerRoom(server, {});
  EXPECT_NE(0, port) << server.transcript;
  RawPeer first = GreetedClient(port, "127.0.0.2");
  RawPeer second = GreetedClient(port, "127.0.0.3");
  EXPECT_TRUE(Freeze(server));
  if (!ReadOnce(second, Millis(0)).empty()) {
    Resume(server);
    return false;
  }
  ResetClose(second);
  std::this_thread::sleep_for(Millis(400));  // the pause ends while the server stands still
  Resume(server);
  const ReadToClose told = CloseAfterProgram(first);
  EXPECT_EQ(Acceptance + "Bye!", told.bytes);
  EXPECT_TRUE(told.closed);
  const Ended log = StopServer(server);
  EXPECT_TRUE(HasLine(log.transcript, RelayedGameLine(1, port, "127.0.0.2", "127.0.0.3", 0, "0:0",
                                                      "second closed the connection")))
      << log.transcript;
  return true;
}

TEST(ServerPromisesTest, AResetFirstSeenByAWriteIsLoggedAsAClose) {
  bool tried = false;
  for (int attempt = 0; attempt < 3 && !tried; ++attempt) {
    tried = ResetBeforeItsAcceptance();
  }
  EXPECT_TRUE(tried) << "the server's pause ended each time before the test could stop it";
}

// A greeting and a pick in one send are one receive, and so the pick came before the game began:
// the client is dropped untold in either seat. A player it would have joined stays waiting for
// the next client.
TEST(ServerPromisesTest, AGreetingGluedToAPickIsDroppedInEitherSeat) {
  for (const bool someoneWaits : {false, true}) {
    SCOPED_TRACE(someoneWaits ? "it would join a waiting player" : "it would wait in the room");
    Child server;
    const std::uint16_t port = StartServerRoom(server, {});
    ASSERT_NE(0, port) << server.transcript;
    RawPeer waiting;
    if (someoneWaits) {
      waiting = GreetedClient(port, "127.0.0.2");
    }
    RawPeer glued = ConnectFrom("127.0.0.4", port);
    ASSERT_GE(glued.fd, 0);
    SendRaw(glued, OurGreeting + "C_LOVE");
    const ReadToClose dropped = CloseAfterProgram(glued);
    EXPECT_EQ("", dropped.bytes);
    EXPECT_TRUE(dropped.closed);
    EXPECT_TRUE(WaitForOutput(server, "dropped 127.0.0.4: sent a message before its game began\n"))
        << server.transcript;

    if (!someoneWaits) {
      waiting = GreetedClient(port, "127.0.0.2");
    }
    EXPECT_EQ("", ReadOnce(waiting, Quiet)) << "paired with the dropped client";
    RawPeer next = GreetedClient(port, "127.0.0.3");
    ExpectAccepted(waiting);
    ExpectAccepted(next);
    EndGame(next, waiting);

    const Ended log = StopServer(server);
    EXPECT_TRUE(HasLine(log.transcript, RelayedGameLine(1, port, "127.0.0.2", "127.0.0.3", 0, "0:0",
                                                        "second left")))
        << log.transcript;
    EXPECT_TRUE(HasLine(log.transcript,
                        "server ended: games 1, against the computer 0, stopped 0, refused 0, "
                        "dropped 1"))
        << log.transcript;
  }
}

// A player that sends its last bytes and ends its side at once, so that both reach the server
// together: that connection is closed in order, never with a reset, whether one receive took all
// the player sent (a goodbye) or more was still unread (an overlong message); the partner is told.
TEST(ServerPromisesTest, LastBytesWithTheEndOfStreamAreClosedInOrder) {
  const struct {
    std::size_t after;  // bytes after the goodbye
    const char* ending;
  } cases[] = {{0, "first left"}, {300, "first sent an invalid message"}};
  for (const auto& [after, ending] : cases) {
    SCOPED_TRACE(std::to_string(after) + " bytes after the goodbye");
    Child server;
    const std::uint16_t port = StartServerRoom(server, {});
    ASSERT_NE(0, port) << server.transcript;
    RawPeer first = GreetedClient(port, "127.0.0.2");
    RawPeer second = GreetedClient(port, "127.0.0.3");
    ExpectAccepted(first);
    ExpectAccepted(second);

    ASSERT_TRUE(Freeze(server));
    SendRaw(first, "Bye!" + std::string(after, 'x'));
    HalfClose(first);
    Resume(server);
    const ReadToClose leaver = ReadUntilClosed(first);
    EXPECT_EQ("", leaver.bytes);
    EXPECT_TRUE(leaver.closed);
    EXPECT_FALSE(leaver.reset);
    const ReadToClose told = CloseAfterProgram(second);
    EXPECT_EQ("Bye!", told.bytes);
    EXPECT_TRUE(told.closed);

    const Ended log = StopServer(server);
    EXPECT_TRUE(HasLine(log.transcript,
                        RelayedGameLine(1, port, "127.0.0.2", "127.0.0.3", 0, "0:0", ending)))
        << log.transcript;
  }
}

// The options of the socket that process `owner` holds for the client whose own port is
// `clientPort`, read from a copy of that socket taken out of the running process.
struct AcceptedOptions {
  bool found = false;
  bool denied = false;  // the system would not hand out a copy
  int noDelay = -1;
  int keepAlive = -1;
  int idle = -1;
  int interval = -1;
  int probes = -1;
  unsigned userTimeout = 0;
};

int IntOption(int socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(socket, level, name, &value, &length) == 0 ? value : -1;
}

AcceptedOptions OptionsOfAccepted(pid_t owner, std::uint16_t clientPort) {
  AcceptedOptions options;
  // By number: this glibc's header for them declares them without C linkage.
  const RawPeer process(static_cast<int>(::syscall(SYS_pidfd_open, owner, 0)));
  options.denied = process.fd < 0 && errno == EPERM;
  std::error_code error;
  const std::filesystem::directory_iterator files("/proc/" + std::to_string(owner) + "/fd", error);
  if (process.fd < 0 || error) {
    return options;
  }
  for (const auto& file : files) {
    const RawPeer copy(static_cast<int>(
        ::syscall(SYS_pidfd_getfd, process.fd, std::stoi(file.path().filename()), 0)));
    options.denied = options.denied || (copy.fd < 0 && errno == EPERM);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (copy.fd >= 0 && ::getpeername(copy.fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == clientPort) {
      options.found = true;
      options.noDelay = IntOption(copy.fd, IPPROTO_TCP, TCP_NODELAY);
      options.keepAlive = IntOption(copy.fd, SOL_SOCKET, SO_KEEPALIVE);
      options.idle = IntOption(copy.fd, IPPROTO_TCP, TCP_KEEPIDLE);
      options.interval = IntOption(copy.fd, IPPROTO_TCP, TCP_KEEPINTVL);
      options.probes = IntOption(copy.fd, IPPROTO_TCP, TCP_KEEPCNT);
      options.userTimeout =
          static_cast<unsigned>(IntOption(copy.fd, IPPROTO_TCP, TCP_USER_TIMEOUT));
      break;
    }
  }
  return options;
}

// Every accepted socket sends a pick the moment it is written (no Nagle delay behind an
// unacknowledged one) and carries the guard against a vanished peer, in both programs that serve.
TEST(ServerPromisesTest, EveryAcceptedSocketSendsAtOnceAndGuardsAgainstAVanishedPeer) {
  if (std::getenv("MARROWVEX_WINDOWS_BOT_EXE") != nullptr) {
    GTEST_SKIP() << "reads the sockets of Linux processes";
  }
  for (const bool bot : {false, true}) {
    SCOPED_TRACE(bot ? "marrowvex-bot host" : "marrowvex-server");
    Child program;
    const std::uint16_t port = bot ? StartBotHost(program, {}) : StartServerRoom(program, {});
    ASSERT_NE(0, port) << program.transcript;
    RawPeer client = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(client.fd, 0);
    SendRaw(client, OurGreeting);
    EXPECT_EQ(OurGreeting, ReadExactly(client, OurGreeting.size()));

    const AcceptedOptions options = OptionsOfAccepted(program.pid, LocalPort(client));
    if (!options.found && options.denied) {
      GTEST_SKIP() << "may not copy a socket out of a child process here";
    }
    ASSERT_TRUE(options.found);
    EXPECT_EQ(1, options.noDelay);
    EXPECT_EQ(1, options.keepAlive);
    EXPECT_EQ(KeepAliveIdle.count(), options.idle);
    EXPECT_EQ(KeepAliveInterval.count(), options.interval);
    EXPECT_EQ(KeepAliveProbes, options.probes);
    EXPECT_EQ(std::chrono::milliseconds(UnansweredLimit).count(), options.userTimeout);
    client = RawPeer();  // the game ends and the program with it
    ::kill(program.pid, SIGTERM);
    WaitForExit(program);
  }
}

}  // namespace
