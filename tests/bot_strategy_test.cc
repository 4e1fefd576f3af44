// The bot's strategy without sockets: how strong it is against fixed habits and against chance,
// and that a seed repeats a game.

#include "bot/strategy.h"

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <numeric>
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
  std::vector<int> results;  // the bot's, per round: +1 won, 0 drawn, -1 lost
};

Tally Play(const Opponent& opponent, std::uint64_t seed, int rounds = Rounds) {
  Strategy bot(StrategyKind::Adaptive, seed);
  Previous previous{0, Choice::Love, Choice::Love, Outcome::Draw};
  Tally tally;
  for (int round = 0; round < rounds; ++round) {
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
    tally.results.push_back(outcome == Outcome::Victory ? 1
                                                        : (outcome == Outcome::Defeat ? -1 : 0));
    bot.Record(botPick, enemyPick);
    const Outcome theirs = ResolveRound(enemyPick, botPick).outcome;
    previous = {round, botPick, enemyPick, theirs};
  }
  return tally;
}

constexpr std::uint64_t Seeds[] = {1, 2, 3, 20261215};

TEST(BotStrategyTest, WinsEveryRoundAfterRound30AgainstEachPredictableHabit) {
  for (const Habit& habit : Habits()) {
    for (const std::uint64_t seed : Seeds) {
      SCOPED_TRACE(std::string(habit.name) + ", seed " + std::to_string(seed));
      const Tally tally = Play(habit.opponent, seed);
      const double share = tally.winsAfterWarmup / static_cast<double>(Rounds - Warmup);
      std::cout << std::left << std::setw(28) << habit.name << " seed " << std::setw(9) << seed
                << " wins after round 30: " << std::fixed << std::setprecision(1) << 100.0 * share
                << " %\n";
      EXPECT_EQ(Rounds - Warmup, tally.winsAfterWarmup);
    }
  }
}

TEST(BotStrategyTest, DoesAsWellAsChanceAgainstAUniformlyRandomOpponent) {
  // Per round, wins minus losses is +1, 0 or -1 with equal chance: variance 2/3.
  constexpr int LongGame = 10000;
  const double bound = 3.0 * std::sqrt(2.0 / 3.0 * LongGame);
  for (const std::uint64_t seed : Seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 chance(seed + 1000);
    std::uniform_int_distribution<int> pick(1, 3);
    const Tally tally =
        Play([&](const Previous&) { return static_cast<Choice>(pick(chance)); }, seed, LongGame);
    const int lead = tally.wins - tally.losses;
    std::cout << "uniformly random             seed " << std::setw(9) << seed
              << " wins - losses: " << lead << " (bound +-" << std::fixed << std::setprecision(1)
              << bound << ")\n";
    EXPECT_LE(std::abs(lead), bound);
  }
}

// A loose habit, as humans have one: half Love, 30 % Death, 20 % Zombies in a random order.
// Always answering Death nets +30 % of the rounds; the bot must come close once it has seen 100
// rounds, which counts that forget after a dozen rounds do not.
TEST(BotStrategyTest, NetsNearlyAllThereIsFromA50_30_20Habit) {
  constexpr int From = 100;  // rounds 101 to 600
  constexpr int To = 600;
  int net = 0;
  for (const std::uint64_t seed : Seeds) {
    const Tally tally = Play(
        [state = seed * 7919 + 2](const Previous&) mutable {
          const std::uint64_t draw = NextRandom(state) % 10;
          return draw < 5 ? Choice::Love : (draw < 8 ? Choice::Death : Choice::Zombies);
        },
        seed, To);
    const int seedNet = std::accumulate(tally.results.begin() + From, tally.results.end(), 0);
    std::cout << "50/30/20 habit               seed " << std::setw(9) << seed
              << " net of rounds 101-600: " << std::fixed << std::setprecision(1)
              << 100.0 * seedNet / (To - From) << " %\n";
    net += seedNet;
  }
  EXPECT_GE(net / static_cast<double>(std::size(Seeds) * (To - From)), 0.24);
}

// The bot's lead over `Rounds` rounds against `make(seed)`, averaged over the seeds.
int MeanLead(const char* name, const std::function<Opponent(std::uint64_t seed)>& make) {
  int total = 0;
  for (const std::uint64_t seed : Seeds) {
    const Tally tally = Play(make(seed), seed);
    total += tally.wins - tally.losses;
    std::cout << std::left << std::setw(50) << name << " seed " << std::setw(9) << seed
              << " wins - losses: " << tally.wins - tally.losses << "\n";
  }
  return total / static_cast<int>(std::size(Seeds));
}

// A steady bias under noise: only counts that remember for many rounds tell it from chance. The
// bound sits between the bot's lead (about +460) and that of a bot whose counts all forget within
// a round or two (about +190).
TEST(BotStrategyTest, TakesALeadFromANoisyBias) {
  const int lead = MeanLead("50 % Zombies, uniform otherwise", [](std::uint64_t seed) -> Opponent {
    return [state = seed * 7919 + 1](const Previous&) mutable {
      const std::uint64_t draw = NextRandom(state);
      return draw % 2 == 0 ? Choice::Zombies : static_cast<Choice>((draw >> 1) % 3 + 1);
    };
  });
  EXPECT_GE(lead, 260);
}

// A reaction to the bot's own last pick that changes every 40 rounds: read fast only from what
// followed each of the bot's picks. The bound sits between the bot's lead (about +850) and that of
// a bot that learns from the peer's pick where it should look at its own (about +200).
TEST(BotStrategyTest, TakesALeadFromAReactionThatChangesItsRule) {
  constexpr int RulePeriod = 40;
  // Copies the bot's last pick, then plays what that pick beats, then what beats it; round again.
  static constexpr int RuleShifts[] = {0, 2, 1};
  const int lead =
      MeanLead("answers the bot's last pick, a new rule every 40", [](std::uint64_t) -> Opponent {
        return [](const Previous& p) {
          if (p.round == 0) {
            return Choice::Love;
          }
          const int shift = RuleShifts[p.round / RulePeriod % 3];
          return static_cast<Choice>((static_cast<int>(p.bot) - 1 + shift) % 3 + 1);
        };
      });
  EXPECT_GE(lead, 520);
}

// A loose habit that drifts: 50/30/20 as above, but every 25 to 50 rounds each pick's share moves
// on to the next pick. Only counts that remember over a few dozen rounds, and forget beyond them,
// keep up. The bound sits between the bot's lead (about +95 per 1000 rounds) and that of a bot
// whose counts forget within a round (about +50).
TEST(BotStrategyTest, KeepsUpWithAHabitWhoseFavouriteMovesOn) {
  constexpr int LongGame = 3000;
  constexpr std::uint64_t ShortestStay = 25;
  constexpr std::uint64_t LongestStay = 50;
  constexpr std::uint64_t DriftSeeds[] = {1, 2, 3, 4, 5, 6, 7, 20261215};
  int total = 0;
  for (const std::uint64_t seed : DriftSeeds) {
    const Opponent drifting = [state = seed * 7919 + 3, favourite = 0,
                               left = std::uint64_t{0}](const Previous&) mutable {
      if (left == 0) {
        favourite = (favourite + 1) % 3;
        left = ShortestStay + NextRandom(state) % (LongestStay - ShortestStay + 1);
      }
      --left;
      const std::uint64_t draw = NextRandom(state) % 10;
      const int step = draw < 5 ? 0 : (draw < 8 ? 1 : 2);
      return static_cast<Choice>((favourite + step) % 3 + 1);
    };
    const Tally tally = Play(drifting, seed, LongGame);
    const int lead = tally.wins - tally.losses;
    std::cout << "drifting 50/30/20 habit      seed " << std::setw(9) << seed
              << " wins - losses per 1000 rounds: " << lead * 1000 / LongGame << "\n";
    total += lead;
  }
  const double perThousand =
      total * 1000.0 / (LongGame * static_cast<double>(std::size(DriftSeeds)));
  EXPECT_GE(perThousand, 72.0);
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
