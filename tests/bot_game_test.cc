// One bot game as a state machine, fed the peer's messages: what it answers in each phase, how
// each kind of ending is told apart, and that its pick never depends on the peer's pick of the
// same round.

#include "bot/game.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/protocol.h"

namespace {

const std::string ValidGreeting = "MVX 0.9";
// The length is passed because the text ends in a zero byte that belongs to the message: 9
// characters and the zero make 10. Without it the constructor would stop at the zero and drop it.
// `Refuse` is built the same way, 10 characters and the zero.
const std::string Accept("Let's go!\0", 10);
const std::string Refuse("U mad bro?\0", 11);
const std::vector<std::string> Picks = {"C_LOVE", "C_DEATH", "C_ZOMBIES"};

// Copies the messages into strings of their own, so the result can be compared with a plain list
// and kept after a temporary step is gone.
std::vector<std::string> Sent(const GameStep& step) { return {step.send.begin(), step.send.end()}; }

bool IsPick(const std::string& message) {
  return message == "C_LOVE" || message == "C_DEATH" || message == "C_ZOMBIES";
}

// The seed is fixed, so two games made here and fed the same messages can be compared pick by
// pick. A `roundLimit` of 0 sets no limit.
BotGame Host(std::uint32_t roundLimit = 0) {
  return NewGame(BotRole::Host, Strategy(StrategyKind::Adaptive, 5), roundLimit);
}

BotGame Client(std::uint32_t roundLimit = 0) {
  return NewGame(BotRole::Client, Strategy(StrategyKind::Adaptive, 5), roundLimit);
}

// Plays a whole host game: greeting, 30 rounds, goodbye. The peer cycles through the three picks,
// starting with C_DEATH since 1 % 3 is 1.
TEST(BotGameTest, HostAnswersAGoodGreetingAndEachPickWithOneOfItsOwn) {
  BotGame game = Host();
  EXPECT_TRUE(Sent(OpenGame(game)).empty()) << "the client speaks first";
  EXPECT_EQ((std::vector<std::string>{ValidGreeting, Accept}),
            Sent(TakeMessage(game, ValidGreeting)));
  // The test's own score, recounted from the reported picks, against which the game's running
  // board is checked after each round.
  ScoreBoard board;
  for (std::uint32_t round = 1; round <= 30; ++round) {
    const std::string& peer = Picks[round % 3];
    const GameStep step = TakeMessage(game, peer);
    ASSERT_EQ(1U, step.send.size());
    ASSERT_TRUE(IsPick(std::string(step.send[0])));
    ASSERT_TRUE(step.round);
    EXPECT_EQ(round, step.round->number);
    EXPECT_EQ(MessageFor(step.round->bot), step.send[0]) << "the round counts the pick it sent";
    EXPECT_EQ(ReadRoundMessage(peer).choice, step.round->peer);
    const Outcome outcome = ResolveRound(step.round->bot, step.round->peer).outcome;
    board.ownPoints += outcome == Outcome::Victory ? 1 : 0;
    board.enemyPoints += outcome == Outcome::Defeat ? 1 : 0;
    EXPECT_EQ(outcome, step.round->outcome);
    EXPECT_EQ(board.ownPoints, step.round->board.ownPoints);
    EXPECT_EQ(board.enemyPoints, step.round->board.enemyPoints);
  }
  EXPECT_EQ(30U, game.rounds);
  EXPECT_TRUE(Sent(TakeMessage(game, "Bye!")).empty());
  EXPECT_TRUE(IsOver(game));
  EXPECT_EQ(GameEnd::PeerLeft, game.end);
  EXPECT_TRUE(Sent(TakeMessage(game, "C_LOVE")).empty()) << "nothing after the end";
}

// The client's pick goes out before the host's arrives, so one incoming pick does two things: it
// closes the round whose pick was sent a step earlier, and it brings out the pick for the next
// round.
TEST(BotGameTest, ClientGreetsWaitsForTheAnswerAndLeadsEachRound) {
  BotGame game = Client();
  EXPECT_EQ(std::vector<std::string>{ValidGreeting}, Sent(OpenGame(game)));
  EXPECT_TRUE(Sent(TakeMessage(game, ValidGreeting)).empty());
  const std::vector<std::string> first = Sent(TakeMessage(game, Accept));
  ASSERT_EQ(1U, first.size());
  EXPECT_TRUE(IsPick(first[0]));
  const GameStep second = TakeMessage(game, "C_DEATH");
  ASSERT_TRUE(second.round);
  // The closed round must hold the pick sent in answer to `Accept`, not the new one in
  // `second.send`.
  EXPECT_EQ(first[0], MessageFor(second.round->bot));
  ASSERT_EQ(1U, second.send.size()) << "the next round's pick goes at once";
  EXPECT_TRUE(IsPick(std::string(second.send[0])));
}

// Each row is a full list of received messages, the last of which must end the game. `rounds`
// counts completed rounds only, so the message that ends the game adds none.
TEST(BotGameTest, EachWayAGameEndsIsToldApart) {
  struct Row {
    const char* name;
    BotRole role;
    std::vector<std::string> received;
    GameEnd want;
    std::size_t rounds;
  };
  // A valid pick followed by a zero byte, 7 bytes in all: the pick must match exactly, not just at
  // its start.
  const std::string junkRound("C_LOVE\0", 7);
  const Row rows[] = {
      {"host: junk greeting", BotRole::Host, {"GET / HTTP/1.0\r\n\r\n"}, GameEnd::ForeignPeer, 0},
      {"host: tag alone", BotRole::Host, {"MVX"}, GameEnd::ForeignPeer, 0},
      {"host: other version", BotRole::Host, {"MVX 1.0"}, GameEnd::WrongVersion, 0},
      {"host: greeting and line end", BotRole::Host, {"MVX 0.9\n"}, GameEnd::WrongVersion, 0},
      {"host: invalid pick",
       BotRole::Host,
       {ValidGreeting, "C_LOVE", junkRound},
       GameEnd::InvalidMessage,
       1},
      {"host: peer leaves",
       BotRole::Host,
       {ValidGreeting, "C_DEATH", "Bye!"},
       GameEnd::PeerLeft,
       1},
      {"client: foreign host", BotRole::Client, {"HELLO"}, GameEnd::ForeignPeer, 0},
      {"client: refused", BotRole::Client, {ValidGreeting, Refuse}, GameEnd::Refused, 0},
      {"client: answer without its zero byte",
       BotRole::Client,
       {ValidGreeting, "Let's go!"},
       GameEnd::UnexpectedAnswer,
       0},
      {"client: lower-case pick",
       BotRole::Client,
       {ValidGreeting, Accept, "c_love"},
       GameEnd::InvalidMessage,
       0},
      {"client: host leaves",
       BotRole::Client,
       {ValidGreeting, Accept, "C_ZOMBIES", "Bye!"},
       GameEnd::PeerLeft,
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BotGame game = NewGame(row.role, Strategy(StrategyKind::Random, 1), 0);
    OpenGame(game);
    for (std::size_t i = 0; i < row.received.size(); ++i) {
      // An early end would make the later messages meaningless, since a finished game ignores what
      // it receives.
      ASSERT_FALSE(IsOver(game)) << "over before message " << i;
      const GameStep step = TakeMessage(game, row.received[i]);
      if (i + 1 == row.received.size()) {
        EXPECT_TRUE(step.send.empty()) << "a game that ends on the peer's word sends nothing";
      }
    }
    EXPECT_TRUE(IsOver(game));
    EXPECT_EQ(row.want, game.end);
    EXPECT_EQ(row.rounds, game.rounds);
  }
}

// The two roles reach the limit at different moments. A host has already answered when round 2
// closes, so it waits for the peer's third pick, which is not counted. A client with a limit of 1
// closes its round on the host's pick and says goodbye in that same step, where its next pick
// would have gone.
TEST(BotGameTest, LeavesWithByeAfterTheRoundLimit) {
  BotGame host = Host(2);
  TakeMessage(host, ValidGreeting);
  EXPECT_EQ(1U, TakeMessage(host, "C_LOVE").send.size());
  EXPECT_EQ(1U, TakeMessage(host, "C_LOVE").send.size());
  // The host says goodbye in place of its third pick, so it never sends two messages in a row.
  EXPECT_EQ(std::vector<std::string>{"Bye!"}, Sent(TakeMessage(host, "C_LOVE")));
  EXPECT_EQ(GameEnd::BotLeft, host.end);
  EXPECT_EQ(2U, host.rounds);

  BotGame client = Client(1);
  OpenGame(client);
  TakeMessage(client, ValidGreeting);
  TakeMessage(client, Accept);
  EXPECT_EQ(std::vector<std::string>{"Bye!"}, Sent(TakeMessage(client, "C_DEATH")));
  EXPECT_EQ(GameEnd::BotLeft, client.end);
  EXPECT_EQ(1U, client.rounds);
}

// Covers a stop before the greeting, a stop once play is open, and a closed connection during
// play. Only the second sends anything: before the greeting no game is under way, and after a
// close nobody is left to tell.
TEST(BotGameTest, AStopSaysByeOnlyOnceTheRoundsBegan) {
  BotGame greeting = Host();
  EXPECT_TRUE(Sent(EndGame(greeting, GameEnd::Stopped)).empty());
  EXPECT_EQ(GameEnd::Stopped, greeting.end);

  BotGame playing = Host();
  TakeMessage(playing, ValidGreeting);
  EXPECT_EQ(std::vector<std::string>{"Bye!"}, Sent(EndGame(playing, GameEnd::Stopped)));
  EXPECT_EQ(GameEnd::Stopped, playing.end);
  // Ending a finished game again must neither send a second goodbye nor replace the recorded
  // reason.
  EXPECT_TRUE(Sent(EndGame(playing, GameEnd::PeerClosed)).empty());
  EXPECT_EQ(GameEnd::Stopped, playing.end) << "the first end stays";

  BotGame broken = Client();
  OpenGame(broken);
  TakeMessage(broken, ValidGreeting);
  TakeMessage(broken, Accept);
  EXPECT_TRUE(Sent(EndGame(broken, GameEnd::PeerClosed)).empty());
  EXPECT_EQ(GameEnd::PeerClosed, broken.end);
}

// A bot that peeked at the peer's pick would answer differently when that pick differs.
TEST(BotGameTest, TheHostsPickDoesNotDependOnThePeersPickOfTheRound) {
  // `round` is the number of rounds played before the one under test, so the check runs on
  // histories of 0 to 39 rounds.
  for (std::size_t round = 0; round < 40; ++round) {
    std::vector<std::string> answers;
    for (const std::string& varied : Picks) {
      // A fresh game for each variant, with the same seed and the same history, leaves the peer's
      // last pick as the only difference between the three.
      BotGame game = Host();
      TakeMessage(game, ValidGreeting);
      for (std::size_t before = 0; before < round; ++before) {
        // Squares modulo 3 run 0, 1, 1 and repeat, so the history is love, death, death over and
        // over.
        TakeMessage(game, Picks[before * before % 3]);
      }
      const GameStep step = TakeMessage(game, varied);
      ASSERT_FALSE(step.send.empty());
      answers.emplace_back(step.send[0]);
    }
    EXPECT_EQ(answers[0], answers[1]) << "round " << round + 1;
    EXPECT_EQ(answers[0], answers[2]) << "round " << round + 1;
  }
}

// The score in the summary is read from the game, as it depends on what the bot picked. The round
// line is checked on a round built by hand, so its whole text can be written out.
TEST(BotGameTest, LinesHaveAStableShape) {
  BotGame game = Host();
  TakeMessage(game, ValidGreeting);
  const GameStep step = TakeMessage(game, "C_LOVE");
  ASSERT_TRUE(step.round);
  TakeMessage(game, "Bye!");
  EXPECT_EQ("game 3: 10.0.0.7 rounds 1 bot " + std::to_string(game.board.ownPoints) + " peer " +
                std::to_string(game.board.enemyPoints) + " ended: peer left",
            SummaryLine(3, "10.0.0.7", game));
  PlayedRound round{5, Choice::Death, Choice::Love, Outcome::Victory, {2, 1}};
  EXPECT_EQ("game 3 round 5: bot DEATH peer LOVE bot won, bot 2 peer 1", RoundLine(3, round));
}

}  // namespace
