#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "game/random.h"
#include "game/rules.h"

enum class StrategyKind { Adaptive, Random };

// A seed drawn from the system's source of randomness.
std::uint64_t SystemSeed();

// Chooses the bot's picks. Fed with every finished round; knows nothing of sockets. The work per
// pick and the memory (about 4.5 KiB) stay the same however long the game runs: it learns into
// decayed counters, tables of fixed size and the last 16 rounds, never a growing list.
//
// The adaptive strategy runs many predictors side by side: of the peer's next pick (counts over
// short and long horizons, by context, and history matching: what followed the latest earlier
// occurrence of the longest recent stretch of play) and of the bot's own next pick, which is
// what a peer that models the bot would expect. Each predictor is followed in three ways (beat the
// prediction, or expect the peer to see that coming once or twice over); a meta-level scores
// every way over several horizons and follows the leader, and plays at random while nothing leads.
class Strategy {
 public:
  Strategy(StrategyKind strategyKind, std::uint64_t seed);

  // The bot's pick for the round about to be played. It depends only on the rounds recorded so
  // far and on the generator, never on the peer's pick of this round.
  Choice NextPick();

  // Records a finished round: the bot's pick and the peer's.
  void Record(Choice own, Choice enemy);

  static constexpr std::size_t PickCount = 3;
  // Predictors of the peer's pick, then of the bot's own.
  static constexpr std::size_t PredictorCount = 24;
  // How many ways of guessing the peer the adaptive strategy weighs against each other.
  static constexpr std::size_t CandidateCount = PredictorCount * PickCount;
  // The horizons over which the meta-level scores the candidates, and over which the peer's
  // recent picks are counted.
  static constexpr std::size_t HorizonCount = 3;
  // Counts by context come in two speeds: fast to follow a change, slow to see through noise.
  static constexpr std::size_t SpeedCount = 2;
  // History matching: three histories (the pairs of picks, the peer's, the bot's), each looked up
  // at several lengths in a table of its own.
  static constexpr std::size_t HistoryCount = 3;
  static constexpr std::size_t LengthCount = 6;
  static constexpr std::size_t TableCount = HistoryCount * LengthCount;
  static constexpr std::size_t TableBytes = 2702;
  // The recent rounds kept for history matching: at least the longest length looked up.
  static constexpr std::size_t WindowRounds = 16;

 private:
  using Counts = std::array<float, PickCount>;
  static constexpr std::size_t PairCount = PickCount * PickCount;

  Choice RandomPick();
  void Score(int enemy);
  void Learn(int own, int enemy);
  void Predict();
  void PredictFromHistory();
  void Choose();

  StrategyKind kind;
  // splitmix64's state: eight bytes where std::mt19937_64 takes 2.5 KB, so that a host keeps
  // thousands of games, each with its own strategy, in little memory.
  std::uint64_t randomState;
  std::uint32_t rounds = 0;  // recorded, up to WindowRounds
  std::uint8_t windowEnd = 0;
  // The last WindowRounds rounds, as own * 3 + enemy; the newest at windowEnd - 1.
  std::array<std::uint8_t, WindowRounds> window{};

  // Counts of the peer's picks over the whole game (halved now and then, so they never overflow)
  // and over three horizons, short to long; the same for the bot's own picks.
  std::array<std::uint32_t, PickCount> enemyTotal{};
  std::array<Counts, HorizonCount> enemyRecent{};
  std::array<std::uint32_t, PickCount> ownTotal{};
  Counts ownRecent{};
  // The peer's next pick after each context, fading by occurrence, fast and slow: after its own
  // last pick, its last two, the bot's last pick, the last pair of picks.
  std::array<std::array<Counts, PickCount>, SpeedCount> afterEnemy{};
  std::array<std::array<Counts, PairCount>, SpeedCount> afterEnemyTwo{};
  std::array<std::array<Counts, PickCount>, SpeedCount> afterOwn{};
  std::array<std::array<Counts, PairCount>, SpeedCount> afterPair{};
  // The bot's own next pick after its last two and after the last pair, as a Markov player
  // watching the bot would count them.
  std::array<Counts, PairCount> ownAfterOwnTwo{};
  std::array<Counts, PairCount> ownAfterPair{};

  // History matching: per table, the round that followed the latest occurrence of each context
  // (own * 3 + enemy + 1, 0 for none) under a small tag against hash collisions; and the slot
  // of the context that the coming round will follow.
  std::array<std::uint8_t, TableBytes> followed{};
  std::array<std::uint16_t, TableCount> pendingSlot{};

  // Each predictor's guess for the coming round (-1: none); each candidate's decayed score over
  // each horizon; each horizon's leader, and the leaders' own decayed scores.
  std::array<int, PredictorCount> predicted{};
  std::array<std::array<float, CandidateCount>, HorizonCount> score{};
  std::array<std::uint8_t, HorizonCount> leader{};
  std::array<float, HorizonCount> leaderScore{};
  int chosen = -1;  // the pick to play, or -1 to play at random
};
