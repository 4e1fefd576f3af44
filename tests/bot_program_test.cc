// marrowvex-bot as a real process: whole games against the built marrowvex in both roles, one
// client after another on one port, hostile clients, the command line.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bot.h"
#include "tests/support/log_lines.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/texts.h"

namespace {

std::string PickWord(const std::string& name) {
  return name;  // the bot's lines and marrowvex's "You chose" both use the upper-case name
}

// How a round looks to marrowvex, keyed by its own pick and then the bot's; written out here.
const std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> Clash = {
    {"LOVE",
     {{"LOVE", {"LOVE + LOVE = TRUE LOVE! Everybody wins!", "Draw"}},
      {"DEATH", {"Your enemy overcomes your LOVE with the power of DEATH!", "Defeat"}},
      {"ZOMBIES", {"You charm your enemy's ZOMBIES with your LOVE!", "Victory"}}}},
    {"DEATH",
     {{"LOVE", {"Your DEATH makes your enemy's LOVE obsolete!", "Victory"}},
      {"DEATH", {"DEATH, DEATH, DEATH! Everybody's dead!", "Draw"}},
      {"ZOMBIES", {"You chose DEATH? ZOMBIES don't know DEATH!", "Defeat"}}}},
    {"ZOMBIES",
     {{"LOVE", {"Your ZOMBIES are defeated by the power of LOVE!", "Defeat"}},
      {"DEATH", {"Your ZOMBIES are unaffected by DEATH!", "Victory"}},
      {"ZOMBIES", {"ZOMBIES + ZOMBIES = Apocalypse!", "Draw"}}}},
};

// FromBotLines fills this from one game and Summary prints it. Draws raise count but neither
// side's points, so count can exceed the sum of the two.
struct Expected {
  std::string rounds;  // marrowvex's transcript of the rounds the bot reported
  int marrowvexPoints = 0;
  int botPoints = 0;
  int count = 0;
};

// Rebuilds what marrowvex must have shown from the bot's own round lines ("game 1 round 2: bot
// DEATH peer LOVE ..."), so that a pick the bot announced differently from what it sent fails.
Expected FromBotLines(const std::string& botTranscript) {
  Expected expected;
  std::istringstream lines(botTranscript);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string game, number, round, roundNumber, botWord, botPick, peerWord, peerPick;
    words >> game >> number >> round >> roundNumber >> botWord >> botPick >> peerWord >> peerPick;
    if (round != "round") {
      continue;
    }
    // The peer here is marrowvex, so its pick is the outer key and the verdict is from its side.
    // "bot DEATH peer LOVE" looks up LOVE, then DEATH, and finds "Defeat": a point for the bot. A
    // pick that is not in the table makes at() throw, which fails the test.
    const auto& [clash, verdict] = Clash.at(peerPick).at(botPick);
    expected.marrowvexPoints += verdict == "Victory" ? 1 : 0;
    expected.botPoints += verdict == "Defeat" ? 1 : 0;
    ++expected.count;
    // Both totals are raised before this call because marrowvex shows the score with the round
    // just played included. They run from the first line of the transcript, so a caller must pass
    // one game at a time.
    expected.rounds +=
        Round(PickWord(peerPick), clash, verdict, expected.marrowvexPoints, expected.botPoints);
  }
  return expected;
}

// Gives the whole line with its newline, so that comparing it with LineStartingWith's result also
// catches anything added at the end. The bot's points come before the peer's.
std::string Summary(int game, const Expected& expected, const std::string& end) {
  return "game " + std::to_string(game) + ": 127.0.0.1 rounds " + std::to_string(expected.count) +
         " bot " + std::to_string(expected.botPoints) + " peer " +
         std::to_string(expected.marrowvexPoints) + " ended: " + end + "\n";
}

// Runs marrowvex as a client of 127.0.0.1:`port` with `picks` typed ahead; returns its end.
Ended MarrowvexClient(std::uint16_t port, const std::string& picks) {
  // Returns once the client has exited, so the bot must be listening before the call, and two
  // calls in a row give the bot one client after the other.
  Child client;
  StartClientOf(client, port, picks);
  EndInput(client);
  return WaitForExit(client);
}

TEST(BotProgramTest, MarrowvexPlaysAWholeGameAgainstTheBotHost) {
  Child bot;
  // "--games 1" makes the bot exit after this game, which is what lets WaitForExit return.
  // "--verbose" supplies the round lines that FromBotLines reads.
  const std::uint16_t port = StartBotHost(bot, {"--games", "1", "--verbose", "--seed", "3"});
  ASSERT_NE(0, port) << bot.transcript << bot.errorText;
  const Ended client = MarrowvexClient(port, "1\n2\n3\n1\n2\n0\n");
  const Ended host = WaitForExit(bot);
  ASSERT_EQ(0, host.exitCode) << host.errorText;
  const Expected expected = FromBotLines(host.transcript);
  // Five picks come before the 0 that leaves. The count is checked by itself so that missing round
  // lines show up as such and not just as a transcript that differs.
  EXPECT_EQ(5, expected.count);
  EXPECT_EQ(ClientTranscript(port, expected.rounds + "Bye!\n"), client.transcript);
  EXPECT_EQ(0, client.exitCode);
  EXPECT_EQ(Summary(1, expected, "peer left"), LineStartingWith(host.transcript, "game 1:"));
  EXPECT_EQ(std::string::npos, host.transcript.find(" coach: ")) << "only with --coach";
  EXPECT_EQ("", host.errorText);
}

TEST(BotProgramTest, TheBotJoinsAMarrowvexHostAndPlaysUntilTheHostLeaves) {
  Child host;
  // The first 1 answers the host's question about the client that connected; the picks are 2, 1,
  // 3, 3 and 0 leaves, hence four rounds below.
  const std::uint16_t port = StartHostOnFreePort(host, "1\n2\n1\n3\n3\n0\n");
  EndInput(host);
  // The bot must not start earlier: when nobody listens on the port, join ends with status 1 and
  // "could not connect".
  ASSERT_TRUE(WaitForListening(port));
  Child bot;
  StartBot(bot, {"join", "127.0.0.1", std::to_string(port), "--verbose", "--seed", "9"});
  const Ended botEnd = WaitForExit(bot);
  const Ended hostEnd = WaitForExit(host);
  EXPECT_EQ(0, botEnd.exitCode) << botEnd.errorText;
  EXPECT_EQ("", botEnd.errorText);
  const Expected expected = FromBotLines(botEnd.transcript);
  EXPECT_EQ(4, expected.count);
  EXPECT_EQ(Banner + HostPortQuestion + HostSawClient + HostDecision + ChoiceMenu +
                expected.rounds + "Bye!\n",
            hostEnd.transcript);
  EXPECT_EQ(Summary(1, expected, "peer left"), LineStartingWith(botEnd.transcript, "game 1:"));
}

// The bot's output after a game: its summary line, then the coach's line on the same game, in
// which the rounds the bot won are those of the summary when the habit held in every round.
void ExpectCoachAfterSummary(const std::string& transcript, int rounds) {
  const std::string summary = LineStartingWith(transcript, "game 1:");
  std::istringstream words(summary);
  std::string skip;
  int botPoints = -1;
  words >> skip >> skip >> skip >> skip >> skip >> skip >> botPoints;
  const std::string count = std::to_string(rounds);
  // The summary ends with its newline and is joined directly to the coach's text, so the coach's
  // line must be the very next one. The bot's points can stand for the rounds won against the
  // habit because Zombies was picked in each round.
  EXPECT_NE(std::string::npos,
            transcript.find(summary + "game 1 coach: You picked Zombies in 100 % of the rounds (" +
                            count + " of " + count + "); the bot won " + std::to_string(botPoints) +
                            " of those rounds.\n"))
      << transcript;
}

TEST(BotProgramTest, WithCoachTheBotSaysWhatItReadInThePlayerInBothRoles) {
  constexpr int Rounds = 15;
  std::string zombies;
  for (int round = 0; round < Rounds; ++round) {
    zombies += "3\n";
  }
  Child bot;
  const std::uint16_t port = StartBotHost(bot, {"--games", "1", "--coach", "--seed", "3"});
  ASSERT_NE(0, port) << bot.transcript << bot.errorText;
  EXPECT_EQ(0, MarrowvexClient(port, zombies + "0\n").exitCode);
  const Ended hosted = WaitForExit(bot);
  EXPECT_EQ(0, hosted.exitCode);
  ExpectCoachAfterSummary(hosted.transcript, Rounds);

  Child host;
  // The leading 1 accepts the client, as in the join test above, and does not count among the 15
  // picks.
  const std::uint16_t hostPort = StartHostOnFreePort(host, "1\n" + zombies + "0\n");
  EndInput(host);
  ASSERT_TRUE(WaitForListening(hostPort));
  Child joiner;
  StartBot(joiner, {"join", "127.0.0.1", std::to_string(hostPort), "--coach", "--seed", "9"});
  const Ended joined = WaitForExit(joiner);
  EXPECT_EQ(0, joined.exitCode);
  EXPECT_EQ("", joined.errorText);
  ExpectCoachAfterSummary(joined.transcript, Rounds);
  WaitForExit(host);
}

TEST(BotProgramTest, LeavesAfterTheRoundLimitInBothRoles) {
  Child host;
  // With a limit of two rounds the bot leaves on its own. The client has four picks typed ahead:
  // two are played, the third is shown as chosen but gets no round, and the fourth is not reached.
  const std::uint16_t port = StartBotHost(host, {"--games", "1", "--rounds", "2", "--verbose"});
  ASSERT_NE(0, port);
  // marrowvex keeps picking; the bot answers its third pick with "Bye!".
  const Ended client = MarrowvexClient(port, "1\n1\n1\n1\n");
  const Ended hostEnd = WaitForExit(host);
  const Expected expected = FromBotLines(hostEnd.transcript);
  EXPECT_EQ(
      ClientTranscript(port, expected.rounds + "You chose LOVE!\nWaiting for enemy to choose...\n"
                                               "Your enemy left!\nBye!\n"),
      client.transcript);
  EXPECT_EQ(Summary(1, expected, "bot left"), LineStartingWith(hostEnd.transcript, "game 1:"));

  // The joining bot, against a bot host: both sides keep to the protocol with nobody typing.
  Child botHost;
  // This host has no round limit, so the joiner's 50 ends the game. The same game is therefore
  // "bot left" in the joiner's output and "peer left" in the host's.
  const std::uint16_t second = StartBotHost(botHost, {"--games", "1"});
  ASSERT_NE(0, second);
  Child joiner;
  StartBot(joiner, {"join", "127.0.0.1", std::to_string(second), "--rounds", "50"});
  const Ended joined = WaitForExit(joiner);
  EXPECT_EQ(0, joined.exitCode);
  // The space after 50 keeps a longer number such as 500 from matching.
  EXPECT_NE("", LineStartingWith(joined.transcript, "game 1: 127.0.0.1 rounds 50 "));
  EXPECT_NE(std::string::npos, joined.transcript.find("ended: bot left\n"));
  const Ended hosted = WaitForExit(botHost);
  EXPECT_NE("", LineStartingWith(hosted.transcript, "game 1: 127.0.0.1 rounds 50 "));
  EXPECT_NE(std::string::npos, hosted.transcript.find("ended: peer left\n"));
}

TEST(BotProgramTest, TheHostServesOneClientAfterAnotherOnOnePort) {
  Child bot;
  const std::uint16_t port = StartBotHost(bot, {"--games", "2", "--verbose"});
  ASSERT_NE(0, port);
  const Ended first = MarrowvexClient(port, "1\n2\n0\n");
  const Ended second = MarrowvexClient(port, "3\n0\n");
  const Ended host = WaitForExit(bot);
  EXPECT_EQ(0, host.exitCode);
  // Cuts the output at the first round line of game 2. The space matters, since the summary "game
  // 2:" comes after those rounds. Each half goes to FromBotLines separately because its points
  // would otherwise run on from the first game into the second.
  const std::string firstGame = host.transcript.substr(0, host.transcript.find("game 2 "));
  const Expected one = FromBotLines(firstGame);
  const Expected two = FromBotLines(host.transcript.substr(firstGame.size()));
  EXPECT_EQ(ClientTranscript(port, one.rounds + "Bye!\n"), first.transcript);
  EXPECT_EQ(ClientTranscript(port, two.rounds + "Bye!\n"), second.transcript);
  EXPECT_EQ(Summary(1, one, "peer left"), LineStartingWith(host.transcript, "game 1:"));
  EXPECT_EQ(Summary(2, two, "peer left"), LineStartingWith(host.transcript, "game 2:"));
}

// A scripted client: what it does after connecting, and how its game must end.
struct Hostile {
  const char* name;
  std::string (*act)(RawPeer& peer);  // returns what the bot sent it
  std::string wantSent;
  std::string wantLine;  // the start of the bot's line about it
};

TEST(BotProgramTest, HostileClientsEndOnlyTheirOwnGame) {
  // The order of the rows matters: wantLine holds game numbers, and a client dropped before a
  // valid greeting uses none. Adding or moving a row that starts a game means renumbering the
  // later ones and the final game, and changing --games.
  const Hostile clients[] = {
      {"junk greeting",
       [](RawPeer& peer) {
         SendRaw(peer, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
         return ReadUntilClosed(peer).bytes;
       },
       "", "dropped 127.0.0.1: not a marrowvex peer"},
      {"other version",
       [](RawPeer& peer) {
         SendRaw(peer, "MVX 1.0");
         return ReadUntilClosed(peer).bytes;
       },
       "", "dropped 127.0.0.1: wrong version"},
      {"reset mid-round",
       [](RawPeer& peer) {
         SendRaw(peer, "MVX 0.9");
         // 17 bytes is the length of BotGreetingAndAcceptance, so this reads up to the point where
         // the bot is ready for a pick.
         std::string sent = ReadExactly(peer, 17);
         SendRaw(peer, "C_LOVE");
         // Waits for the bot's answer before the reset, so that the round has been played and the
         // line can say "rounds 1". The answer depends on the bot's pick and is cut off again
         // below.
         sent += ReadOnce(peer);
         ResetClose(peer);
         return sent.substr(0, 17);
       },
       BotGreetingAndAcceptance, "game 1: 127.0.0.1 rounds 1 "},
      {"closes before greeting", [](RawPeer& peer) { return ReadOnce(peer, Millis(0)); }, "",
       "dropped 127.0.0.1: connection closed"},
      {"junk pick",
       [](RawPeer& peer) {
         SendRaw(peer, "MVX 0.9");
         std::string sent = ReadExactly(peer, 17);
         // The explicit length 7 keeps the zero byte after the six letters. Without it the string
         // would end at the zero and be the valid pick "C_LOVE".
         SendRaw(peer, std::string("C_LOVE\0", 7));
         return sent + ReadUntilClosed(peer).bytes;
       },
       BotGreetingAndAcceptance, "game 2: 127.0.0.1 rounds 0 bot 0 peer 0 ended: invalid message"},
      {"two picks at once",
       [](RawPeer& peer) {
         SendRaw(peer, "MVX 0.9");
         std::string sent = ReadExactly(peer, 17);
         // Both picks go out in one write. TCP keeps no message boundaries, so the bot must split
         // the 14 bytes into two picks of seven and play two rounds.
         SendRaw(peer, "C_DEATHC_DEATH");
         sent += ReadExactly(peer, 2 * 5);  // at least two picks of five bytes or more
         SendRaw(peer, "Bye!");
         // Waits until the bot closes, so this game is over before the next client connects. What
         // arrives here is dropped because it varies with the bot's picks.
         ReadUntilClosed(peer);
         return sent.substr(0, 17);
       },
       BotGreetingAndAcceptance, "game 3: 127.0.0.1 rounds 2 "},
  };
  // Only the clients that greeted as marrowvex does begin games.
  Child bot;
  // Four games are the three begun by the hostile clients and the one marrowvex plays at the end.
  // If a dropped client counted as a game, the bot would exit before that last one.
  const std::uint16_t port = StartBotHost(bot, {"--games", "4"});
  ASSERT_NE(0, port);
  for (const Hostile& client : clients) {
    SCOPED_TRACE(client.name);
    RawPeer peer = ConnectWhenListening(port);
    ASSERT_GE(peer.fd, 0);
    EXPECT_EQ(client.wantSent, client.act(peer));
  }
  // The host still plays a whole game with the next client.
  const Ended last = MarrowvexClient(port, "2\n0\n");
  EXPECT_NE(std::string::npos, last.transcript.find("Enemy's points: ")) << last.transcript;
  const Ended host = WaitForExit(bot);
  EXPECT_EQ(0, host.exitCode);
  // The lines are checked after the bot has exited, when its transcript is complete, and not
  // inside the loop that runs the clients.
  for (const Hostile& client : clients) {
    SCOPED_TRACE(client.name);
    EXPECT_NE("", LineStartingWith(host.transcript, client.wantLine)) << host.transcript;
  }
  EXPECT_NE("", LineStartingWith(host.transcript, "game 4: 127.0.0.1 rounds 1 "));
  EXPECT_NE(std::string::npos, host.transcript.find("ended: peer left\n"));
}

TEST(BotProgramTest, DropsAClientThatNeverGreetsAndTakesTheNext) {
  Child bot;
  const std::uint16_t port = StartBotHost(bot, {"--games", "1"});
  ASSERT_NE(0, port);
  // The clock starts before the connection is made, so the measured time includes the whole of the
  // bot's wait and can not come out shorter than it.
  const auto start = Clock::now();
  RawPeer silent = ConnectWhenListening(port);
  // The 20 seconds are a ceiling for the test. A bot that never drops the client fails on
  // dropped.closed below instead of blocking here for good.
  const ReadToClose dropped = ReadUntilClosed(silent, Millis(20000));
  const auto waited = Clock::now() - start;
  EXPECT_TRUE(dropped.closed);
  EXPECT_EQ("", dropped.bytes);
  // The bound is 100 ms under the ten seconds, which leaves room for timer rounding.
  EXPECT_GE(waited, Millis(9900)) << "dropped before its ten seconds were up";
  // The bot is still there for this client although it runs with "--games 1": the silent client
  // was counted as dropped, not as a game.
  MarrowvexClient(port, "1\n0\n");
  const Ended host = WaitForExit(bot);
  EXPECT_EQ("dropped 127.0.0.1: no greeting\n", LineStartingWith(host.transcript, "dropped "));
  EXPECT_NE("", LineStartingWith(host.transcript, "game 1: 127.0.0.1 rounds 1 "));
  EXPECT_NE("", LineStartingWith(host.transcript,
                                 "host ended: games 1, stopped 0, refused 0, dropped 1"));
}

TEST(BotProgramTest, CommandLineErrorsHelpAndVersion) {
  std::uint16_t busyPort = 0;
  // Fills busyPort, so it must run before the rows are built. The listener is kept in a variable
  // for the whole test because the port has to be taken when the bot tries to listen on it.
  const RawPeer busy = ListenLoopback(busyPort);
  const std::string freePort = std::to_string(FreePort());
  struct Row {
    Arguments arguments;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // a piece of standard error
  };
  // The status tells three cases apart: 0 for help and version, 2 for a command line that is
  // refused, and 1 for a valid one that fails when it runs, such as a taken port, a refused
  // connection or an address that can not be resolved.
  const Row rows[] = {
      {{"--help"}, 0, "Usage: marrowvex-bot host PORT", ""},
      {{"join", "--help"}, 0, "Usage: marrowvex-bot host PORT", ""},
      {{"--version"}, 0, "marrowvex-bot 0.9\n", ""},
      {{}, 2, "", "marrowvex-bot: missing command: host or join\nTry 'marrowvex-bot --help'.\n"},
      {{"host", "99999"}, 2, "", "not '99999'"},
      {{"host", "5000", "--strategy", "smart"}, 2, "", "--strategy takes adaptive or random"},
      {{"play"}, 2, "", "unknown command 'play'"},
      {{"host", "5000", "--verbose=1"},
       2,
       "",
       "marrowvex-bot: --verbose takes no value\nTry 'marrowvex-bot --help'.\n"},
      {{"host", std::to_string(busyPort)},
       1,
       "",
       // The system's reason follows, in its own words.
       "marrowvex-bot: can not listen on port " + std::to_string(busyPort) + ": "},
      {{"join", "127.0.0.1", freePort},
       1,
       "",
       "marrowvex-bot: could not connect to 127.0.0.1:" + freePort + "\n"},
      {{"join", "no such host.invalid", freePort}, 1, "", "unknown address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.arguments));
    Child bot;
    StartBot(bot, row.arguments);
    const Ended ended = WaitForExit(bot);
    EXPECT_EQ(row.status, ended.exitCode);
    // Position 0 means the output starts with row.out. An empty string is found at 0 in any text,
    // so this check alone would let unexpected output pass; the next one demands that there be
    // none.
    EXPECT_EQ(0U, ended.transcript.find(row.out)) << ended.transcript;
    if (row.out.empty()) {
      EXPECT_EQ("", ended.transcript);
    }
    // An empty err needs its own branch for the same reason: searching for it would succeed
    // whatever the bot had printed.
    if (row.err.empty()) {
      EXPECT_EQ("", ended.errorText);
    } else {
      EXPECT_NE(std::string::npos, ended.errorText.find(row.err)) << ended.errorText;
    }
  }
}

}  // namespace
