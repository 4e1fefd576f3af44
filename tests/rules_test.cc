/*
 * Checks how two picks are judged and how the score is counted and printed. The judging tests go
 * through all nine pairs twice: once against a written table, once by comparing each pair with its
 * swapped twin, which catches a cell that favours both sides. The score tests pass one ScoreBoard
 * through successive report calls, which change it and write to the stream.
 */
#include "game/rules.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr Choice AllChoices[] = {Choice::Love, Choice::Death, Choice::Zombies};

TEST(ResolveRoundTest, EveryPairYieldsItsCell) {
  struct Row {
    Choice own;
    Choice enemy;
    Outcome outcome;
    const char* clash;
  };
  // The player's own pick comes first and the outcome is seen from that side: LOVE against DEATH
  // is a Defeat, DEATH against LOVE a Victory. The clash line follows the same view, so a swapped
  // pair that is no draw has a different text.
  const Row rows[] = {
      {Choice::Love, Choice::Love, Outcome::Draw, "LOVE + LOVE = TRUE LOVE! Everybody wins!"},
      {Choice::Love, Choice::Death, Outcome::Defeat,
       "Your enemy overcomes your LOVE with the power of DEATH!"},
      {Choice::Love, Choice::Zombies, Outcome::Victory,
       "You charm your enemy's ZOMBIES with your LOVE!"},
      {Choice::Death, Choice::Love, Outcome::Victory,
       "Your DEATH makes your enemy's LOVE obsolete!"},
      {Choice::Death, Choice::Death, Outcome::Draw, "DEATH, DEATH, DEATH! Everybody's dead!"},
      {Choice::Death, Choice::Zombies, Outcome::Defeat,
       "You chose DEATH? ZOMBIES don't know DEATH!"},
      {Choice::Zombies, Choice::Love, Outcome::Defeat,
       "Your ZOMBIES are defeated by the power of LOVE!"},
      {Choice::Zombies, Choice::Death, Outcome::Victory, "Your ZOMBIES are unaffected by DEATH!"},
      {Choice::Zombies, Choice::Zombies, Outcome::Draw, "ZOMBIES + ZOMBIES = Apocalypse!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clash);
    const RoundResult result = ResolveRound(row.own, row.enemy);
    EXPECT_EQ(row.outcome, result.outcome);
    EXPECT_EQ(row.clash, result.clashLine);
  }
}

TEST(ResolveRoundTest, TheTwoSidesSeeMirroredOutcomes) {
  for (const Choice own : AllChoices) {
    for (const Choice enemy : AllChoices) {
      const Outcome here = ResolveRound(own, enemy).outcome;
      const Outcome there = ResolveRound(enemy, own).outcome;
      // Victory and Defeat change places and Draw stays, so a round can never have two winners or
      // two losers.
      const Outcome mirrored = here == Outcome::Victory  ? Outcome::Defeat
                               : here == Outcome::Defeat ? Outcome::Victory
                                                         : Outcome::Draw;
      // Choice is cast to int because a scoped enum has no stream output of its own.
      EXPECT_EQ(mirrored, there) << static_cast<int>(own) << " vs " << static_cast<int>(enemy);
      if (here == Outcome::Draw) {
        EXPECT_EQ(ResolveRound(own, enemy).clashLine, ResolveRound(enemy, own).clashLine);
      }
    }
  }
}

TEST(ScoreReportTest, CountsBeforePrintingAndKeepsRunningTotals) {
  ScoreBoard board;
  std::ostringstream out;
  ReportVictory(board, out);
  ReportDefeat(board, out);
  ReportDraw(board, out);
  ReportVictory(board, out);
  // The first report already shows 1, so the point is added before the text is written. A draw
  // prints the totals and leaves both as they were.
  EXPECT_EQ(
      "Victory!\nYour points: 1\nEnemy's points: 0\n"
      "Defeat!\nYour points: 1\nEnemy's points: 1\n"
      "Draw!\nYour points: 1\nEnemy's points: 1\n"
      "Victory!\nYour points: 2\nEnemy's points: 1\n",
      out.str());
  EXPECT_EQ(2u, board.ownPoints);
  EXPECT_EQ(1u, board.enemyPoints);
}

TEST(ScoreReportTest, WritesCountersAsUnsignedDecimal) {
  // 4294967294 plus one is 4294967295, the largest 32-bit unsigned value; printed through a signed
  // 32-bit type it would come out as -1.
  ScoreBoard board{4294967294u, 7};
  std::ostringstream out;
  ReportVictory(board, out);
  EXPECT_EQ("Victory!\nYour points: 4294967295\nEnemy's points: 7\n", out.str());
}

}  // namespace
