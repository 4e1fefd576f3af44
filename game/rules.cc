/*
 * Judges a round by looking up both picks in a fixed table, and keeps and prints the score.
 * Judging changes nothing; the board moves only when the outcome is passed to the matching report
 * function, which counts the point, if there is one, before writing the verdict and both totals.
 */
#include "game/rules.h"

#include <string>

namespace {

// Rows: own choice, columns: the enemy's, both in menu order.
constexpr RoundResult ClashTable[3][3] = {
    {{Outcome::Draw, "LOVE + LOVE = TRUE LOVE! Everybody wins!"},
     {Outcome::Defeat, "Your enemy overcomes your LOVE with the power of DEATH!"},
     {Outcome::Victory, "You charm your enemy's ZOMBIES with your LOVE!"}},
    {{Outcome::Victory, "Your DEATH makes your enemy's LOVE obsolete!"},
     {Outcome::Draw, "DEATH, DEATH, DEATH! Everybody's dead!"},
     {Outcome::Defeat, "You chose DEATH? ZOMBIES don't know DEATH!"}},
    {{Outcome::Defeat, "Your ZOMBIES are defeated by the power of LOVE!"},
     {Outcome::Victory, "Your ZOMBIES are unaffected by DEATH!"},
     {Outcome::Draw, "ZOMBIES + ZOMBIES = Apocalypse!"}},
};

// Picks are numbered from 1, so Love gives 0 and Zombies 2; another value would index outside the
// table.
int TableIndex(Choice choice) { return static_cast<int>(choice) - 1; }

// Built as one string and written once: the stream's own number formatting costs more than the
// write.
void WriteScore(std::string_view verdict, const ScoreBoard& board, std::ostream& out) {
  std::string text;
  text += verdict;
  text += "\nYour points: ";
  text += std::to_string(board.ownPoints);
  text += "\nEnemy's points: ";
  text += std::to_string(board.enemyPoints);
  text += '\n';
  out << text;
  out.flush();
}

}  // namespace

RoundResult ResolveRound(Choice own, Choice enemy) {
  // Love against Zombies reads row 0, column 2: a Victory. Swapping the arguments reads row 2,
  // column 0: a Defeat.
  return ClashTable[TableIndex(own)][TableIndex(enemy)];
}

void ReportVictory(ScoreBoard& board, std::ostream& out) {
  ++board.ownPoints;
  WriteScore("Victory!", board, out);
}

void ReportDefeat(ScoreBoard& board, std::ostream& out) {
  ++board.enemyPoints;
  WriteScore("Defeat!", board, out);
}

void ReportDraw(const ScoreBoard& board, std::ostream& out) { WriteScore("Draw!", board, out); }

std::string_view PickName(Choice choice) {
  switch (choice) {
    case Choice::Love:
      return "LOVE";
    case Choice::Death:
      return "DEATH";
    case Choice::Zombies:
      return "ZOMBIES";
  }
  // Reached only by a value that is none of the three picks.
  return {};
}
