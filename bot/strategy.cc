#include "bot/strategy.h"

#include <algorithm>
#include <random>

namespace {

constexpr int Picks = 3;
constexpr int NoOpinion = -1;

// How long each count remembers: the share of its weight it keeps per round (or, for counts by
// context, per occurrence of the context). The whole-game counts keep everything.
constexpr std::array<float, Strategy::HorizonCount> EnemyKeep = {0.7F, 0.9F, 0.98F};
constexpr float OwnKeep = 0.9F;
constexpr std::array<float, Strategy::SpeedCount> ContextKeep = {0.7F, 0.95F};
constexpr float OwnContextKeep = 0.97F;
// Whole-game counts are halved when one reaches this, which keeps their proportions.
constexpr std::uint32_t TotalCeiling = 1U << 30U;

// The meta-level: how long a candidate's score remembers over each horizon, short to long, and
// how long a horizon's leader's record does.
constexpr std::array<float, Strategy::HorizonCount> ScoreKeep = {0.8F, 0.95F, 0.995F};
constexpr float LeaderKeep = 0.97F;
// A leader is followed only while its average result per round over its horizon is at least
// this far above even; otherwise nothing leads and the bot plays at random.
constexpr float LeadMargin = 0.1F;

// History matching: the lengths looked up in each history (pairs, the peer's, the bot's), and
// how many symbols each history has.
constexpr std::array<std::array<std::uint32_t, Strategy::LengthCount>, Strategy::HistoryCount>
    Lengths = {{{1, 2, 3, 4, 6, 8}, {1, 2, 3, 5, 7, 10}, {1, 2, 3, 5, 7, 10}}};
constexpr std::array<std::uint32_t, Strategy::HistoryCount> Bases = {9, 3, 3};
// A table holds every context of its length when they fit, or hashes them into this many slots.
constexpr std::uint32_t HashedSlots = 256;
constexpr unsigned TagShift = 12;  // a pending slot is its index, with the tag in the top bits
constexpr std::uint16_t NoSlot = 0xffff;
constexpr unsigned EntryTagShift = 4;
constexpr std::uint8_t EntryRound = 0xf;

constexpr std::uint32_t TableSlots(std::size_t table) {
  const std::size_t history = table / Strategy::LengthCount;
  std::uint32_t contexts = 1;
  for (std::uint32_t step = 0;
       step < Lengths[history][table % Strategy::LengthCount] && contexts < HashedSlots; ++step) {
    contexts *= Bases[history];
  }
  return contexts < HashedSlots ? contexts : HashedSlots;
}

constexpr std::array<std::uint32_t, Strategy::TableCount + 1> TableOffsets() {
  std::array<std::uint32_t, Strategy::TableCount + 1> offsets{};
  for (std::size_t table = 0; table < Strategy::TableCount; ++table) {
    offsets[table + 1] = offsets[table] + TableSlots(table);
  }
  return offsets;
}
constexpr std::array<std::uint32_t, Strategy::TableCount + 1> Offsets = TableOffsets();
static_assert(Offsets.back() == Strategy::TableBytes, "the tables fill the bytes kept for them");
static_assert(Offsets.back() < (1U << TagShift), "a slot's index leaves room for its tag");
static_assert(Lengths[0].back() <= Strategy::WindowRounds &&
                  Lengths[1].back() <= Strategy::WindowRounds &&
                  Lengths[2].back() <= Strategy::WindowRounds,
              "the window holds the longest stretch looked up");

// The predictors, in the order of `predicted`: the peer's next pick first, then the bot's own.
enum Predictor : std::size_t {
  EnemyTotal,
  EnemyRecent,                                             // one per horizon
  EnemyAfterEnemy = EnemyRecent + Strategy::HorizonCount,  // fast, then slow
  EnemyAfterEnemyTwo = EnemyAfterEnemy + Strategy::SpeedCount,
  EnemyAfterOwn = EnemyAfterEnemyTwo + Strategy::SpeedCount,
  EnemyAfterPair = EnemyAfterOwn + Strategy::SpeedCount,
  EnemyRepeats = EnemyAfterPair + Strategy::SpeedCount,
  EnemyMatched,  // one per history
  OwnTotal = EnemyMatched + Strategy::HistoryCount,
  OwnRecent,
  OwnAfterOwnTwo,
  OwnAfterPair,
  OwnRepeats,
  OwnMatched,  // one per history
  PredictorEnd = OwnMatched + Strategy::HistoryCount,
};
static_assert(PredictorEnd == Strategy::PredictorCount, "every predictor has its place");

// Kept small so that a host holds thousands of games at once.
constexpr std::size_t StateLimit = 8192;
static_assert(sizeof(Strategy) <= StateLimit, "a game's strategy fits in 8 KiB");

// Picks as 0..2 in menu order: each one beats the one before it, round the circle.
int Index(Choice choice) { return static_cast<int>(ChoiceIndex(choice)); }
Choice FromIndex(int index) { return static_cast<Choice>(index + 1); }
constexpr std::size_t At(int index) { return static_cast<std::size_t>(index); }

// +1 when `own` beats `enemy`, -1 when it loses, 0 on a draw.
constexpr int Result(int own, int enemy) {
  const int difference = (own - enemy + Picks) % Picks;
  return difference == 1 ? 1 : (difference == 2 ? -1 : 0);
}

// A candidate's result by its predictor's guess (offset by one: 0 for no guess), the peer's
// actual pick and the candidate's turn: a table, because every candidate is scored every round.
using TurnResults = std::array<float, Strategy::PickCount>;
using ResultTable =
    std::array<std::array<TurnResults, Strategy::PickCount>, Strategy::PickCount + 1>;
constexpr ResultTable MakeCandidateResults() {
  ResultTable table{};
  for (int guess = 0; guess < Picks; ++guess) {
    for (int enemy = 0; enemy < Picks; ++enemy) {
      for (int turn = 0; turn < Picks; ++turn) {
        table[At(guess + 1)][At(enemy)][At(turn)] =
            static_cast<float>(Result((guess + 1 + turn) % Picks, enemy));
      }
    }
  }
  return table;
}
constexpr ResultTable CandidateResults = MakeCandidateResults();

// The pick with the clearly highest count, or NoOpinion when none stands out. Written out for
// three picks: it runs some twenty times a round, and a loop's branches cost more than the sums.
template <typename Count>
int Likeliest(const std::array<Count, Strategy::PickCount>& counts) {
  static_assert(Strategy::PickCount == 3, "written out for three picks");
  const Count love = counts[0];
  const Count death = counts[1];
  const Count zombies = counts[2];
  if (love > death && love > zombies) {
    return 0;
  }
  if (death > love && death > zombies) {
    return 1;
  }
  if (zombies > love && zombies > death) {
    return 2;
  }
  return NoOpinion;
}

// The first candidate with the highest score: the highest score is found first, on eight lanes
// side by side (no comparison waits for the one before it), then the first candidate that has it.
std::size_t Leader(const std::array<float, Strategy::CandidateCount>& scores) {
  constexpr std::size_t Lanes = 8;
  static_assert(Strategy::CandidateCount % Lanes == 0, "the candidates fill the lanes");
  std::array<float, Lanes> lanes{};
  std::copy_n(scores.begin(), Lanes, lanes.begin());
  for (std::size_t candidate = Lanes; candidate < Strategy::CandidateCount; candidate += Lanes) {
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
      lanes[lane] = std::max(lanes[lane], scores[candidate + lane]);
    }
  }
  const float best = *std::max_element(lanes.begin(), lanes.end());
  return static_cast<std::size_t>(std::find(scores.begin(), scores.end(), best) - scores.begin());
}

void Count(float keep, std::array<float, Strategy::PickCount>& counts, int pick) {
  for (float& count : counts) {
    count *= keep;
  }
  counts[At(pick)] += 1.0F;
}

void CountAll(std::array<std::uint32_t, Strategy::PickCount>& counts, int pick) {
  if (++counts[At(pick)] >= TotalCeiling) {
    for (std::uint32_t& count : counts) {
      count /= 2;
    }
  }
}

std::size_t Pair(int first, int second) { return At(first) * Picks + At(second); }

// The slot, with its tag, that the context with value `value` takes in table `table`.
std::uint16_t SlotOf(std::size_t table, std::uint32_t value) {
  if (Offsets[table + 1] - Offsets[table] < HashedSlots) {
    return static_cast<std::uint16_t>(Offsets[table] + value);
  }
  constexpr std::uint32_t Golden = 2654435761U;  // Knuth's multiplicative hash
  constexpr unsigned IndexShift = 24;
  constexpr unsigned TagBitsShift = 20;
  constexpr std::uint32_t TagMask = 0xf;
  const std::uint32_t hash = value * Golden;
  const std::uint32_t tag = (hash >> TagBitsShift) & TagMask;
  return static_cast<std::uint16_t>((Offsets[table] + (hash >> IndexShift)) | (tag << TagShift));
}

}  // namespace

std::uint64_t SystemSeed() {
  constexpr unsigned WordBits = 32;  // random_device yields 32 bits at a time
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << WordBits) ^ device();
}

Strategy::Strategy(StrategyKind strategyKind, std::uint64_t seed)
    : kind(strategyKind), randomState(seed) {
  pendingSlot.fill(NoSlot);
  predicted.fill(NoOpinion);
}

Choice Strategy::RandomPick() {
  // 2^64 is one more than a multiple of 3: the bias is one in 6 * 10^18.
  return FromIndex(static_cast<int>(NextRandom(randomState) % PickCount));
}

Choice Strategy::NextPick() {
  if (kind == StrategyKind::Random || chosen == NoOpinion) {
    return RandomPick();
  }
  return FromIndex(chosen);
}

void Strategy::Record(Choice own, Choice enemy) {
  if (kind == StrategyKind::Random) {
    return;
  }
  const int enemyPick = Index(enemy);
  Score(enemyPick);
  Learn(Index(own), enemyPick);
  Predict();
  Choose();
}

// Candidate `turn` of a predictor plays the pick that beats its prediction, turned `turn` times
// further round the circle: 0 beats the predicted pick, 1 beats the answer to it, 2 the answer to
// that. For a prediction of the bot's own pick, 1 is the natural one.
void Strategy::Score(int enemy) {
  std::array<float, CandidateCount> results{};
  for (std::size_t predictor = 0; predictor < PredictorCount; ++predictor) {
    const auto& turns = CandidateResults[At(predicted[predictor] + 1)][At(enemy)];
    for (std::size_t turn = 0; turn < PickCount; ++turn) {
      results[predictor * PickCount + turn] = turns[turn];
    }
  }
  // Horizon by horizon, so that the compiler can run each loop over several candidates at once.
  for (std::size_t horizon = 0; horizon < HorizonCount; ++horizon) {
    for (std::size_t candidate = 0; candidate < CandidateCount; ++candidate) {
      score[horizon][candidate] =
          score[horizon][candidate] * ScoreKeep[horizon] + results[candidate];
    }
    leaderScore[horizon] = leaderScore[horizon] * LeaderKeep + results[leader[horizon]];
  }
}

void Strategy::Learn(int own, int enemy) {
  CountAll(enemyTotal, enemy);
  CountAll(ownTotal, own);
  for (std::size_t horizon = 0; horizon < HorizonCount; ++horizon) {
    Count(EnemyKeep[horizon], enemyRecent[horizon], enemy);
  }
  Count(OwnKeep, ownRecent, own);
  if (rounds >= 1) {
    const int ownLast = window[(windowEnd + WindowRounds - 1) % WindowRounds] / Picks;
    const int enemyLast = window[(windowEnd + WindowRounds - 1) % WindowRounds] % Picks;
    for (std::size_t speed = 0; speed < SpeedCount; ++speed) {
      Count(ContextKeep[speed], afterEnemy[speed][At(enemyLast)], enemy);
      Count(ContextKeep[speed], afterOwn[speed][At(ownLast)], enemy);
      Count(ContextKeep[speed], afterPair[speed][Pair(ownLast, enemyLast)], enemy);
    }
    Count(OwnContextKeep, ownAfterPair[Pair(ownLast, enemyLast)], own);
    if (rounds >= 2) {
      const int before = window[(windowEnd + WindowRounds - 2) % WindowRounds];
      for (std::size_t speed = 0; speed < SpeedCount; ++speed) {
        Count(ContextKeep[speed], afterEnemyTwo[speed][Pair(before % Picks, enemyLast)], enemy);
      }
      Count(OwnContextKeep, ownAfterOwnTwo[Pair(before / Picks, ownLast)], own);
    }
  }
  const auto round = static_cast<std::uint8_t>(own * Picks + enemy);
  for (const std::uint16_t slot : pendingSlot) {
    if (slot != NoSlot) {
      followed[slot & ((1U << TagShift) - 1)] = static_cast<std::uint8_t>(
          ((static_cast<unsigned>(slot) >> TagShift) << EntryTagShift) | (round + 1U));
    }
  }
  window[windowEnd] = round;
  windowEnd = static_cast<std::uint8_t>((windowEnd + 1) % WindowRounds);
  rounds = rounds < WindowRounds ? rounds + 1 : rounds;
}

void Strategy::Predict() {
  const std::uint8_t newest = window[(windowEnd + WindowRounds - 1) % WindowRounds];
  const std::uint8_t previous = window[(windowEnd + WindowRounds - 2) % WindowRounds];
  const int ownLast = newest / Picks;
  const int enemyLast = newest % Picks;
  const bool haveTwo = rounds >= 2;
  predicted[EnemyTotal] = Likeliest(enemyTotal);
  for (std::size_t horizon = 0; horizon < HorizonCount; ++horizon) {
    predicted[EnemyRecent + horizon] = Likeliest(enemyRecent[horizon]);
  }
  for (std::size_t speed = 0; speed < SpeedCount; ++speed) {
    predicted[EnemyAfterEnemy + speed] = Likeliest(afterEnemy[speed][At(enemyLast)]);
    predicted[EnemyAfterEnemyTwo + speed] =
        haveTwo ? Likeliest(afterEnemyTwo[speed][Pair(previous % Picks, enemyLast)]) : NoOpinion;
    predicted[EnemyAfterOwn + speed] = Likeliest(afterOwn[speed][At(ownLast)]);
    predicted[EnemyAfterPair + speed] = Likeliest(afterPair[speed][Pair(ownLast, enemyLast)]);
  }
  predicted[EnemyRepeats] = enemyLast;
  predicted[OwnTotal] = Likeliest(ownTotal);
  predicted[OwnRecent] = Likeliest(ownRecent);
  predicted[OwnAfterOwnTwo] =
      haveTwo ? Likeliest(ownAfterOwnTwo[Pair(previous / Picks, ownLast)]) : NoOpinion;
  predicted[OwnAfterPair] = Likeliest(ownAfterPair[Pair(ownLast, enemyLast)]);
  predicted[OwnRepeats] = ownLast;
  PredictFromHistory();
}

// For each history, finds the contexts that end with the newest round, remembers their slots for
// the next Learn, and predicts from the longest one that occurred before.
void Strategy::PredictFromHistory() {
  for (std::size_t history = 0; history < HistoryCount; ++history) {
    std::uint32_t value = 0;
    std::uint32_t contexts = 1;
    std::size_t length = 0;
    int foundOwn = NoOpinion;
    int foundEnemy = NoOpinion;
    for (std::uint32_t depth = 1; depth <= rounds && length < LengthCount; ++depth) {
      const std::uint8_t round = window[(windowEnd + WindowRounds - depth) % WindowRounds];
      const std::uint32_t symbol =
          history == 0 ? round : (history == 1 ? round % Picks : round / Picks);
      value += symbol * contexts;
      contexts *= Bases[history];
      if (depth != Lengths[history][length]) {
        continue;
      }
      const std::size_t table = history * LengthCount + length;
      const std::uint16_t slot = SlotOf(table, value);
      pendingSlot[table] = slot;
      const std::uint8_t entry = followed[slot & ((1U << TagShift) - 1)];
      if ((entry & EntryRound) != 0 && (entry >> EntryTagShift) == (slot >> TagShift)) {
        foundOwn = ((entry & EntryRound) - 1) / Picks;
        foundEnemy = ((entry & EntryRound) - 1) % Picks;
      }
      ++length;
    }
    for (; length < LengthCount; ++length) {
      pendingSlot[history * LengthCount + length] = NoSlot;
    }
    predicted[EnemyMatched + history] = foundEnemy;
    predicted[OwnMatched + history] = foundOwn;
  }
}

// Each horizon's leader is the candidate with the best score over it; the bot follows the leader
// of the horizon whose leaders have done best lately, while that one leads clearly enough.
void Strategy::Choose() {
  for (std::size_t horizon = 0; horizon < HorizonCount; ++horizon) {
    leader[horizon] = static_cast<std::uint8_t>(Leader(score[horizon]));
  }
  std::size_t horizon = 0;
  for (std::size_t other = 1; other < HorizonCount; ++other) {
    if (leaderScore[other] > leaderScore[horizon]) {
      horizon = other;
    }
  }
  const std::size_t candidate = leader[horizon];
  const int guess = predicted[candidate / PickCount];
  const float average = score[horizon][candidate] * (1.0F - ScoreKeep[horizon]);
  chosen = guess == NoOpinion || average < LeadMargin
               ? NoOpinion
               : (guess + 1 + static_cast<int>(candidate % PickCount)) % Picks;
}
