#include "game/rules.h"

#include <array>
#include <charconv>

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

int TableIndex(Choice choice) { return static_cast<int>(choice) - 1; }

// One buffer and one insertion: the stream's own number formatting costs more than the write.
void WriteScore(std::string_view verdict, const ScoreBoard& board, std::ostream& out) {
  std::array<char, 96> text{};
  std::size_t size = 0;
  const auto add = [&](std::string_view part) {
    size += part.copy(text.data() + size, text.size() - size);
  };
  const auto addNumber = [&](std::uint32_t value) {
    size = static_cast<std::size_t>(
        std::to_chars(text.data() + size, text.data() + text.size(), value).ptr - text.data());
  };
  add(verdict);
  add("\nYour points: ");
  addNumber(board.ownPoints);
  add("\nEnemy's points: ");
  addNumber(board.enemyPoints);
  add("\n");
  out.write(text.data(), static_cast<std::streamsize>(size));
  out.flush();
}

}  // namespace

RoundResult ResolveRound(Choice own, Choice enemy) {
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
