#include "bot/coach.h"

#include <cmath>
#include <limits>
#include <string_view>

namespace {

enum class Shift : std::uint8_t { Keep, Up, Down, None };  // None: the habit says nothing
constexpr std::size_t Won = 0;
constexpr std::size_t Lost = 1;
constexpr std::size_t Drawn = 2;

constexpr Shift K = Shift::Keep;
constexpr Shift U = Shift::Up;
constexpr Shift D = Shift::Down;
constexpr Shift N = Shift::None;

// A habit of picking from the round before: a shift from the player's own last pick for each way
// that round ended (won, lost, drawn). A whole habit names a shift for all three, a part of one
// names a single shift.
struct ShiftHabit {
  std::array<Shift, LastEndCount> shifts;
  std::string_view words;  // the start of the coach's sentence
};

constexpr std::string_view PickWords[PickCount] = {"You picked Love", "You picked Death",
                                                   "You picked Zombies"};

// Plainest first, after the fixed picks: of two habits that fit the game equally well, the
// earlier is told. After a round the player won, lost or drew, the bot's last pick is a known
// shift from the player's, so the parts are worded as a player would think of them.
constexpr ShiftHabit ShiftHabits[] = {
    {{K, K, K}, "You kept your pick from the round before"},
    {{U, U, U}, "You switched to what beats your own last pick"},
    {{K, D, U}, "You picked what beats the bot's last pick"},
    {{D, D, D}, "You switched to what your own last pick beats"},
    {{D, U, K}, "You copied the bot's last pick"},
    {{U, K, D}, "You picked what the bot's last pick beats"},
    {{K, D, K}, "You kept your pick until it lost, then switched to what beats the bot's pick,"},
    {{K, U, K}, "You kept your pick until it lost, then switched to the bot's pick,"},
    {{N, K, N}, "After a lost round you kept your pick"},
    {{N, U, N}, "After a lost round you switched to the bot's last pick"},
    {{N, D, N}, "After a lost round you switched to what beats the bot's last pick"},
    {{K, N, N}, "After a won round you kept your pick"},
    {{U, N, N}, "After a won round you switched to what beats your own last pick"},
    {{D, N, N}, "After a won round you switched to the bot's last pick"},
    {{N, N, K}, "After a draw you kept your pick"},
    {{N, N, U}, "After a draw you switched to what beats that pick"},
    {{N, N, D}, "After a draw you switched to what that pick beats"},
};

// A habit is named only when a player who picks at random would show it at least this strongly
// with a chance below e^-12 (about 1 in 160 000, by the Chernoff bound on the binomial tail), so
// that over all the habits fewer than one random player's game in 8 000 is told of one. A habit
// followed every time needs 11 rounds for that.
constexpr double ClearEvidence = 12.0;
// A whole habit is not named when the rounds after one way of ending speak for chance rather
// than for the habit's share by more than e^2 (about 7 to 1): then only a part of it is a habit.
constexpr double EvidenceAgainst = 2.0;
constexpr double Chance = 1.0 / 3.0;

// How often a habit could have been followed, was followed, and the bot won while it was.
struct Counts {
  std::uint32_t rounds = 0;
  std::uint32_t followed = 0;
  std::uint32_t won = 0;
};

Choice Beating(Choice choice) { return static_cast<Choice>(static_cast<int>(choice) % 3 + 1); }

std::size_t LastEnd(const Coach& coach) {
  switch (ResolveRound(coach.lastPeer, coach.lastBot).outcome) {
    case Outcome::Victory:
      return Won;
    case Outcome::Defeat:
      return Lost;
    case Outcome::Draw:
      break;
  }
  return Drawn;
}

Shift ShiftOf(Choice last, Choice now) {
  if (now == last) {
    return Shift::Keep;
  }
  return now == Beating(last) ? Shift::Up : Shift::Down;
}

std::size_t ShiftIndex(std::size_t lastEnd, Shift shift) {
  return lastEnd * ShiftCount + static_cast<std::size_t>(shift);
}

Counts PartCounts(const Coach& coach, std::size_t lastEnd, Shift shift) {
  const std::size_t at = ShiftIndex(lastEnd, shift);
  return {coach.after[lastEnd], coach.shifted[at], coach.shiftedWon[at]};
}

Counts CountsOf(const Coach& coach, const ShiftHabit& habit) {
  Counts sum;
  for (std::size_t end = 0; end < LastEndCount; ++end) {
    if (habit.shifts[end] != Shift::None) {
      const Counts part = PartCounts(coach, end, habit.shifts[end]);
      sum.rounds += part.rounds;
      sum.followed += part.followed;
      sum.won += part.won;
    }
  }
  return sum;
}

// The log of how much likelier `counts` are if the habit is followed with chance `share` than
// if the player picks at random.
double LogLikelihoodRatio(const Counts& counts, double share) {
  double ratio = 0.0;
  if (counts.followed > 0) {
    ratio += counts.followed * std::log(share / Chance);
  }
  if (counts.followed < counts.rounds) {
    ratio += (counts.rounds - counts.followed) * std::log((1.0 - share) / (1.0 - Chance));
  }
  return ratio;
}

// Taken at the habit's own share, the ratio is the exponent of the Chernoff bound on the chance
// that a random player follows the habit at least this often.
bool IsClear(const Counts& counts) {
  return counts.rounds > 0 && counts.followed > Chance * counts.rounds &&
         LogLikelihoodRatio(counts, static_cast<double>(counts.followed) / counts.rounds) >=
             ClearEvidence;
}

bool NoPartSpeaksAgainst(const Coach& coach, const ShiftHabit& habit, const Counts& whole) {
  const double share = static_cast<double>(whole.followed) / whole.rounds;
  for (std::size_t end = 0; end < LastEndCount; ++end) {
    if (habit.shifts[end] != Shift::None &&
        LogLikelihoodRatio(PartCounts(coach, end, habit.shifts[end]), share) < -EvidenceAgainst) {
      return false;
    }
  }
  return true;
}

// The rounds the bot won while the habit was followed, less the share of them that chance
// would have brought: a habit followed in a third of its rounds is worth nothing, however many
// rounds it spans.
double WonFrom(const Counts& counts) {
  return counts.won * (1.0 - Chance * counts.rounds / counts.followed);
}

// The habit named so far: its words, its counts, and what the bot won from it.
struct Named {
  std::string_view words;
  bool fixedPick = false;
  Counts counts;
  double worth = 0.0;
};

void Weigh(Named& best, std::string_view words, bool fixedPick, const Counts& counts) {
  if (!IsClear(counts)) {
    return;
  }
  // A clear habit is told even when the bot won nothing from it: it is still what stood out.
  const double worth = WonFrom(counts);
  if (best.words.empty() || worth > best.worth) {
    best = {words, fixedPick, counts, worth};
  }
}

std::string Figures(const Named& named) {
  const Counts& counts = named.counts;
  const std::string followed = std::to_string(counts.followed);
  const std::string rounds = std::to_string(counts.rounds);
  if (named.fixedPick) {
    // Rounded down, so that a share short of all rounds never reads as 100 %.
    const std::uint64_t percent = 100ULL * counts.followed / counts.rounds;
    return " in " + std::to_string(percent) + " % of the rounds (" + followed + " of " + rounds +
           ")";
  }
  return " " + followed + " times out of " + rounds;
}

}  // namespace

void RecordRound(Coach& coach, Choice bot, Choice peer) {
  // Every counter is at most `rounds`; stopping here keeps them all exact.
  if (coach.rounds == std::numeric_limits<std::uint32_t>::max()) {
    return;
  }
  const std::uint32_t botWon = ResolveRound(bot, peer).outcome == Outcome::Victory ? 1 : 0;
  ++coach.picked[ChoiceIndex(peer)];
  coach.pickedWon[ChoiceIndex(peer)] += botWon;
  if (coach.rounds > 0) {
    const std::size_t lastEnd = LastEnd(coach);
    const std::size_t at = ShiftIndex(lastEnd, ShiftOf(coach.lastPeer, peer));
    ++coach.after[lastEnd];
    ++coach.shifted[at];
    coach.shiftedWon[at] += botWon;
  }
  ++coach.rounds;
  coach.lastBot = bot;
  coach.lastPeer = peer;
}

std::string CoachAdvice(const Coach& coach) {
  if (coach.rounds == 0) {
    return {};
  }
  Named best;
  for (std::size_t pick = 0; pick < PickCount; ++pick) {
    Weigh(best, PickWords[pick], true, {coach.rounds, coach.picked[pick], coach.pickedWon[pick]});
  }
  for (const ShiftHabit& habit : ShiftHabits) {
    const Counts counts = CountsOf(coach, habit);
    if (counts.rounds > 0 && NoPartSpeaksAgainst(coach, habit, counts)) {
      Weigh(best, habit.words, false, counts);
    }
  }
  if (best.words.empty()) {
    return "No habit stood out in " + std::to_string(coach.rounds) +
           (coach.rounds == 1 ? " round." : " rounds.");
  }
  return std::string(best.words) + Figures(best) + "; the bot won " +
         std::to_string(best.counts.won) + " of those rounds.";
}
