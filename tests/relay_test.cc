// One relayed game between two seats, fed each player's messages: a pick is held until the other
// is in, each player gets exactly the other's pick, and every way one side ends tells the other.

#include "server/relay.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t First = 0x7F000001;   // 127.0.0.1
constexpr std::uint32_t Second = 0x7F000002;  // 127.0.0.2

// Copies the messages into a plain vector, so that a whole list can be compared at once and a
// mismatch is printed.
std::vector<std::string> Texts(const Messages& messages) {
  return {messages.begin(), messages.end()};
}

using Texts_ = std::vector<std::string>;  // expected messages

// One game runs through all rows, so their order matters: score and round number carry over, and
// the end line checks the sum of them.
TEST(RelayTest, HoldsEachPickUntilBothAreInThenCrossesThem) {
  // Game number 3, room 5000 and the two addresses reappear in the end line below. The last
  // argument turns on the round lines, which the second test expects to be absent.
  SeatPair seats = NewRelayedGame({3, 5000, {First, Second}}, true);
  // The length 10 takes in the nine characters and the zero byte after them, which a conversion
  // without a length would lose.
  EXPECT_EQ(Texts_{std::string("Let's go!\0", 10)}, Texts(seats[0]->Open().send));
  EXPECT_EQ(Texts_{std::string("Let's go!\0", 10)}, Texts(seats[1]->Open().send));

  struct Row {
    // Index of the seat whose pick arrives first; firstPick and secondPick belong to seats 0 and 1
    // whatever the order of arrival.
    std::size_t firstIn;
    const char* firstPick;
    const char* secondPick;
  };
  const Row rows[] = {{0, "C_LOVE", "C_DEATH"},     // first 0:1
                      {1, "C_ZOMBIES", "C_DEATH"},  // first 1:1, the second seat picks first
                      {0, "C_DEATH", "C_DEATH"},    // a draw
                      {1, "C_LOVE", "C_ZOMBIES"}};  // first 2:1
  std::uint32_t round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(++round);
    const std::size_t early = row.firstIn;
    const std::size_t late = 1 - early;
    const char* picks[2] = {row.firstPick, row.secondPick};
    const ServedStep held = seats[early]->Receive(picks[early]);
    EXPECT_TRUE(held.send.empty() && held.toPartner.empty()) << "nobody hears of a lone pick";
    // The second pick completes the round, and its one step serves both seats: send goes to the
    // late seat, toPartner to the early one. In the first row seat 0 sends "C_LOVE" and nothing
    // happens; when seat 1 sends "C_DEATH", it gets "C_LOVE" back and "C_DEATH" goes to seat 0.
    const ServedStep crossed = seats[late]->Receive(picks[late]);
    EXPECT_EQ(Texts_{picks[early]}, Texts(crossed.send));
    EXPECT_EQ(Texts_{picks[late]}, Texts(crossed.toPartner));
    EXPECT_NE(std::string::npos, crossed.logLine.find("game 3 round " + std::to_string(round)))
        << crossed.logLine;
  }
  EXPECT_FALSE(seats[0]->IsOver());
  const ServedStep left = seats[1]->Receive("Bye!");
  EXPECT_TRUE(left.send.empty()) << "the player who left is told nothing more";
  EXPECT_EQ(Texts_{"Bye!"}, Texts(left.toPartner));
  EXPECT_TRUE(seats[0]->IsOver() && seats[1]->IsOver());
  // The text passed to EndLine does not show up, since the relayed game names both players itself.
  // Both seats give the same line, so it does not matter which one is asked.
  EXPECT_EQ("game 3 room 5000: 127.0.0.1 vs 127.0.0.2 rounds 4 score 2:1 ended: second left",
            seats[0]->EndLine("ignored"));
  EXPECT_EQ(seats[0]->EndLine(""), seats[1]->EndLine(""));
}

// Each row ends a fresh game in one way and then checks three things: what either seat is told,
// whom the end line names, and that later events on the other seat do nothing.
TEST(RelayTest, EveryEndOnOneSideTellsTheOtherAndNamesWhoseItWas) {
  const std::string pickAndZero("C_LOVE\0", 7);
  struct Row {
    const char* name;
    std::size_t seat;     // whose message or end
    bool firstPicked;     // the first seat's pick is in already
    std::string message;  // taken from the seat, when `end` is Playing
    // Playing cannot be a reason to end, so here it marks the rows that use `message` instead.
    GameEnd end;          // from outside on the seat's connection
    bool tellsSelf;       // the seat is told "Bye!" as well
    const char* ended;
  };
  // Blame for idling goes to the player who owes a pick, not to the seat whose deadline ran out:
  // in the row where seat 0 has picked and its own deadline fires, the line still says "second was
  // idle". Both idle rows also tell the two seats "Bye!".
  const Row rows[] = {
      {"junk", 0, false, "C_love", GameEnd::Playing, false, "first sent an invalid message"},
      {"a second pick", 0, true, "C_DEATH", GameEnd::Playing, false,
       "first sent an invalid message"},
      {"a pick and a zero byte", 1, false, pickAndZero, GameEnd::Playing, false,
       "second sent an invalid message"},
      {"close", 1, true, "", GameEnd::PeerClosed, false, "second closed the connection"},
      {"failure", 0, false, "", GameEnd::ConnectionFailed, false, "first lost its connection"},
      {"idle without a pick", 1, true, "", GameEnd::Idle, true, "second was idle"},
      {"deadline of the one who picked", 0, true, "", GameEnd::Idle, true, "second was idle"},
      {"stop", 0, false, "", GameEnd::Stopped, true, "server stopped"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Open is not called here, yet picks and ends are handled all the same.
    SeatPair seats = NewRelayedGame({1, 7, {First, Second}}, false);
    if (row.firstPicked) {
      seats[0]->Receive("C_LOVE");
    }
    const ServedStep step = row.end == GameEnd::Playing ? seats[row.seat]->Receive(row.message)
                                                        : seats[row.seat]->End(row.end);
    EXPECT_EQ(row.tellsSelf ? Texts_{"Bye!"} : Texts_{}, Texts(step.send));
    EXPECT_EQ(Texts_{"Bye!"}, Texts(step.toPartner));
    EXPECT_TRUE(step.logLine.empty()) << "round lines only with --verbose";
    const std::string line = seats[0]->EndLine("");
    // Cuts off the number, room, addresses and score, leaving the cause. If "ended: " were absent,
    // substr would throw and fail the test.
    EXPECT_EQ(std::string("ended: ") + row.ended, line.substr(line.find("ended: "))) << line;
    const std::size_t other = 1 - row.seat;
    // The partner's connection closing afterwards must neither send a second "Bye!" nor change the
    // result, and a late pick must not be passed on.
    const ServedStep after = seats[other]->End(GameEnd::PeerClosed);
    EXPECT_TRUE(after.send.empty() && after.toPartner.empty()) << "a game ends once";
    EXPECT_TRUE(seats[other]->Receive("C_LOVE").toPartner.empty());
  }
}

}  // namespace
