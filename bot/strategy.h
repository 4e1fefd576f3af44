#pragma once

#include <array>
#include <cstdint>

#include "game/rules.h"

enum class StrategyKind { Adaptive, Random };

// splitmix64: a 64-bit random number from `state`, which it moves on. Good enough for picks and
// seeds, from eight bytes of state.
std::uint64_t NextRandom(std::uint64_t& state);

// A seed drawn from the system's source of randomness.
std::uint64_t SystemSeed();

// Chooses the bot's picks. Fed with every finished round; knows nothing of sockets. The work per
// pick and the memory stay the same however long the game runs: the history it learns from is a
// set of decayed counters, never a growing list.
class Strategy {
 public:
  Strategy(StrategyKind strategyKind, std::uint64_t seed);

  // The bot's pick for the round about to be played. It depends only on the rounds recorded so
  // far and on the generator, never on the peer's pick of this round.
  Choice NextPick();

  // Records a finished round: the bot's pick and the peer's.
  void Record(Choice own, Choice enemy);

  // How many ways of guessing the peer the adaptive strategy weighs against each other.
  static constexpr std::size_t CandidateCount = 18;

 private:
  static constexpr std::size_t PickCount = 3;
  static constexpr std::size_t PairCount = PickCount * PickCount;
  // Decayed counts of what the peer picked next in each context a predictor looks at.
  using Counts = std::array<double, PickCount>;

  Choice RandomPick();
  void Predict();

  StrategyKind kind;
  // splitmix64's state: eight bytes where std::mt19937_64 takes 2.5 KB, so that a host keeps
  // thousands of games, each with its own strategy, in little memory.
  std::uint64_t randomState;
  bool started = false;
  int ownLast = 0;  // 0..2, valid once started
  int enemyLast = 0;
  int enemyBefore = 0;
  bool haveTwo = false;
  // Predictors: overall frequency, after the peer's last pick, after its last two, after the
  // bot's last pick, after the last pair of picks, and "same as last time".
  Counts overall{};
  std::array<Counts, PickCount> afterEnemy{};
  std::array<Counts, PairCount> afterEnemyTwo{};
  std::array<Counts, PickCount> afterOwn{};
  std::array<Counts, PairCount> afterPair{};
  // For each candidate (predictor times the three ways to answer it), the pick it suggests for
  // the coming round (-1: no opinion) and its decayed score of recent wins minus losses.
  std::array<int, CandidateCount> suggestion{};
  std::array<double, CandidateCount> score{};
};
