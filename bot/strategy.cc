#include "bot/strategy.h"

#include <random>

namespace {

// How fast old rounds fade: a context's counts, and a candidate's score, lose this share of
// their weight with every round they take part in.
constexpr double CountDecay = 0.9;
constexpr double ScoreDecay = 0.85;
// The best candidate is followed only when its recent score is at least this far ahead of even.
constexpr double Margin = 1.0;
constexpr int NoOpinion = -1;

// Picks as 0..2 in menu order: each one beats the one before it, round the circle.
int Index(Choice choice) { return static_cast<int>(choice) - 1; }
Choice FromIndex(int index) { return static_cast<Choice>(index + 1); }
int Beating(int pick) { return (pick + 1) % 3; }

// +1 when `own` beats `enemy`, -1 when it loses, 0 on a draw.
int Score(int own, int enemy) {
  const int difference = (own - enemy + 3) % 3;
  return difference == 1 ? 1 : (difference == 2 ? -1 : 0);
}

// The pick with the clearly highest count, or NoOpinion when none stands out.
int Likeliest(const std::array<double, 3>& counts) {
  int best = 0;
  for (int pick = 1; pick < 3; ++pick) {
    if (counts[static_cast<std::size_t>(pick)] > counts[static_cast<std::size_t>(best)]) {
      best = pick;
    }
  }
  for (int pick = 0; pick < 3; ++pick) {
    if (pick != best &&
        counts[static_cast<std::size_t>(pick)] >= counts[static_cast<std::size_t>(best)]) {
      return NoOpinion;
    }
  }
  return best;
}

void Count(std::array<double, 3>& counts, int enemy) {
  for (double& count : counts) {
    count *= CountDecay;
  }
  counts[static_cast<std::size_t>(enemy)] += 1.0;
}

std::size_t Pair(int first, int second) {
  return static_cast<std::size_t>(first) * 3 + static_cast<std::size_t>(second);
}

}  // namespace

std::uint64_t NextRandom(std::uint64_t& state) {
  constexpr std::uint64_t Step = 0x9e3779b97f4a7c15ULL;
  constexpr std::uint64_t FirstFactor = 0xbf58476d1ce4e5b9ULL;
  constexpr std::uint64_t SecondFactor = 0x94d049bb133111ebULL;
  constexpr unsigned FirstShift = 30;
  constexpr unsigned SecondShift = 27;
  constexpr unsigned LastShift = 31;
  std::uint64_t mixed = (state += Step);
  mixed = (mixed ^ (mixed >> FirstShift)) * FirstFactor;
  mixed = (mixed ^ (mixed >> SecondShift)) * SecondFactor;
  return mixed ^ (mixed >> LastShift);
}

std::uint64_t SystemSeed() {
  constexpr unsigned WordBits = 32;  // random_device yields 32 bits at a time
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << WordBits) ^ device();
}

Strategy::Strategy(StrategyKind strategyKind, std::uint64_t seed)
    : kind(strategyKind), randomState(seed) {
  suggestion.fill(NoOpinion);
}

Choice Strategy::RandomPick() {
  // 2^64 is one more than a multiple of 3: the bias is one in 6 * 10^18.
  return FromIndex(static_cast<int>(NextRandom(randomState) % PickCount));
}

Choice Strategy::NextPick() {
  if (kind == StrategyKind::Random) {
    return RandomPick();
  }
  std::size_t best = 0;
  for (std::size_t candidate = 1; candidate < CandidateCount; ++candidate) {
    if (score[candidate] > score[best]) {
      best = candidate;
    }
  }
  if (suggestion[best] == NoOpinion || score[best] < Margin) {
    return RandomPick();
  }
  return FromIndex(suggestion[best]);
}

// Fills in each candidate's suggestion for the coming round from what the predictors expect.
void Strategy::Predict() {
  const std::array<int, 6> predictions = {
      Likeliest(overall),
      Likeliest(afterEnemy[static_cast<std::size_t>(enemyLast)]),
      haveTwo ? Likeliest(afterEnemyTwo[Pair(enemyBefore, enemyLast)]) : NoOpinion,
      Likeliest(afterOwn[static_cast<std::size_t>(ownLast)]),
      Likeliest(afterPair[Pair(ownLast, enemyLast)]),
      enemyLast,
  };
  std::size_t candidate = 0;
  for (const int predicted : predictions) {
    // Beat the prediction; or expect the peer to see that coming once or twice over.
    int answer = predicted == NoOpinion ? NoOpinion : Beating(predicted);
    for (int turn = 0; turn < 3; ++turn) {
      suggestion[candidate++] = answer;
      answer = answer == NoOpinion ? NoOpinion : Beating(answer);
    }
  }
}

void Strategy::Record(Choice own, Choice enemy) {
  if (kind == StrategyKind::Random) {
    return;
  }
  const int ownPick = Index(own);
  const int enemyPick = Index(enemy);
  for (std::size_t candidate = 0; candidate < CandidateCount; ++candidate) {
    score[candidate] *= ScoreDecay;
    if (suggestion[candidate] != NoOpinion) {
      score[candidate] += Score(suggestion[candidate], enemyPick);
    }
  }
  Count(overall, enemyPick);
  if (started) {
    Count(afterEnemy[static_cast<std::size_t>(enemyLast)], enemyPick);
    Count(afterOwn[static_cast<std::size_t>(ownLast)], enemyPick);
    Count(afterPair[Pair(ownLast, enemyLast)], enemyPick);
    if (haveTwo) {
      Count(afterEnemyTwo[Pair(enemyBefore, enemyLast)], enemyPick);
    }
    haveTwo = true;
  }
  enemyBefore = enemyLast;
  enemyLast = enemyPick;
  ownLast = ownPick;
  started = true;
  Predict();
}
