// marrowvex-server as a real process: whole games between two marrowvex clients relayed through
// it, the order in which picks are passed on, rooms, a lone client, every way a game can end,
// the per-address and game limits; and the Windows marrowvex against the Linux one through it.

#include <csignal>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/posix/bot_clients.h"
#include "tests/posix/relay_clients.h"
#include "tests/support/log_lines.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/server.h"
#include "tests/support/texts.h"

namespace {

const std::string RefusedText = "Sorry, the host doesn't want to play with you!\n";
const std::string LeftWhileWaiting = "Waiting for enemy to choose...\nYour enemy left!\nBye!\n";
// How long the tests make sure that nothing arrives.
constexpr Millis Quiet{300};

// The verdicts a transcript shows, in order; `mirrored` reads each Victory as a Defeat and each
// Defeat as a Victory, so that the two sides of one game must give the same list.
std::vector<std::string> Verdicts(const std::string& transcript, bool mirrored) {
  std::vector<std::string> verdicts;
  std::istringstream lines(transcript);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "Victory!" || line == "Defeat!") {
      verdicts.push_back((line == "Victory!") != mirrored ? "Victory!" : "Defeat!");
    } else if (line == "Draw!") {
      verdicts.push_back(line);
    }
  }
  return verdicts;
}

// Starts marrowvex as a client of `port` with `typed` after the address and waits until it has
// the server's greeting, so that it is the room's next greeter.
void StartGreetedClient(Child& client, std::uint16_t port, const std::string& typed,
                        Build build = Build::Linux) {
  StartProgram(client, false, build);
  Type(client, "2\n127.0.0.1\n" + std::to_string(port) + "\n" + typed);
  EXPECT_TRUE(WaitForOutput(client, ClientWaitsForDecision)) << client.transcript;
}

// The first greeter picks Zombies, Death, Love, Love and then Death, which it waits on; the second
// picks Love, Death, Zombies, Death and then leaves.
const std::string FirstRounds =
    Round("ZOMBIES", "Your ZOMBIES are defeated by the power of LOVE!", "Defeat", 0, 1) +
    Round("DEATH", "DEATH, DEATH, DEATH! Everybody's dead!", "Draw", 0, 1) +
    Round("LOVE", "You charm your enemy's ZOMBIES with your LOVE!", "Victory", 1, 1) +
    Round("LOVE", "Your enemy overcomes your LOVE with the power of DEATH!", "Defeat", 1, 2) +
    "You chose DEATH!\n" + LeftWhileWaiting;
const std::string SecondRounds =
    Round("LOVE", "You charm your enemy's ZOMBIES with your LOVE!", "Victory", 1, 0) +
    Round("DEATH", "DEATH, DEATH, DEATH! Everybody's dead!", "Draw", 1, 0) +
    Round("ZOMBIES", "Your ZOMBIES are defeated by the power of LOVE!", "Defeat", 1, 1) +
    Round("DEATH", "Your DEATH makes your enemy's LOVE obsolete!", "Victory", 2, 1) + "Bye!\n";

// Plays the game above through a server between marrowvex clients of the given builds.
void PlayThroughServer(Build firstBuild, Build secondBuild) {
  Child server;
  const std::uint16_t port = StartServerRoom(server, {});
  ASSERT_NE(0, port) << server.transcript << server.errorText;
  Child first;
  StartGreetedClient(first, port, "3\n2\n1\n1\n2\n", firstBuild);
  Child second;
  StartGreetedClient(second, port, "1\n2\n3\n2\n0\n", secondBuild);
  EndInput(first);
  EndInput(second);
  const Ended firstEnd = WaitForExit(first);
  const Ended secondEnd = WaitForExit(second);
  EXPECT_EQ(ClientTranscript(port, FirstRounds), firstEnd.transcript);
  EXPECT_EQ(ClientTranscript(port, SecondRounds), secondEnd.transcript);
  EXPECT_EQ(Verdicts(firstEnd.transcript, true), Verdicts(secondEnd.transcript, false));
  EXPECT_EQ(0, firstEnd.exitCode);
  EXPECT_EQ(0, secondEnd.exitCode);
  EXPECT_EQ("", firstEnd.errorText + secondEnd.errorText);
  EXPECT_FALSE(first.bareLineFeed || second.bareLineFeed) << "Windows ends its lines with CR LF";

  const Ended log = StopServer(server);
  EXPECT_EQ(0, log.exitCode);
  EXPECT_EQ("", log.errorText);
  const std::string room = std::to_string(port);
  EXPECT_EQ(0U, log.transcript.find("listening on port " + room + "\n")) << log.transcript;
  EXPECT_TRUE(HasLine(log.transcript,
                      RelayedGameLine(1, port, "127.0.0.1", "127.0.0.1", 4, "1:2", "second left")))
      << log.transcript;
  EXPECT_TRUE(HasLine(log.transcript,
                      "server ended: games 1, against the computer 0, stopped 0, refused 0, "
                      "dropped 0"))
      << log.transcript;
}

TEST(ServerTest, TwoMarrowvexClientsPlayAWholeGameThroughTheServer) {
  PlayThroughServer(Build::Linux, Build::Linux);
}

// The Linux test executable runs this against marrowvex.exe under Wine (scripts/test-windows.sh).
TEST(ServerWindowsTest, WindowsAndLinuxMarrowvexPlayThroughTheServer) {
  if (BuildUnderTest() != Build::Windows) {
    GTEST_SKIP() << "needs the Windows build: set MARROWVEX_WINDOWS_EXE";
  }
  {
    SCOPED_TRACE("Windows greets first");
    PlayThroughServer(Build::Windows, Build::Linux);
  }
  {
    SCOPED_TRACE("Linux greets first");
    PlayThroughServer(Build::Linux, Build::Windows);
  }
}

// A round from the server's side: who picks first, and then waits for the other while the test
// makes sure that neither hears anything.
struct Relayed {
  bool firstPicksFirst;
  std::string firstPick;
  std::string secondPick;
  std::string logLine;  // with --verbose
};

TEST(ServerTest, EachPlayerHearsTheOthersPickOnlyOnceBothAreIn) {
  Child server;
  const std::uint16_t port = StartServerRoom(server, {"--verbose"});
  ASSERT_NE(0, port);
  RawPeer first = GreetedClient(port, "127.0.0.2");
  EXPECT_EQ("", ReadOnce(first, Quiet)) << "accepted with nobody to play";
  RawPeer second = GreetedClient(port, "127.0.0.3");
  ExpectAccepted(first);
  ExpectAccepted(second);

  const Relayed rounds[] = {
      {true, "C_LOVE", "C_DEATH",
       "game 1 round 1: first LOVE second DEATH second won, first 0 second 1"},
      {false, "C_LOVE", "C_ZOMBIES",
       "game 1 round 2: first LOVE second ZOMBIES first won, first 1 second 1"},
      {true, "C_DEATH", "C_ZOMBIES",
       "game 1 round 3: first DEATH second ZOMBIES second won, first 1 second 2"},
  };
  for (const Relayed& round : rounds) {
    SCOPED_TRACE(round.logLine);
    const RawPeer& early = round.firstPicksFirst ? first : second;
    const RawPeer& late = round.firstPicksFirst ? second : first;
    const std::string& earlyPick = round.firstPicksFirst ? round.firstPick : round.secondPick;
    const std::string& latePick = round.firstPicksFirst ? round.secondPick : round.firstPick;
    SendRaw(early, earlyPick);
    EXPECT_EQ("", ReadOnce(late, Quiet)) << "told the pick before picking";
    EXPECT_EQ("", ReadOnce(early, Quiet)) << "answered before the other picked";
    SendRaw(late, latePick);
    EXPECT_EQ(latePick, ReadExactly(early, latePick.size()));
    EXPECT_EQ(earlyPick, ReadExactly(late, earlyPick.size()));
  }
  SendRaw(first, "Bye!");
  const ReadToClose told = CloseAfterProgram(second);
  EXPECT_EQ("Bye!", told.bytes);
  EXPECT_TRUE(told.closed);
  const ReadToClose leaver = CloseAfterProgram(first);
  EXPECT_EQ("", leaver.bytes);
  EXPECT_TRUE(leaver.closed);

  const Ended log = StopServer(server);
  EXPECT_EQ(0, log.exitCode);
  for (const Relayed& round : rounds) {
    EXPECT_TRUE(HasLine(log.transcript, round.logLine)) << log.transcript;
  }
  EXPECT_TRUE(HasLine(log.transcript,
                      RelayedGameLine(1, port, "127.0.0.2", "127.0.0.3", 3, "1:2", "first left")))
      << log.transcript;
}

TEST(ServerTest, TwoRoomsNeverMix) {
  Child server;
  const std::vector<std::uint16_t> ports = StartServer(server, {}, 2);
  ASSERT_EQ(2U, ports.size());
  // Greeted in turns: each room's first client, then each room's second.
  RawPeer a = GreetedClient(ports[0], "127.0.0.11");
  RawPeer c = GreetedClient(ports[1], "127.0.0.13");
  EXPECT_EQ("", ReadOnce(a, Quiet)) << "paired across rooms";
  EXPECT_EQ("", ReadOnce(c, Millis(0)));
  RawPeer b = GreetedClient(ports[0], "127.0.0.12");
  RawPeer d = GreetedClient(ports[1], "127.0.0.14");
  for (const RawPeer* peer : {&a, &b, &c, &d}) {
    ExpectAccepted(*peer);
  }
  SendRaw(a, "C_LOVE");
  SendRaw(c, "C_DEATH");
  SendRaw(b, "C_ZOMBIES");
  SendRaw(d, "C_ZOMBIES");
  EXPECT_EQ("C_ZOMBIES", ReadExactly(a, 9));
  EXPECT_EQ("C_LOVE", ReadExactly(b, 6));
  EXPECT_EQ("C_ZOMBIES", ReadExactly(c, 9));
  EXPECT_EQ("C_DEATH", ReadExactly(d, 7));
  SendRaw(a, "Bye!");
  SendRaw(d, "Bye!");
  EXPECT_EQ("Bye!", CloseAfterProgram(b).bytes);
  EXPECT_EQ("Bye!", CloseAfterProgram(c).bytes);
  CloseAfterProgram(a);
  CloseAfterProgram(d);

  const Ended log = StopServer(server);
  EXPECT_TRUE(HasLine(log.transcript, RelayedGameLine(1, ports[0], "127.0.0.11", "127.0.0.12", 1,
                                                      "1:0", "first left")))
      << log.transcript;
  EXPECT_TRUE(HasLine(log.transcript, RelayedGameLine(2, ports[1], "127.0.0.13", "127.0.0.14", 1,
                                                      "0:1", "second left")))
      << log.transcript;
}

TEST(ServerTest, AClientThatLeftWhileWaitingIsNeverPaired) {
  Child server;
  const std::uint16_t port = StartServerRoom(server, {});
  ASSERT_NE(0, port);
  GreetedClient(port, "127.0.0.1");  // the temporary closes at once, while it waits
  RawPeer next = GreetedClient(port, "127.0.0.2");
  EXPECT_EQ("", ReadOnce(next, Quiet)) << "paired with a client that had left";
  RawPeer partner = GreetedClient(port, "127.0.0.3");
  ExpectAccepted(next);
  ExpectAccepted(partner);
  SendRaw(next, "Bye!");
  EXPECT_EQ("Bye!", CloseAfterProgram(partner).bytes);
  CloseAfterProgram(next);
  const Ended log = StopServer(server);
  EXPECT_TRUE(HasLine(log.transcript, "dropped 127.0.0.1: left room " + std::to_string(port) +
                                          " before a partner came"))
      << log.transcript;
  EXPECT_TRUE(HasLineStartingWith(
      log.transcript, RelayedGameStart(1, port, "127.0.0.2", "127.0.0.3") + "rounds 0 "))
      << log.transcript;
}

// The points the transcript shows last ("Your points: X\nEnemy's points: Y\n"): X and Y.
std::pair<std::string, std::string> LastScore(const std::string& transcript) {
  const std::string own = "Your points: ";
  const std::string enemy = "\nEnemy's points: ";
  const std::size_t at = transcript.rfind(own);
  const std::size_t mid = transcript.find(enemy, at);
  if (at == std::string::npos || mid == std::string::npos) {
    return {};
  }
  const std::size_t end = transcript.find('\n', mid + enemy.size());
  return {transcript.substr(at + own.size(), mid - at - own.size()),
          transcript.substr(mid + enemy.size(), end - mid - enemy.size())};
}

TEST(ServerTest, ALoneClientIsRefusedOrPlaysTheComputerWhicheverWaitIsShorter) {
  struct Row {
    Arguments options;
    bool computer;
  };
  const Row rows[] = {
      {{"--partner-wait", "1"}, false},
      {{"--bot-after", "1"}, true},
      {{"--partner-wait", "1", "--bot-after", "5"}, false},
      {{"--bot-after", "1", "--partner-wait", "5"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.options));
    Child server;
    const std::uint16_t port = StartServerRoom(server, row.options);
    ASSERT_NE(0, port);
    const std::string room = std::to_string(port);
    const auto start = Clock::now();  // the server's wait cannot begin before this
    Child client;
    StartClientOf(client, port, "1\n2\n3\n0\n");
    EndInput(client);
    const bool answered = WaitForOutput(client, row.computer ? ChoiceMenu : RefusedText);
    const auto waited = Clock::now() - start;
    EXPECT_TRUE(answered) << client.transcript;
    EXPECT_GE(waited, Millis(950)) << "answered before the client had waited its second";
    const Ended ended = WaitForExit(client);
    EXPECT_EQ(0, ended.exitCode);
    const Ended log = StopServer(server);
    if (row.computer) {
      EXPECT_EQ(0U, ended.transcript.find(ClientTranscript(port, "You chose LOVE!\n")));
      EXPECT_EQ(3U, CountOf(ended.transcript, "Waiting for enemy to choose...\n"))
          << ended.transcript;
      const auto [peer, bot] = LastScore(ended.transcript);
      EXPECT_TRUE(EndsWith(ended.transcript, ChoiceMenu + "Bye!\n")) << ended.transcript;
      EXPECT_TRUE(HasLine(log.transcript, "game 1 room " + room +
                                              ": 127.0.0.1 vs the computer rounds 3 bot " + bot +
                                              " peer " + peer + " ended: peer left"))
          << log.transcript;
    } else {
      EXPECT_EQ(Banner + ClientQuestions + TryingToConnect("127.0.0.1", port) + ClientWaits +
                    ClientWaitsForDecision + RefusedText,
                ended.transcript);
      EXPECT_TRUE(HasLine(log.transcript, "refused 127.0.0.1: no partner in room " + room +
                                              " within 1 s, ended: told so"))
          << log.transcript;
    }
  }
}

// One way the second player's side of a game ends while the first, a marrowvex, has picked and
// waits for the other's pick.
struct Ending {
  const char* name;
  Arguments options;
  bool secondIsMarrowvex;  // else a raw client
  void (*end)(Child& server, Child& second, RawPeer& raw);
  const char* rawGets;  // what the raw client receives before the close; nullptr: not checked
  std::string words;    // how the log says the game ended
  Millis notBefore{0};  // how long after the second greeted the end may come at the soonest
};

void ChoosesExit(Child& /*server*/, Child& second, RawPeer& /*raw*/) { Type(second, "0\n"); }
void Closes(Child& /*server*/, Child& /*second*/, RawPeer& raw) { raw = RawPeer(); }
void Resets(Child& /*server*/, Child& /*second*/, RawPeer& raw) { ResetClose(raw); }
void SendsJunk(Child& /*server*/, Child& /*second*/, RawPeer& raw) { SendRaw(raw, "C_SPOONS"); }
void StaysSilent(Child& /*server*/, Child& /*second*/, RawPeer& /*raw*/) {}
void StopsTheServer(Child& server, Child& /*second*/, RawPeer& /*raw*/) {
  ::kill(server.pid, SIGTERM);
}

TEST(ServerTest, EveryWayOneSideEndsTellsTheOtherThatItsEnemyLeft) {
  const Ending endings[] = {
      {"Bye! (menu 0)", {}, true, ChoosesExit, nullptr, "second left"},
      {"close", {}, false, Closes, nullptr, "second closed the connection"},
      {"reset", {}, false, Resets, nullptr, "second closed the connection"},
      {"junk", {}, false, SendsJunk, nullptr, "second sent an invalid message"},
      {"idle", {"--idle", "2"}, false, StaysSilent, "Bye!", "second was idle", Millis(1950)},
      {"SIGTERM of the server", {}, false, StopsTheServer, "Bye!", "server stopped"},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    Child server;
    const std::vector<std::uint16_t> ports = StartServer(server, ending.options, 2);
    ASSERT_EQ(2U, ports.size());
    const std::uint16_t port = ports[0];
    Child first;
    StartGreetedClient(first, port, "1\n");
    Child second;
    RawPeer raw;
    const auto greeted = Clock::now();
    if (ending.secondIsMarrowvex) {
      StartGreetedClient(second, port, "");
      ASSERT_TRUE(WaitForOutput(second, ChoiceMenu));
      ASSERT_TRUE(WaitUntilReadingInput(second));
    } else {
      raw = GreetedClient(port, "127.0.0.1");
      ExpectAccepted(raw);
    }
    ASSERT_TRUE(WaitForOutput(first, "Waiting for enemy to choose...\n")) << first.transcript;
    ASSERT_TRUE(WaitUntilReceiving(first));
    // Alone in the other room until the server stops.
    RawPeer lone = GreetedClient(ports[1], "127.0.0.5");
    ending.end(server, second, raw);

    const Ended firstEnd = WaitForExit(first);
    EXPECT_EQ(ClientTranscript(port, "You chose LOVE!\n" + LeftWhileWaiting), firstEnd.transcript);
    EXPECT_EQ(0, firstEnd.exitCode);
    if (ending.secondIsMarrowvex) {
      const Ended secondEnd = WaitForExit(second);
      EXPECT_EQ(ClientTranscript(port, "Bye!\n"), secondEnd.transcript);
      EXPECT_EQ(0, secondEnd.exitCode);
    }
    if (raw.fd >= 0) {
      const ReadToClose told = CloseAfterProgram(raw);
      EXPECT_TRUE(told.closed);
      if (ending.rawGets != nullptr) {
        EXPECT_EQ(ending.rawGets, told.bytes);
      }
    }
    EXPECT_GE(Clock::now() - greeted, ending.notBefore) << "ended before its time was up";
    const bool stopped = ending.words == "server stopped";
    if (!stopped) {
      ::kill(server.pid, SIGTERM);
    }
    ExpectRefused(lone);  // a stop refuses whoever still waits for a partner
    const Ended log = WaitForExit(server);
    EXPECT_EQ(0, log.exitCode);
    EXPECT_EQ("", log.errorText);
    EXPECT_TRUE(HasLine(log.transcript,
                        RelayedGameLine(1, port, "127.0.0.1", "127.0.0.1", 0, "0:0", ending.words)))
        << log.transcript;
    EXPECT_TRUE(HasLineStartingWith(log.transcript,
                                    "server ended: games 1, against the computer 0, stopped " +
                                        std::string(stopped ? "1" : "0") + ", "))
        << log.transcript;
  }
}

// Greets two clients from `from` in turn and expects them paired.
void ExpectPaired(RawPeer (&pair)[2], std::uint16_t port, const char* from) {
  pair[0] = GreetedClient(port, from);
  pair[1] = GreetedClient(port, from);
  ExpectAccepted(pair[0]);
  ExpectAccepted(pair[1]);
}

TEST(ServerTest, LimitsCountEveryPlayerAndFreeUpWhenPlayersLeave) {
  struct Limit {
    const char* name;
    Arguments options;
    const char* from;
    const char* elsewhere;  // an address whose pair the limit leaves alone; nullptr: none
    std::string refusal;    // the log's line on the third client from `from`
  };
  const Limit limits[] = {
      {"each player of a pair counts",
       {"--max-per-address", "2"},
       "127.0.0.2",
       "127.0.0.3",
       "refused 127.0.0.2: players from that address at the limit of 2, ended: told so"},
      {"the waiting player holds the game its partner joins",
       {"--max-games", "1"},
       "127.0.0.1",
       nullptr,
       "refused 127.0.0.1: games in progress at the limit of 1, ended: told so"},
  };
  for (const Limit& limit : limits) {
    SCOPED_TRACE(limit.name);
    Child server;
    const std::uint16_t port = StartServerRoom(server, limit.options);
    ASSERT_NE(0, port);
    {
      RawPeer pair[2];
      ExpectPaired(pair, port, limit.from);
      RawPeer third = GreetedClient(port, limit.from);
      ExpectRefused(third);
      RawPeer other[2];
      if (limit.elsewhere != nullptr) {
        ExpectPaired(other, port, limit.elsewhere);
      }
      SendRaw(pair[0], "Bye!");
      EXPECT_EQ("Bye!", CloseAfterProgram(pair[1]).bytes);
      EXPECT_TRUE(CloseAfterProgram(pair[0]).closed);
      // Both players of the game that ended are gone: the limit lets a new pair in.
      RawPeer again[2];
      ExpectPaired(again, port, limit.from);
    }
    const Ended log = StopServer(server);
    EXPECT_EQ(0, log.exitCode);
    EXPECT_TRUE(HasLine(log.transcript, limit.refusal)) << log.transcript;
    EXPECT_EQ(1U, CountOf(log.transcript, "\nrefused ")) << log.transcript;
  }
}

}  // namespace
