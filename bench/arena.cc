// The bot's strategy in process against a field of opponents: its net score per 1 000 rounds
// against each, a round robin of everyone, and the figures of the strength targets. It is a tool
// for improving the bot; the field is ours, not the one the bot is judged by. It reports and never
// judges: its last line gives the figures the driver judges, and the exit status only says
// whether it ran. --help lists the options.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "bench/arena_field.h"
#include "bench/command_line.h"
#include "bot/strategy.h"

namespace {

using Clock = std::chrono::steady_clock;

// The net scores are printed as sums over one match, unscaled, so another value here would make
// the "per 1 000 rounds" heading untrue.
constexpr int MatchRounds = 1000;
constexpr int Picks = 3;

// Seeds run from 1 up to each count, so a quick run repeats the first matches of a full one. The
// counts must be at least 1: they serve as divisors, and the worst and best scores need one match
// to exist.
struct ArenaSettings {
  int matchSeeds;   // 1 000-round matches of the bot against each opponent
  int robinSeeds;   // matches of each pair in the round robin
  int targetSeeds;  // runs behind each target
  int uniformRounds;
};

// +1 when `own` beats `enemy`, -1 when it loses, 0 on a draw.
int Score(int own, int enemy) {
  // Adding Picks keeps the dividend positive, as % would otherwise give negative results. Pick 0
  // against 2 gives (0 - 2 + 3) % 3 = 1, a win round the circle; 2 against 0 gives 5 % 3 = 2, a
  // loss.
  const int difference = (own - enemy + Picks) % Picks;
  return difference == 1 ? 1 : (difference == 2 ? -1 : 0);
}

// Each side's players get seeds of their own from the match's seed.
std::uint64_t SideSeed(std::uint64_t seed, int side) {
  // Doubling leaves the lowest bit to the side: seed 1 gives 2 and 3, seed 2 gives 4 and 5, so
  // neighbouring matches never share a starting state.
  std::uint64_t state = seed * 2 + static_cast<std::uint64_t>(side);
  return NextRandom(state);
}

// Plays `rounds` rounds; the result of each from `first`'s side.
std::vector<int> PlayMatch(const Entrant& first, const Entrant& second, std::uint64_t seed,
                           int rounds) {
  // Both players are made anew here, so nothing learned in one match reaches the next.
  Mind a = first.make(SideSeed(seed, 0));
  Mind b = second.make(SideSeed(seed, 1));
  Seen seenA;
  Seen seenB;
  const auto size = static_cast<std::size_t>(rounds);
  for (Seen* seen : {&seenA, &seenB}) {
    seen->own.reserve(size);
    seen->enemy.reserve(size);
  }
  std::vector<int> results;
  results.reserve(size);
  for (int round = 0; round < rounds; ++round) {
    // Both picks are taken before either history grows; otherwise the second player would see the
    // first one's current pick. Each player is asked exactly once a round, which the bot relies
    // on: it records the previous round at each call.
    const int pickA = a(seenA);
    const int pickB = b(seenB);
    seenA.own.push_back(pickA);
    seenA.enemy.push_back(pickB);
    seenB.own.push_back(pickB);
    seenB.enemy.push_back(pickA);
    results.push_back(Score(pickA, pickB));
  }
  return results;
}

int Sum(const std::vector<int>& results, int from, int to) {
  // `to` is exclusive, and both bounds must lie within the results: 100 to 600 sums the 500 rounds
  // numbered 101 to 600.
  return std::accumulate(results.begin() + from, results.begin() + to, 0);
}

const Entrant& Named(const std::vector<Entrant>& field, const std::string& name) {
  // The name must be in the field, because the search result is dereferenced unchecked. The
  // reference is valid only as long as the field's vector.
  return *std::find_if(field.begin(), field.end(),
                       [&](const Entrant& entrant) { return entrant.name == name; });
}

// Also writes the bot's score against each opponent to `csv` when it is open.
void PrintMatches(const Entrant& bot, const std::vector<Entrant>& field, int seeds,
                  std::FILE* csv) {
  std::printf(
      "The bot against each opponent: wins minus losses per 1 000 rounds, %d matches of %d "
      "rounds\n  %-36s %8s %8s %8s\n",
      seeds, MatchRounds, "opponent", "mean", "worst", "best");
  double overall = 0;
  for (const Entrant& opponent : field) {
    std::vector<int> nets;
    for (int seed = 1; seed <= seeds; ++seed) {
      const std::vector<int> results =
          PlayMatch(bot, opponent, static_cast<std::uint64_t>(seed), MatchRounds);
      nets.push_back(Sum(results, 0, MatchRounds));
    }
    // The 0.0 makes the sum a double; an integer start would cut the mean to a whole number.
    const double mean = std::accumulate(nets.begin(), nets.end(), 0.0) / seeds;
    // The "total" row is the sum of the means over the opponents, not their average.
    overall += mean;
    const int worst = *std::min_element(nets.begin(), nets.end());
    const int best = *std::max_element(nets.begin(), nets.end());
    std::printf("  %-36s %+8.1f %+8d %+8d\n", opponent.name.c_str(), mean, worst, best);
    if (csv != nullptr) {
      std::fprintf(csv, "%s,%.1f,%d,%d\n", opponent.name.c_str(), mean, worst, best);
    }
  }
  std::printf("  %-36s %+8.1f\n\n", "total", overall);
}

struct Standing {
  std::string name;
  double total = 0;   // wins minus losses over all its matches, per seed
  double points = 0;  // 1 a won match, 0.5 a drawn one, per seed
};

void PrintRoundRobin(const std::vector<Entrant>& players, int seeds) {
  std::vector<Standing> standings;
  for (const Entrant& player : players) {
    // Standings share the index order of `players`, which the pair loops use to credit both sides.
    standings.push_back({player.name});
  }
  for (std::size_t first = 0; first < players.size(); ++first) {
    // Starting after `first` makes each pair meet once per seed and nobody play itself: 33 players
    // make 33 * 32 / 2 = 528 pairs.
    for (std::size_t second = first + 1; second < players.size(); ++second) {
      for (int seed = 1; seed <= seeds; ++seed) {
        const std::vector<int> results = PlayMatch(players[first], players[second],
                                                   static_cast<std::uint64_t>(seed), MatchRounds);
        // Dividing by the seeds keeps the sign, so the net still tells who won the match. With 4
        // seeds, a match won by 40 adds 10 to one total and takes 10 from the other.
        const double net = Sum(results, 0, MatchRounds) / static_cast<double>(seeds);
        standings[first].total += net;
        standings[second].total -= net;
        const double firstPoints = net > 0 ? 1 : (net < 0 ? 0 : 0.5);
        standings[first].points += firstPoints / seeds;
        standings[second].points += (1 - firstPoints) / seeds;
      }
    }
  }
  // The bot must be the first player, and its name unique, since its rank is looked up by name.
  const std::string botName = players.front().name;
  auto rankBy = [&](double Standing::*field) {
    std::vector<Standing> sorted = standings;
    // A stable sort leaves equal players in their original order, so the bot, being first, takes
    // the best rank of a tie.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const Standing& a, const Standing& b) { return a.*field > b.*field; });
    return sorted;
  };
  const std::vector<Standing> byTotal = rankBy(&Standing::total);
  const std::vector<Standing> byPoints = rankBy(&Standing::points);
  auto rankOf = [&](const std::vector<Standing>& sorted) {
    return std::find_if(sorted.begin(), sorted.end(),
                        [&](const Standing& s) { return s.name == botName; }) -
           sorted.begin() + 1;
  };
  std::printf(
      "Round robin: every pair of the %zu players, %d matches of %d rounds each\n"
      "  %4s %-36s %10s %8s\n",
      players.size(), seeds, MatchRounds, "rank", "player (by total)", "total", "points");
  for (std::size_t rank = 0; rank < byTotal.size(); ++rank) {
    std::printf("  %4zu %-36s %+10.1f %8.1f\n", rank + 1, byTotal[rank].name.c_str(),
                byTotal[rank].total, byTotal[rank].points);
  }
  std::printf("The bot ranks %ld of %zu by total and %ld by match points (leader: %s, %.1f)\n\n",
              static_cast<long>(rankOf(byTotal)), players.size(),
              static_cast<long>(rankOf(byPoints)), byPoints.front().name.c_str(),
              byPoints.front().points);
}

// The figures the strength targets judge, on the result line.
void PrintTargetFigures(const Entrant& bot, const std::vector<Entrant>& field,
                        const ArenaSettings& settings) {
  constexpr int Warmup = 30;
  constexpr int BiasFrom = 100;  // rounds 101-600
  constexpr int BiasTo = 600;
  double worstHabit = 1.0;
  for (const std::string& name : ExactHabitNames) {
    for (int seed = 1; seed <= settings.targetSeeds; ++seed) {
      const std::vector<int> results =
          PlayMatch(bot, Named(field, name), static_cast<std::uint64_t>(seed), MatchRounds);
      // Only wins count, so a draw lowers the share as much as a loss: 873 wins in the 970 rounds
      // after the warm-up give 0.9. The lowest share over all habits and seeds is kept.
      const auto wins = std::count(results.begin() + Warmup, results.end(), 1);
      worstHabit = std::min(worstHabit, static_cast<double>(wins) / (MatchRounds - Warmup));
    }
  }
  double biasSum = 0;
  double biasWorst = 1.0;
  for (int seed = 1; seed <= settings.targetSeeds; ++seed) {
    const std::vector<int> results =
        PlayMatch(bot, Named(field, BiasedHabitName), static_cast<std::uint64_t>(seed), BiasTo);
    // This is wins minus losses per round, from -1 to 1, not a share of wins: a net of 100 over
    // the 500 rounds gives 0.2. The first 100 rounds are played but not scored.
    const double share = Sum(results, BiasFrom, BiasTo) / static_cast<double>(BiasTo - BiasFrom);
    biasSum += share;
    biasWorst = std::min(biasWorst, share);
  }
  int farthest = 0;
  for (int seed = 1; seed <= settings.targetSeeds; ++seed) {
    const std::vector<int> results = PlayMatch(
        bot, Named(field, UniformName), static_cast<std::uint64_t>(seed), settings.uniformRounds);
    const int net = Sum(results, 0, settings.uniformRounds);
    // The sign survives, and on equal distance the earlier run stays: nets of -120, 90 and 120
    // report -120.
    farthest = std::abs(net) > std::abs(farthest) ? net : farthest;
  }
  PrintResult({{"habits_won", worstHabit},
               {"bias_mean", biasSum / settings.targetSeeds},
               {"bias_worst", biasWorst},
               {"uniform_rounds", settings.uniformRounds},
               {"uniform_farthest", farthest},
               {"seeds", settings.targetSeeds}});
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string csvPath;
  // The callbacks fill `quick` and `csvPath` by reference, so both are read only after this call.
  ReadOptions(argc, argv, "marrowvex_arena [--quick] [--csv FILE]",
              {{"--quick", "", "fewer seeds: for CI", [&](std::string_view) { quick = true; }},
               {"--csv", "FILE", "write the bot's score against each opponent there",
                [&](std::string_view path) { csvPath = path; }}});
  constexpr int UniformRounds = 10000;
  const ArenaSettings settings =
      quick ? ArenaSettings{2, 1, 2, UniformRounds} : ArenaSettings{20, 4, 10, UniformRounds};
  std::FILE* csv = nullptr;
  if (!csvPath.empty()) {
    // Opening the file before any match makes an unwritable path fail at once; an existing file is
    // emptied.
    csv = std::fopen(csvPath.c_str(), "w");
    if (csv == nullptr) {
      std::fprintf(stderr, "marrowvex_arena: cannot write %s\n", csvPath.c_str());
      return 1;
    }
    std::fprintf(csv, "opponent,mean,worst,best\n");
  }
  const auto start = Clock::now();
  const Entrant bot = BotEntrant("bot", 0);
  const std::vector<Entrant> field = Field();
  std::printf("\nArena: the bot's adaptive strategy in process against %zu opponents%s\n\n",
              field.size(), quick ? " (quick: few seeds, figures only show that it runs)" : "");
  PrintMatches(bot, field, settings.matchSeeds, csv);
  // Closing flushes the buffered lines, so a write failure may show only here. The run then stops
  // without a result line.
  if (csv != nullptr && std::fclose(csv) != 0) {
    std::fprintf(stderr, "marrowvex_arena: cannot write %s\n", csvPath.c_str());
    return 1;
  }
  // The bot goes in front, where PrintRoundRobin expects it.
  std::vector<Entrant> players = {bot};
  players.insert(players.end(), field.begin(), field.end());
  PrintRoundRobin(players, settings.robinSeeds);
  std::printf("(%.1f s)\n", std::chrono::duration<double>(Clock::now() - start).count());
  // This must stay the last output, as the driver reads its figures from the last line.
  PrintTargetFigures(bot, field, settings);
  return 0;
}
