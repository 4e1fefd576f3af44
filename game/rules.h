#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

// The menu numbers of the three picks.
enum class Choice { Love = 1, Death = 2, Zombies = 3 };

// The result of a round from the local player's point of view.
enum class Outcome { Victory, Defeat, Draw };

// Rounds won by each side in one game; both start at 0 and only grow.
struct ScoreBoard {
  std::uint32_t ownPoints = 0;
  std::uint32_t enemyPoints = 0;
};

struct RoundResult {
  Outcome outcome;
  std::string_view clashLine;  // describes the clash from the local side; static text
};

// 0, 1 or 2: where a pick stands in a table of the three.
inline std::size_t ChoiceIndex(Choice choice) { return static_cast<std::size_t>(choice) - 1; }

// "LOVE", "DEATH" or "ZOMBIES", as the servers' logs show a pick.
std::string_view PickName(Choice choice);

// Judges `own` against `enemy`. No side effects.
RoundResult ResolveRound(Choice own, Choice enemy);

// Counts the won round in ownPoints, then writes the score report to `out` and flushes.
void ReportVictory(ScoreBoard& board, std::ostream& out);
// Counts the lost round in enemyPoints, then writes the score report to `out` and flushes.
void ReportDefeat(ScoreBoard& board, std::ostream& out);
// Writes the unchanged score report to `out` and flushes.
void ReportDraw(const ScoreBoard& board, std::ostream& out);
