/*
 * Runs the rounds of one game over a connection, with one score board that lives as long as the
 * game. A full round goes from menu number to own message sent, peer's message received, clash
 * judged and score reported. A failed send or receive, an invalid message or either side leaving
 * makes the round return false, which stops the loop, so the closing line is printed once for each
 * of these endings.
 */
#include "game/round_loop.h"

#include <cstdint>
#include <optional>
#include <string>

#include "console/dialogue.h"
#include "game/protocol.h"
#include "game/rules.h"

namespace {

constexpr std::string_view ChoiceMenu =
    "Choose: \n1 Love (beats Zombies)\n2 Death (beats Love)\n3 Zombies (beat Death)\n0 Exit\n"
    "Your choice: ";
constexpr std::int32_t ExitNumber = 0;

// Reads menu numbers until one is 0..3, silently skipping anything else. Empty at end of input.
std::optional<std::int32_t> ReadMenuNumber(std::istream& in) {
  for (;;) {
    const std::optional<std::int32_t> number = ReadInteger(in);
    // These bounds make the later cast to Choice valid: 3 becomes Zombies, 4 is skipped.
    if (number && *number >= ExitNumber && *number <= static_cast<int>(Choice::Zombies)) {
      return number;
    }
    // Tested after the number, so a valid one returned together with end of input still counts.
    if (in.eof() || in.bad()) {
      return std::nullopt;
    }
    // A failed read leaves the stream in a fail state, in which further reads would fail too.
    in.clear();
    DiscardPendingInput(in);
  }
}

std::string_view ChosenLine(Choice choice) {
  switch (choice) {
    case Choice::Love:
      return "You chose LOVE!";
    case Choice::Death:
      return "You chose DEATH!";
    case Choice::Zombies:
      return "You chose ZOMBIES!";
  }
  return {};
}

void Report(Outcome outcome, ScoreBoard& board, std::ostream& out) {
  switch (outcome) {
    case Outcome::Victory:
      ReportVictory(board, out);
      return;
    case Outcome::Defeat:
      ReportDefeat(board, out);
      return;
    case Outcome::Draw:
      ReportDraw(board, out);
      return;
  }
}

// Plays one round; false when the game is over.
bool PlayOneRound(Connection& connection, ScoreBoard& board, std::istream& in, std::ostream& out) {
  // Discard before the menu, not after it: a line typed right after the prompt appeared must
  // count.
  DiscardPendingInput(in);
  Prompt(out, ChoiceMenu);
  const std::optional<std::int32_t> number = ReadMenuNumber(in);
  const bool leaving = !number || *number == ExitNumber;
  // When leaving, Love is a mere placeholder: the leave message goes out instead and the round
  // returns before using it.
  const auto own = leaving ? Choice::Love : static_cast<Choice>(*number);
  if (!leaving) {
    MessageLine(out, ChosenLine(own));
  }
  // Sent before receiving: two sides that both received first would wait for each other.
  if (!SendMessage(connection, leaving ? LeaveMessage : MessageFor(own))) {
    MessageLine(out, "Could not send choice to enemy! Maybe he left.");
    return false;
  }
  if (leaving) {
    return false;
  }
  MessageLine(out, "Waiting for enemy to choose...");
  const Received received = ReceiveMessage(connection);
  if (received.status != ReceiveStatus::Done) {
    MessageLine(out, "Did not receive enemy's choice! He probably left.");
    return false;
  }
  const RoundMessageRead message = ReadRoundMessage(received.bytes);
  if (message.verdict == RoundVerdict::PeerLeft) {
    MessageLine(out, "Your enemy left!");
    return false;
  }
  if (message.verdict == RoundVerdict::Invalid) {
    MessageLine(
        out, "Got invalid message \"" + TerminalSafe(received.bytes) + "\" from enemy, aborting!");
    return false;
  }
  const RoundResult result = ResolveRound(own, message.choice);
  MessageLine(out, result.clashLine);
  Report(result.outcome, board, out);
  return true;
}

}  // namespace

void PlayRounds(Connection& connection, std::istream& in, std::ostream& out) {
  ScoreBoard board;
  while (PlayOneRound(connection, board, in, out)) {
  }
  MessageLine(out, "Bye!");
}
