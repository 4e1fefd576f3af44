// The coach: what it tells of a player after a game against the bot. It must be true of the game
// just played: each fixed habit named with its own figures, a player who picks at random told of
// none, and a loose habit named by what the player did rather than by chance.

#include "bot/coach.h"

#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bot/game.h"
#include "game/protocol.h"
#include "tests/support/habits.h"
#include "tests/support/texts.h"

namespace {

Choice RandomPick(std::mt19937_64& chance) { return static_cast<Choice>(chance() % 3 + 1); }

struct Played {
  BotGame game;
  int botWins = 0;  // over all rounds
  int botWinsAfterFirst = 0;
};

// Plays `rounds` rounds of `opponent` against a bot host, as a client of the host would.
Played PlayAgainstBot(const Opponent& opponent, int rounds, StrategyKind kind, std::uint64_t seed) {
  Played played{NewGame(BotRole::Host, Strategy(kind, seed), 0)};
  TakeMessage(played.game, Greeting);
  Previous previous{0, Choice::Love, Choice::Love, Outcome::Draw};
  for (int round = 0; round < rounds; ++round) {
    previous.round = round;
    const Choice pick = opponent(previous);
    const GameStep step = TakeMessage(played.game, MessageFor(pick));
    if (!step.round) {
      ADD_FAILURE() << "the game ended in round " << round;
      break;
    }
    if (step.round->outcome == Outcome::Victory) {
      ++played.botWins;
      played.botWinsAfterFirst += round > 0 ? 1 : 0;
    }
    previous = {round, step.round->bot, pick, ResolveRound(pick, step.round->bot).outcome};
  }
  return played;
}

// The coach's words for each habit of tests/support/habits.h, in the same order. A habit kept
// in every round is followed in each round it speaks of: all of them for a fixed pick, all but
// the first for one made from the round before.
struct Named {
  const char* words;
  bool everyRound;
};
const Named HabitWords[] = {
    {"You picked Zombies", true},
    {"You switched to what beats your own last pick", false},
    {"You picked what beats the bot's last pick", false},
    {"You kept your pick until it lost, then switched to what beats the bot's pick,", false},
};

std::string WantedLine(const Named& named, const Played& played, int rounds) {
  const std::string figures =
      named.everyRound
          ? " in 100 % of the rounds (" + std::to_string(rounds) + " of " + std::to_string(rounds) +
                ")"
          : " " + std::to_string(rounds - 1) + " times out of " + std::to_string(rounds - 1);
  const int won = named.everyRound ? played.botWins : played.botWinsAfterFirst;
  return "game 1 coach: " + std::string(named.words) + figures + "; the bot won " +
         std::to_string(won) + " of those rounds.";
}

constexpr std::uint64_t Seeds[] = {1, 2, 3, 20261215};

// Against a bot that picks at random the player wins, loses and draws, so every part of a habit
// shows and sets it apart from every other habit: the coach must name the very habit.
TEST(BotCoachTest, NamesEachHabitWithItsFigures) {
  const std::vector<Habit> habits = Habits();
  ASSERT_EQ(std::size(HabitWords), habits.size());
  for (std::size_t i = 0; i < habits.size(); ++i) {
    for (const int rounds : {30, 100}) {
      for (const std::uint64_t seed : Seeds) {
        SCOPED_TRACE(std::string(habits[i].name) + ", " + std::to_string(rounds) +
                     " rounds, seed " + std::to_string(seed));
        const Played played =
            PlayAgainstBot(habits[i].opponent, rounds, StrategyKind::Random, seed);
        EXPECT_EQ(WantedLine(HabitWords[i], played, rounds), CoachLine(1, played.game));
      }
    }
  }
}

// Against the learning bot a player with a habit soon loses every round, and then habits that
// differ only after a won or drawn round look alike (win-stay, lose-shift is then "what beats
// the bot's last pick"). What the coach names must still fit every round it speaks of.
TEST(BotCoachTest, NamesAHabitThatFitsTheWholeGameAgainstTheLearningBot) {
  constexpr int Rounds = 100;
  for (const Habit& habit : Habits()) {
    for (const std::uint64_t seed : Seeds) {
      SCOPED_TRACE(std::string(habit.name) + ", seed " + std::to_string(seed));
      const Played played = PlayAgainstBot(habit.opponent, Rounds, StrategyKind::Adaptive, seed);
      const std::string line = CoachLine(1, played.game);
      if (seed == Seeds[0]) {
        std::cout << habit.name << ": " << line << '\n';
      }
      const std::string everyRound = " in 100 % of the rounds (100 of 100); the bot won " +
                                     std::to_string(played.botWins) + " of those rounds.";
      const std::string fromTheSecond = " 99 times out of 99; the bot won " +
                                        std::to_string(played.botWinsAfterFirst) +
                                        " of those rounds.";
      EXPECT_TRUE(EndsWith(line, everyRound) || EndsWith(line, fromTheSecond)) << line;
    }
  }
}

TEST(BotCoachTest, ClaimsNoHabitForAPlayerWhoPicksAtRandom) {
  for (const int rounds : {12, 30, 100, 1000, 10000}) {
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE(std::to_string(rounds) + " rounds, seed " + std::to_string(seed));
      std::mt19937_64 chance(seed + 1000);
      const Played played = PlayAgainstBot([&](const Previous&) { return RandomPick(chance); },
                                           rounds, StrategyKind::Adaptive, seed);
      EXPECT_EQ("game 1 coach: No habit stood out in " + std::to_string(rounds) + " rounds.",
                CoachLine(1, played.game));
    }
  }
}

// The coach fed directly, with the bot's picks at random: how many rounds a claim needs.
TEST(BotCoachTest, NamesAHabitOnlyOnceTheRoundsMakeItClear) {
  struct Row {
    int rounds;
    const char* want;
  };
  const Row rows[] = {
      {0, ""},
      {1, "No habit stood out in 1 round."},
      {10, "No habit stood out in 10 rounds."},  // 10 of 10 happens by chance once in 59 049
      {11, "You picked Zombies in 100 % of the rounds (11 of 11); the bot won "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.rounds) + " rounds");
    std::mt19937_64 chance(5);
    Coach coach;
    int botWins = 0;
    for (int round = 0; round < row.rounds; ++round) {
      const Choice bot = RandomPick(chance);
      botWins += bot == Choice::Love ? 1 : 0;  // Love beats Zombies
      RecordRound(coach, bot, Choice::Zombies);
    }
    const std::string want =
        row.rounds == 11 ? row.want + std::to_string(botWins) + " of those rounds." : row.want;
    EXPECT_EQ(want, CoachAdvice(coach));
  }
}

// Against a bot that never won a round the habit still stood out, and the line says so.
TEST(BotCoachTest, NamesAClearHabitTheBotWonNothingFrom) {
  Coach coach;
  for (int round = 0; round < 20; ++round) {
    RecordRound(coach, Choice::Zombies, Choice::Zombies);
  }
  EXPECT_EQ("You picked Zombies in 100 % of the rounds (20 of 20); the bot won 0 of those rounds.",
            CoachAdvice(coach));
}

// Players as people play: a habit kept most of the time, chance otherwise. The coach must name
// what the player did, not a broader habit that chance happened to follow too, and count it
// exactly: the figures here are counted from the rounds by the test itself.
TEST(BotCoachTest, NamesALooseHabitWithFiguresTrueOfTheRounds) {
  using Player = Choice (*)(const Previous&, std::mt19937_64&);
  using Expectation = std::optional<Choice> (*)(const Previous&);  // none: not spoken of
  struct Row {
    const char* name;
    Player player;
    Expectation expected;
    const char* words;
  };
  const Row rows[] = {
      {"half Love, 30 % Death, 20 % Zombies",
       [](const Previous&, std::mt19937_64& chance) {
         const std::uint64_t share = chance() % 10;
         return share < 5 ? Choice::Love : (share < 8 ? Choice::Death : Choice::Zombies);
       },
       [](const Previous&) { return std::optional<Choice>(Choice::Love); }, "You picked Love"},
      {"after a lost round mostly what beats the bot, otherwise anything",
       [](const Previous& p, std::mt19937_64& chance) {
         if (p.round > 0 && p.ownOutcome == Outcome::Defeat && chance() % 10 < 8) {
           return Beats(p.bot);
         }
         return RandomPick(chance);
       },
       [](const Previous& p) {
         return p.round > 0 && p.ownOutcome == Outcome::Defeat ? std::optional<Choice>(Beats(p.bot))
                                                               : std::nullopt;
       },
       "After a lost round you switched to what beats the bot's last pick"},
  };
  constexpr int Rounds = 300;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mt19937_64 chance(17);
    Coach coach;
    Previous previous{0, Choice::Love, Choice::Love, Outcome::Draw};
    int spoken = 0;
    int followed = 0;
    int won = 0;
    for (int round = 0; round < Rounds; ++round) {
      previous.round = round;
      const Choice pick = row.player(previous, chance);
      const Choice bot = RandomPick(chance);
      const std::optional<Choice> expected = row.expected(previous);
      if (expected) {
        ++spoken;
        followed += pick == *expected ? 1 : 0;
        won += pick == *expected && ResolveRound(bot, pick).outcome == Outcome::Victory ? 1 : 0;
      }
      RecordRound(coach, bot, pick);
      previous = {round + 1, bot, pick, ResolveRound(pick, bot).outcome};
    }
    const std::string figures =
        spoken == Rounds
            ? " in " + std::to_string(100 * followed / Rounds) + " % of the rounds (" +
                  std::to_string(followed) + " of " + std::to_string(Rounds) + ")"
            : " " + std::to_string(followed) + " times out of " + std::to_string(spoken);
    EXPECT_EQ(row.words + figures + "; the bot won " + std::to_string(won) + " of those rounds.",
              CoachAdvice(coach));
  }
}

// Past the counters' limit the coach stops counting rather than let a count wrap.
TEST(BotCoachTest, StopsCountingAtTheLimitOfItsCounters) {
  Coach coach;
  for (int round = 0; round < 20; ++round) {
    RecordRound(coach, Choice::Love, Choice::Zombies);
  }
  coach.rounds = std::numeric_limits<std::uint32_t>::max();
  const Coach full = coach;
  RecordRound(coach, Choice::Love, Choice::Death);
  EXPECT_EQ(full.rounds, coach.rounds);
  EXPECT_EQ(full.picked, coach.picked);
  EXPECT_EQ(full.shifted, coach.shifted);
}

}  // namespace
