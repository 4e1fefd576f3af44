// One relayed game between two seats, fed each player's messages: a pick is held until the other
// is in, each player gets exactly the other's pick, and every way one side ends tells the other.

#include "server/relay.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t First = 0x7F000001;   // 127.0.0.1
constexpr std::uint32_t Second = 0x7F000002;  // 127.0.0.2

std::vector<std::string> Texts(const std::vector<std::string_view>& messages) {
  return {messages.begin(), messages.end()};
}

using Texts_ = std::vector<std::string>;  // expected messages

TEST(RelayTest, HoldsEachPickUntilBothAreInThenCrossesThem) {
  SeatPair seats = NewRelayedGame({3, 5000, {First, Second}}, true);
  EXPECT_EQ(Texts_{std::string("Let's go!\0", 10)}, Texts(seats[0]->Open().send));
  EXPECT_EQ(Texts_{std::string("Let's go!\0", 10)}, Texts(seats[1]->Open().send));

  struct Row {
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
    const ServedStep held = seats[early]->Take(picks[early]);
    EXPECT_TRUE(held.send.empty() && held.toPartner.empty()) << "nobody hears of a lone pick";
    const ServedStep crossed = seats[late]->Take(picks[late]);
    EXPECT_EQ(Texts_{picks[early]}, Texts(crossed.send));
    EXPECT_EQ(Texts_{picks[late]}, Texts(crossed.toPartner));
    EXPECT_NE(std::string::npos, crossed.logLine.find("game 3 round " + std::to_string(round)))
        << crossed.logLine;
  }
  EXPECT_FALSE(seats[0]->IsOver());
  const ServedStep left = seats[1]->Take("Bye!");
  EXPECT_TRUE(left.send.empty()) << "the player who left is told nothing more";
  EXPECT_EQ(Texts_{"Bye!"}, Texts(left.toPartner));
  EXPECT_TRUE(seats[0]->IsOver() && seats[1]->IsOver());
  EXPECT_EQ("game 3 room 5000: 127.0.0.1 vs 127.0.0.2 rounds 4 score 2:1 ended: second left",
            seats[0]->EndLine("ignored"));
  EXPECT_EQ(seats[0]->EndLine(""), seats[1]->EndLine(""));
}

TEST(RelayTest, EveryEndOnOneSideTellsTheOtherAndNamesWhoseItWas) {
  enum class Action { Take, End };
  struct Row {
    const char* name;
    std::size_t seat;
    const char* firstPickBefore;  // the first seat's pick already in, or null
    Action action;
    std::string message;
    GameEnd end;
    Texts_ toSelf;
    const char* ended;
  };
  const Row rows[] = {
      {"junk",
       0,
       nullptr,
       Action::Take,
       "C_love",
       GameEnd::Playing,
       {},
       "first sent an invalid message"},
      {"a second pick",
       0,
       "C_LOVE",
       Action::Take,
       "C_DEATH",
       GameEnd::Playing,
       {},
       "first sent an invalid message"},
      {"zero byte after a pick",
       1,
       nullptr,
       Action::Take,
       std::string("C_LOVE\0", 7),
       GameEnd::Playing,
       {},
       "second sent an invalid message"},
      {"close",
       1,
       "C_LOVE",
       Action::End,
       "",
       GameEnd::PeerClosed,
       {},
       "second closed the connection"},
      {"failure",
       0,
       nullptr,
       Action::End,
       "",
       GameEnd::ConnectionFailed,
       {},
       "first lost its connection"},
      {"idle without a pick",
       1,
       "C_LOVE",
       Action::End,
       "",
       GameEnd::Idle,
       {"Bye!"},
       "second was idle"},
      {"idle deadline of the one who picked",
       0,
       "C_LOVE",
       Action::End,
       "",
       GameEnd::Idle,
       {"Bye!"},
       "second was idle"},
      {"stop", 0, nullptr, Action::End, "", GameEnd::Stopped, {"Bye!"}, "server stopped"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SeatPair seats = NewRelayedGame({1, 7, {First, Second}}, false);
    if (row.firstPickBefore != nullptr) {
      seats[0]->Take(row.firstPickBefore);
    }
    const ServedStep step = row.action == Action::Take ? seats[row.seat]->Take(row.message)
                                                       : seats[row.seat]->End(row.end);
    EXPECT_EQ(row.toSelf, Texts(step.send));
    EXPECT_EQ(Texts_{"Bye!"}, Texts(step.toPartner));
    EXPECT_TRUE(step.logLine.empty()) << "round lines only with --verbose";
    const std::string line = seats[0]->EndLine("");
    EXPECT_EQ(std::string("ended: ") + row.ended, line.substr(line.find("ended: "))) << line;
    const std::size_t other = 1 - row.seat;
    const ServedStep after = seats[other]->End(GameEnd::PeerClosed);
    EXPECT_TRUE(after.send.empty() && after.toPartner.empty()) << "a game ends once";
    EXPECT_TRUE(seats[other]->Take("C_LOVE").toPartner.empty());
  }
}

}  // namespace
