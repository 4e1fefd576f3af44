#include "bench/arena_field.h"

#include <array>
#include <cstddef>
#include <utility>

#include "bot/strategy.h"
#include "game/rules.h"

namespace {

constexpr int Picks = 3;
constexpr int NoPick = -1;
// The longest stretch of history a matching player compares.
constexpr std::size_t MatchLimit = 20;

int Beat(int pick) { return (pick + 1) % Picks; }

int RandomPick(std::uint64_t& state) {
  return static_cast<int>(NextRandom(state) % static_cast<std::uint64_t>(Picks));
}

// A number in [0, 1) from the top 53 bits of a draw.
double RandomShare(std::uint64_t& state) {
  constexpr int FractionBits = 53;
  return static_cast<double>(NextRandom(state) >> (64 - FractionBits)) / (1ULL << FractionBits);
}

// The index of what followed the most recent earlier occurrence of the longest ending of
// `symbols` (at most MatchLimit long), or NoPick when not even the last symbol occurred before.
int AfterLongestMatch(const std::vector<int>& symbols) {
  const std::size_t size = symbols.size();
  int best = NoPick;
  std::size_t bestLength = 0;
  for (std::size_t end = size - (size > 0 ? 1 : 0); end > 0 && bestLength < MatchLimit; --end) {
    std::size_t length = 0;
    while (length < MatchLimit && length < end &&
           symbols[end - 1 - length] == symbols[size - 1 - length]) {
      ++length;
    }
    if (length > bestLength) {
      bestLength = length;
      best = static_cast<int>(end);
    }
  }
  return best;
}

// The most frequent value in `picks` (the lowest on a tie), or NoPick for an empty list.
int MostFrequent(const std::vector<int>& picks) {
  if (picks.empty()) {
    return NoPick;
  }
  std::array<int, Picks> counts{};
  for (const int pick : picks) {
    ++counts[static_cast<std::size_t>(pick)];
  }
  int best = 0;
  for (int pick = 1; pick < Picks; ++pick) {
    if (counts[static_cast<std::size_t>(pick)] > counts[static_cast<std::size_t>(best)]) {
      best = pick;
    }
  }
  return best;
}

// The pick that wins against `seen`'s enemy if its next pick is `predicted`; NoPick passes on.
int Against(int predicted) { return predicted == NoPick ? NoPick : Beat(predicted); }

// Both sides' picks of each round as one symbol, kept up to date from what a player has seen.
void CatchUp(std::vector<int>& joint, const Seen& seen) {
  while (joint.size() < seen.own.size()) {
    const std::size_t round = joint.size();
    joint.push_back(seen.own[round] * Picks + seen.enemy[round]);
  }
}

Mind Constant(std::uint64_t) {
  return [](const Seen&) { return 2; };
}

Mind Cycle(std::uint64_t) {
  return [](const Seen& seen) { return static_cast<int>(seen.own.size() % Picks); };
}

Mind BeatsLast(std::uint64_t) {
  return [](const Seen& seen) { return seen.enemy.empty() ? 0 : Beat(seen.enemy.back()); };
}

Mind WinStayLoseShift(std::uint64_t) {
  return [](const Seen& seen) {
    if (seen.own.empty()) {
      return 1;
    }
    const bool lost = seen.enemy.back() == Beat(seen.own.back());
    return lost ? Beat(seen.enemy.back()) : seen.own.back();
  };
}

Mind Biased(std::uint64_t seed) {
  constexpr double LoveShare = 0.5;
  constexpr double LoveOrDeathShare = 0.8;
  return [state = seed](const Seen&) mutable {
    const double share = RandomShare(state);
    return share < LoveShare ? 0 : (share < LoveOrDeathShare ? 1 : 2);
  };
}

// Answers the enemy's last pick: copies it, then plays what it beats, then what beats it,
// changing the rule every 40 rounds.
Mind ChangingReaction(std::uint64_t) {
  constexpr std::size_t Period = 40;
  static constexpr int Shifts[] = {0, 2, 1};
  return [](const Seen& seen) {
    if (seen.enemy.empty()) {
      return 0;
    }
    return (seen.enemy.back() + Shifts[seen.own.size() / Period % Picks]) % Picks;
  };
}

// Beats the enemy's most frequent pick of the match.
Mind FrequencyCounter(std::uint64_t seed) {
  return [state = seed](const Seen& seen) mutable {
    const int pick = Against(MostFrequent(seen.enemy));
    return pick == NoPick ? RandomPick(state) : pick;
  };
}

// Counts what the enemy picked after each pair of its last two picks, slowly forgetting, and beats
// the likeliest.
Mind Markov(std::uint64_t seed) {
  constexpr double Keep = 0.98;
  using Counts = std::array<double, Picks>;
  return [state = seed, counts = std::array<Counts, Picks * Picks>{}](const Seen& seen) mutable {
    const std::size_t rounds = seen.enemy.size();
    auto context = [&](std::size_t end) {
      return static_cast<std::size_t>(seen.enemy[end - 2] * Picks + seen.enemy[end - 1]);
    };
    if (rounds >= 3) {
      Counts& seenAfter = counts[context(rounds - 1)];
      for (double& count : seenAfter) {
        count *= Keep;
      }
      seenAfter[static_cast<std::size_t>(seen.enemy.back())] += 1;
    }
    if (rounds < 2) {
      return RandomPick(state);
    }
    const Counts& next = counts[context(rounds)];
    std::size_t likeliest = 0;
    for (std::size_t pick = 1; pick < next.size(); ++pick) {
      likeliest = next[pick] > next[likeliest] ? pick : likeliest;
    }
    return next[likeliest] > 0 ? Beat(static_cast<int>(likeliest)) : RandomPick(state);
  };
}

// Finds the longest ending of the match's history that happened before and beats what the enemy
// picked after it then.
Mind HistoryMatcher(std::uint64_t seed) {
  return [state = seed, joint = std::vector<int>{}](const Seen& seen) mutable {
    CatchUp(joint, seen);
    const int after = AfterLongestMatch(joint);
    return after == NoPick ? RandomPick(state) : Beat(seen.enemy[static_cast<std::size_t>(after)]);
  };
}

// Several predictors, of the enemy and of itself as the enemy would model it, each followed as
// is and turned once and twice round the circle; it plays the one with the best recent score,
// and at random while none scores above zero.
Mind MetaPredictor(std::uint64_t seed) {
  constexpr std::size_t Predictors = 6;
  constexpr std::size_t Candidates = Predictors * Picks;
  constexpr double Keep = 0.95;
  struct State {
    std::uint64_t random;
    std::vector<int> joint;
    std::array<int, Candidates> suggested;
    std::array<double, Candidates> score;
  };
  State start{seed, {}, {}, {}};
  start.suggested.fill(NoPick);
  return [state = std::move(start)](const Seen& seen) mutable {
    if (!seen.enemy.empty()) {
      const int enemy = seen.enemy.back();
      for (std::size_t candidate = 0; candidate < Candidates; ++candidate) {
        state.score[candidate] *= Keep;
        const int suggested = state.suggested[candidate];
        if (suggested != NoPick) {
          state.score[candidate] +=
              suggested == Beat(enemy) ? 1 : (enemy == Beat(suggested) ? -1 : 0);
        }
      }
    }
    CatchUp(state.joint, seen);
    const int afterJoint = AfterLongestMatch(state.joint);
    const int afterEnemy = AfterLongestMatch(seen.enemy);
    const int afterOwn = AfterLongestMatch(seen.own);
    auto at = [](const std::vector<int>& picks, int index) {
      return index == NoPick ? NoPick : picks[static_cast<std::size_t>(index)];
    };
    const std::array<int, Predictors> picks = {
        Against(at(seen.enemy, afterJoint)),      Against(at(seen.enemy, afterEnemy)),
        Against(MostFrequent(seen.enemy)),        Against(Against(at(seen.own, afterJoint))),
        Against(Against(at(seen.own, afterOwn))), Against(Against(MostFrequent(seen.own))),
    };
    for (std::size_t predictor = 0; predictor < Predictors; ++predictor) {
      for (int turn = 0; turn < Picks; ++turn) {
        const int pick = picks[predictor];
        state.suggested[predictor * Picks + static_cast<std::size_t>(turn)] =
            pick == NoPick ? NoPick : (pick + turn) % Picks;
      }
    }
    std::size_t best = 0;
    for (std::size_t candidate = 1; candidate < Candidates; ++candidate) {
      best = state.score[candidate] > state.score[best] ? candidate : best;
    }
    const int pick = state.suggested[best];
    return pick == NoPick || state.score[best] <= 0 ? RandomPick(state.random) : pick;
  };
}

Mind Uniform(std::uint64_t seed) {
  return [state = seed](const Seen&) mutable { return RandomPick(state); };
}

// `inner`, replaced by a random pick in `share` of the rounds. The inner player is asked every
// round, so that its own state stays in step.
Entrant WithNoise(const Entrant& inner, int percent) {
  constexpr double Percent = 100.0;
  const double share = percent / Percent;
  const auto make = inner.make;
  return {inner.name + " +" + std::to_string(percent) + "% noise",
          [make, share](std::uint64_t seed) -> Mind {
            return [mind = make(seed), state = ~seed, share](const Seen& seen) mutable {
              const int pick = mind(seen);
              return RandomShare(state) < share ? RandomPick(state) : pick;
            };
          }};
}

}  // namespace

Entrant BotEntrant(const std::string& name, std::uint64_t seedOffset) {
  return {name, [seedOffset](std::uint64_t seed) -> Mind {
            return [bot = Strategy(StrategyKind::Adaptive, seed + seedOffset)](
                       const Seen& seen) mutable {
              if (!seen.own.empty()) {
                bot.Record(static_cast<Choice>(seen.own.back() + 1),
                           static_cast<Choice>(seen.enemy.back() + 1));
              }
              return static_cast<int>(bot.NextPick()) - 1;
            };
          }};
}

std::vector<Entrant> Field() {
  const std::vector<Entrant> kinds = {
      {ExactHabitNames[0], Constant},
      {ExactHabitNames[1], Cycle},
      {ExactHabitNames[2], BeatsLast},
      {ExactHabitNames[3], WinStayLoseShift},
      {BiasedHabitName, Biased},
      {"changing reaction", ChangingReaction},
      {"frequency counter", FrequencyCounter},
      {"markov", Markov},
      {"history matcher", HistoryMatcher},
      {"meta predictor", MetaPredictor},
  };
  constexpr int SomeNoise = 10;
  constexpr int MuchNoise = 30;
  std::vector<Entrant> field = kinds;
  for (const int percent : {SomeNoise, MuchNoise}) {
    for (const Entrant& kind : kinds) {
      field.push_back(WithNoise(kind, percent));
    }
  }
  field.push_back({UniformName, Uniform});
  constexpr std::uint64_t SecondBotOffset = 0x5eed;
  field.push_back(BotEntrant("second bot", SecondBotOffset));
  return field;
}
