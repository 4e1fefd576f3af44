// The built program as real processes: whole games between two instances through pipes and
// pseudo-terminals, entry and set-up errors, hosting again on the same port, the connect
// time-out.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/texts.h"

namespace {

std::string HostTranscript(const std::string& rounds) {
  return Banner + HostPortQuestion + HostSawClient + HostDecision + ChoiceMenu + rounds;
}

// Host: Death, Love, Zombies, Love, then leaves. Client: Love, Love, Death, Death, Zombies.
const std::string HostRounds =
    Round("DEATH", "Your DEATH makes your enemy's LOVE obsolete!", "Victory", 1, 0) +
    Round("LOVE", "LOVE + LOVE = TRUE LOVE! Everybody wins!", "Draw", 1, 0) +
    Round("ZOMBIES", "Your ZOMBIES are unaffected by DEATH!", "Victory", 2, 0) +
    Round("LOVE", "Your enemy overcomes your LOVE with the power of DEATH!", "Defeat", 2, 1) +
    "Bye!\n";
const std::string ClientRounds =
    Round("LOVE", "Your enemy overcomes your LOVE with the power of DEATH!", "Defeat", 0, 1) +
    Round("LOVE", "LOVE + LOVE = TRUE LOVE! Everybody wins!", "Draw", 0, 1) +
    Round("DEATH", "You chose DEATH? ZOMBIES don't know DEATH!", "Defeat", 0, 2) +
    Round("DEATH", "Your DEATH makes your enemy's LOVE obsolete!", "Victory", 1, 2) +
    "You chose ZOMBIES!\nWaiting for enemy to choose...\nYour enemy left!\nBye!\n";

// Plays the game above between a host and a client of the given builds. The host's script has
// CR LF line ends, as written on Windows, the client's LF.
void PlayWholeGame(Build hostBuild, Build clientBuild) {
  const std::uint16_t port = FreePort();
  const std::string portLine = std::to_string(port) + "\r\n";
  Child host;
  StartProgram(host, false, hostBuild);
  Type(host, "1\r\n" + portLine + "1\r\n2\r\n1\r\n3\r\n1\r\n0\r\n");
  EndInput(host);
  ASSERT_TRUE(WaitForListening(port));
  Child client;
  StartProgram(client, false, clientBuild);
  Type(client, "2\n127.0.0.1\n" + std::to_string(port) + "\n");
  ASSERT_TRUE(WaitForOutput(client, ChoiceMenu));
  EXPECT_TRUE(IsListening(port)) << "the host keeps its port during the game";
  Type(client, "1\n1\n2\n2\n3\n");
  EndInput(client);

  const Ended hostEnd = WaitForExit(host);
  const Ended clientEnd = WaitForExit(client);
  EXPECT_EQ(HostTranscript(HostRounds), hostEnd.transcript);
  EXPECT_EQ(ClientTranscript(port, ClientRounds), clientEnd.transcript);
  EXPECT_EQ(0, hostEnd.exitCode);
  EXPECT_EQ(0, clientEnd.exitCode);
  EXPECT_EQ("", hostEnd.errorText);
  EXPECT_EQ("", clientEnd.errorText);
  EXPECT_FALSE(host.bareLineFeed || client.bareLineFeed) << "Windows ends its lines with CR LF";
  EXPECT_FALSE(IsListening(port)) << "the host closes its port when it ends";
}

TEST(ProgramTest, TwoInstancesPlayAWholeGameThroughPipes) {
  PlayWholeGame(BuildUnderTest(), BuildUnderTest());
}

TEST(ProgramTest, WindowsAndLinuxBuildsPlayEachOther) {
  if (BuildUnderTest() != Build::Windows) {
    GTEST_SKIP() << "needs the Windows build: set MARROWVEX_WINDOWS_EXE";
  }
  {
    SCOPED_TRACE("Windows host, Linux client");
    PlayWholeGame(Build::Windows, Build::Linux);
  }
  {
    SCOPED_TRACE("Linux host, Windows client");
    PlayWholeGame(Build::Linux, Build::Windows);
  }
}

// At a terminal each answer is typed only once its prompt is up and the program waits in a read.
void Answer(Child& child, const std::string& prompt, const std::string& typed) {
  ASSERT_TRUE(WaitForOutput(child, prompt)) << child.transcript;
  ASSERT_TRUE(WaitUntilReadingInput(child));
  Type(child, typed);
}

TEST(ProgramTest, TwoInstancesPlayAtTerminalsAndTypedAheadLinesAreDropped) {
  if (BuildUnderTest() == Build::Windows) {
    GTEST_SKIP() << "at a pseudo-terminal Wine draws a console of its own";
  }
  const std::uint16_t port = FreePort();
  const std::string portLine = std::to_string(port) + "\n";
  Child host;
  StartProgram(host, true);
  // A port typed together with the role must not answer the port question.
  Answer(host, "Choice: ", "1\n9\n");
  Answer(host, "TCP Port: ", portLine);
  ASSERT_TRUE(WaitForListening(port));

  Child client;
  StartProgram(client, true);
  Answer(client, "Choice: ", "2\n");
  Answer(client, "IP: ", "127.0.0.1\n");
  Answer(client, "Port: ", portLine);
  Answer(host, "0/1: ", "1\n");

  // Round 1: the host picks first and, while it waits, types ahead a line that must be dropped.
  Answer(host, "Your choice: ", "2\n");
  ASSERT_TRUE(WaitForOutput(host, "Waiting for enemy to choose...\n"));
  Type(host, "3\n");
  Answer(client, "Your choice: ", "1\n");
  // Round 2: the host's next menu ignores the typed-ahead 3 and waits for a new entry.
  ASSERT_TRUE(WaitForOutput(host, "Enemy's points: 0\n" + ChoiceMenu));
  ASSERT_TRUE(WaitUntilReadingInput(host));
  Type(host, "0\n");
  Answer(client, "Enemy's points: 1\n" + ChoiceMenu, "1\n");

  const Ended hostEnd = WaitForExit(host);
  const Ended clientEnd = WaitForExit(client);
  EXPECT_EQ(HostTranscript(
                Round("DEATH", "Your DEATH makes your enemy's LOVE obsolete!", "Victory", 1, 0) +
                "Bye!\n"),
            hostEnd.transcript);
  EXPECT_EQ(ClientTranscript(
                port, Round("LOVE", "Your enemy overcomes your LOVE with the power of DEATH!",
                            "Defeat", 0, 1) +
                          "You chose LOVE!\nWaiting for enemy to choose...\nYour enemy left!\n"
                          "Bye!\n"),
            clientEnd.transcript);
  EXPECT_EQ(0, hostEnd.exitCode);
  EXPECT_EQ(0, clientEnd.exitCode);
  EXPECT_EQ("", hostEnd.errorText);
  EXPECT_EQ("", clientEnd.errorText);
}

TEST(ProgramTest, EntryAndSetUpErrorsEndWithOneMessage) {
  std::uint16_t busyPort = 0;
  const RawPeer busy = ListenLoopback(busyPort);
  const std::string busyText = std::to_string(busyPort);
  const std::uint16_t freePort = FreePort();
  const std::string hostAsked = Banner + HostPortQuestion;
  const std::string clientAsked = Banner + ClientQuestions;
  const std::string ipAsked = Banner + "What server would you like to connect to?\nIP: ";
  struct Row {
    std::string typed;
    std::string transcript;
  };
  const Row rows[] = {
      {"0\n", Banner + "U mad bro? Invalid choice!\n"},
      {"3\n", Banner + "U mad bro? Invalid choice!\n"},
      {"-1\n", Banner + "U mad bro? Invalid choice!\n"},
      {"server\n", Banner + "U mad bro? Invalid choice!\n"},
      {"", Banner + "U mad bro? Invalid choice!\n"},
      {"1\n65536\n", hostAsked + "U mad bro? Invalid input!\n"},
      {"1\nport\n", hostAsked + "U mad bro? Invalid input!\n"},
      {"1\n-1\n", hostAsked + "U mad bro? Invalid input!\n"},
      {"1\n", hostAsked + "U mad bro? Invalid input!\n"},
      {"1 " + busyText + "\n", hostAsked + "U mad bro? Invalid input!\n"},
      {"1\n" + busyText + "\n", hostAsked + "Can not listen at port " + busyText + "!\n"},
      {"2\n127.0.0.1\n65536\n", clientAsked + "U mad bro? Invalid input!\n"},
      {"2\n127.0.0.1\nport\n", clientAsked + "U mad bro? Invalid input!\n"},
      {"2\n127.0.0.1\n-5\n", clientAsked + "U mad bro? Invalid input!\n"},
      {"2\n256.1.1.1\n5000\n", ipAsked + "Invalid IP!\n"},
      {"2\n1.2.3.4.5\n5000\n", ipAsked + "Invalid IP!\n"},
      {"2\nnot an ip\n5000\n", ipAsked + "Invalid IP!\n"},
      {"2\n\n5000\n", ipAsked + "Invalid IP!\n"},
      {"2\n \t \n5000\n", ipAsked + "Invalid IP!\n"},
      {"2\r\n\r\n5000\r\n", ipAsked + "Invalid IP!\n"},
      {"1\r\n65536\r\n", hostAsked + "U mad bro? Invalid input!\n"},
      {"2\n", ipAsked + "Invalid IP!\n"},
      {"2\n127.0.0.1\n" + std::to_string(freePort) + "\n",
       clientAsked + TryingToConnect("127.0.0.1", freePort) + "Could not connect!\n"},
      {"2\nlocalhost\n" + std::to_string(freePort) + "\n",
       clientAsked + TryingToConnect("localhost", freePort) + "Could not connect!\n"},
      {"2\r\nlocalhost\r\n" + std::to_string(freePort) + "\r\n",
       clientAsked + TryingToConnect("localhost", freePort) + "Could not connect!\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.typed));
    const Ended ended = RunWithInput(row.typed);
    EXPECT_EQ(row.transcript, ended.transcript);
    EXPECT_EQ(0, ended.exitCode);
    EXPECT_EQ("", ended.errorText);
  }
}

// Plays one short game on `port` in which the host leaves first; returns the host's transcript.
std::string PlayShortGame(std::uint16_t port) {
  const std::string portLine = std::to_string(port) + "\n";
  Child host;
  StartProgram(host, false);
  Type(host, "1\n" + portLine + "1\n2\n0\n");
  EndInput(host);
  if (!WaitForListening(port)) {
    return WaitForExit(host).transcript;
  }
  Child client;
  StartProgram(client, false);
  Type(client, "2\n127.0.0.1\n" + portLine + "1\n1\n");
  EndInput(client);
  const Ended hostEnd = WaitForExit(host);
  EXPECT_EQ(0, WaitForExit(client).exitCode);
  return hostEnd.transcript;
}

TEST(ProgramTest, HostsAgainOnTheSamePortRightAfterAGame) {
  const std::uint16_t port = FreePort();
  const std::string game = HostTranscript(
      Round("DEATH", "Your DEATH makes your enemy's LOVE obsolete!", "Victory", 1, 0) + "Bye!\n");
  EXPECT_EQ(game, PlayShortGame(port));
  EXPECT_EQ(game, PlayShortGame(port));
}

// Neither a second instance of the build under test nor the other build may take a port that a
// host listens on (Windows would let them with SO_REUSEADDR set on either socket).
TEST(ProgramTest, NoSecondProgramListensOnAHostsPort) {
  const std::uint16_t port = FreePort();
  const std::string portText = std::to_string(port);
  Child host;
  StartProgram(host, false);
  Type(host, "1\n" + portText + "\n");
  ASSERT_TRUE(WaitForListening(port));
  std::vector<Build> others = {BuildUnderTest()};
  if (BuildUnderTest() == Build::Windows) {
    others.push_back(Build::Linux);
  }
  for (const Build other : others) {
    SCOPED_TRACE(other == Build::Windows ? "Windows" : "Linux");
    const Ended second = RunWithInput("1\n" + portText + "\n", Millis(20000), other);
    EXPECT_EQ(Banner + HostPortQuestion + "Can not listen at port " + portText + "!\n",
              second.transcript);
  }
  EXPECT_TRUE(IsListening(port)) << "the host still listens";
}

// A listener whose backlog is full and that never accepts makes a loopback connect hang.
TEST(ProgramTest, GivesUpConnectingAfterTheTimeOut) {
  std::uint16_t port = 0;
  const RawPeer listener = ListenLoopback(port, 0);
  const RawPeer filler = ConnectWhenListening(port);
  ASSERT_GE(filler.fd, 0);
  const auto start = std::chrono::steady_clock::now();
  const Ended ended = RunWithInput("2\n127.0.0.1\n" + std::to_string(port) + "\n");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Banner + ClientQuestions + TryingToConnect("127.0.0.1", port) + "Could not connect!\n",
            ended.transcript);
  EXPECT_EQ(0, ended.exitCode);
  RecordProperty(
      "connect_gave_up_after_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
}

// Nothing listens: the refusal comes back at once and must not be mistaken for the 10 s time-out
// (Windows reports it apart from a connect that finished).
TEST(ProgramTest, ReportsARefusedConnectWithoutWaitingOutTheTimeOut) {
  const std::uint16_t port = FreePort();
  const auto start = std::chrono::steady_clock::now();
  const Ended ended = RunWithInput("2\n127.0.0.1\n" + std::to_string(port) + "\n");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Banner + ClientQuestions + TryingToConnect("127.0.0.1", port) + "Could not connect!\n",
            ended.transcript);
  EXPECT_LT(waited, std::chrono::seconds(10)) << "the refusal waited out the connect time-out";
}

}  // namespace
