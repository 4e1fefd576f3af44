// The bot's strategy without sockets: how strong it is against fixed habits and against chance,
// and that a seed repeats a game.

#include "bot/strategy.h"

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "game/rules.h"
#include "tests/support/habits.h"

namespace {

constexpr int Rounds = 1000;
constexpr int Warmup = 30;

struct Tally {
  int wins = 0;  // the bot's, over all rounds
  int losses = 0;
  int winsAfterWarmup = 0;
};

Tally Play(const Opponent& opponent, std::uint64_t seed) {
  Strategy bot(StrategyKind::Adaptive, seed);
  Previous previous{0, Choice::Love, Choice::Love, Outcome::Draw};
  Tally tally;
  for (int round = 0; round < Rounds; ++round) {
    previous.round = round;
    const Choice botPick = bot.NextPick();
    const Choice enemyPick = opponent(previous);
    const Outcome outcome = ResolveRound(botPick, enemyPick).outcome;
    if (outcome == Outcome::Victory) {
      ++tally.wins;
      tally.winsAfterWarmup += round >= Warmup ? 1 : 0;
    } else if (outcome == Outcome::Defeat) {
      ++tally.losses;
    }
    bot.Record(botPick, enemyPick);
    const Outcome theirs = ResolveRound(enemyPick, botPick).outcome;
    previous = {round, botPick, enemyPick, theirs};
  }
  return tally;
}

constexpr std::uint64_t Seeds[] = {1, 2, 3, 20261215};

TEST(BotStrategyTest, WinsMostRoundsAgainstEveryPredictableHabit) {
  for (const Habit& habit : Habits()) {
    for (const std::uint64_t seed : Seeds) {
      SCOPED_TRACE(std::string(habit.name) + ", seed " + std::to_string(seed));
      const Tally tally = Play(habit.opponent, seed);
      const double share = tally.winsAfterWarmup / static_cast<double>(Rounds - Warmup);
      std::cout << std::left << std::setw(28) << habit.name << " seed " << std::setw(9) << seed
                << " wins after round 30: " << std::fixed << std::setprecision(1) << 100.0 * share
                << " %\n";
      EXPECT_GE(share, 0.8);
    }
  }
}

TEST(BotStrategyTest, DoesAsWellAsChanceAgainstAUniformlyRandomOpponent) {
  // Per round, wins minus losses is +1, 0 or -1 with equal chance: variance 2/3.
  const double bound = 3.0 * std::sqrt(2.0 / 3.0 * Rounds);
  for (const std::uint64_t seed : Seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 chance(seed + 1000);
    std::uniform_int_distribution<int> pick(1, 3);
    const Tally tally =
        Play([&](const Previous&) { return static_cast<Choice>(pick(chance)); }, seed);
    const int lead = tally.wins - tally.losses;
    std::cout << "uniformly random             seed " << std::setw(9) << seed
              << " wins - losses: " << lead << " (bound +-" << std::fixed << std::setprecision(1)
              << bound << ")\n";
    EXPECT_LE(std::abs(lead), bound);
  }
}

// Playing a copy of itself fed the mirrored rounds: neither side can run away with the game,
// which a strategy without a random fallback would risk against an opponent as clever as itself.
TEST(BotStrategyTest, HoldsItsOwnAgainstItself) {
  Strategy first(StrategyKind::Adaptive, 7);
  Strategy second(StrategyKind::Adaptive, 8);
  int lead = 0;
  for (int round = 0; round < Rounds; ++round) {
    const Choice a = first.NextPick();
    const Choice b = second.NextPick();
    const Outcome outcome = ResolveRound(a, b).outcome;
    lead += outcome == Outcome::Victory ? 1 : (outcome == Outcome::Defeat ? -1 : 0);
    first.Record(a, b);
    second.Record(b, a);
  }
  EXPECT_LE(std::abs(lead), 3.0 * std::sqrt(2.0 / 3.0 * Rounds));
}

TEST(BotStrategyTest, TheSameSeedRepeatsTheGameAndAnotherSeedDoesNot) {
  for (const StrategyKind kind : {StrategyKind::Adaptive, StrategyKind::Random}) {
    std::vector<Choice> picks[3];
    const std::uint64_t seeds[3] = {11, 11, 12};
    for (int run = 0; run < 3; ++run) {
      Strategy bot(kind, seeds[run]);
      for (int round = 0; round < 200; ++round) {
        const Choice own = bot.NextPick();
        picks[run].push_back(own);
        bot.Record(own, static_cast<Choice>(round % 3 + 1));
      }
    }
    EXPECT_EQ(picks[0], picks[1]);
    EXPECT_NE(picks[0], picks[2]);
  }
}

TEST(BotStrategyTest, RandomStrategyPicksEveryChoiceEvenly) {
  Strategy bot(StrategyKind::Random, 3);
  int counts[3] = {0, 0, 0};
  constexpr int Picks = 30000;
  for (int round = 0; round < Picks; ++round) {
    const Choice own = bot.NextPick();
    ++counts[static_cast<int>(own) - 1];
    bot.Record(own, Choice::Love);  // a constant peer must not draw it off chance
  }
  // Each count is binomial(30000, 1/3): standard deviation about 82.
  for (const int count : counts) {
    EXPECT_NEAR(count, Picks / 3, 4 * 82);
  }
}

}  // namespace
