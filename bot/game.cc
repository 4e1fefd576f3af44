/*
 * Plays the bot's side of one game as a machine of phases: each call takes the game and what
 * happened, and returns the messages to send, with the round if one was finished. A client goes
 * through greeting, answer and picks; a host goes from the greeting straight to the picks. The
 * bot's pick is committed when a round opens, before the peer's is read. Finish is the one way
 * into Over, where further messages get an empty step.
 */
#include "bot/game.h"

#include "game/protocol.h"

namespace {

std::string_view OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::Victory:
      return "bot won";
    case Outcome::Defeat:
      return "peer won";
    case Outcome::Draw:
      return "draw";
  }
  return {};
}

// `step` passes through unchanged, so a farewell or a last finished round still reaches the caller
// together with the end.
GameStep Finish(BotGame& game, GameEnd end, GameStep step = {}) {
  game.phase = GamePhase::Over;
  game.end = end;
  return step;
}

// Starts the next round: the bot commits to its pick before it can see the peer's. The client
// sends it at once (or leaves when the round limit is reached); the host keeps it until the
// client's pick arrives.
GameStep OpenRound(BotGame& game, GameStep step = {}) {
  game.phase = GamePhase::AwaitPick;
  game.accepted = true;
  // With a limit of 3 this turns true once the third round is counted; no further pick is then
  // drawn from the strategy.
  const bool leaving = game.roundLimit != 0 && game.rounds >= game.roundLimit;
  if (!leaving) {
    game.committed = game.strategy.NextPick();
  }
  if (game.role == BotRole::Client) {
    step.send.Add(leaving ? LeaveMessage : MessageFor(game.committed));
    if (leaving) {
      return Finish(game, GameEnd::BotLeft, step);
    }
  }
  return step;
}

GameStep TakeGreeting(BotGame& game, std::string_view received) {
  const GreetingCheck check = CheckGreeting(received);
  if (check.verdict == GreetingVerdict::ForeignPeer) {
    return Finish(game, GameEnd::ForeignPeer);
  }
  if (check.verdict == GreetingVerdict::WrongVersion) {
    return Finish(game, GameEnd::WrongVersion);
  }
  if (game.role == BotRole::Client) {
    game.phase = GamePhase::AwaitAnswer;
    return {};
  }
  // AcceptClient has already put the acceptance into the step, and the client has to read the
  // greeting before it, so the greeting goes in front.
  GameStep step = AcceptClient(game);
  step.send.AddFirst(Greeting);
  return step;
}

GameStep TakeAnswer(BotGame& game, std::string_view received) {
  switch (ReadHostAnswer(received).verdict) {
    case AnswerVerdict::Acceptance:
      return OpenRound(game);
    case AnswerVerdict::Refusal:
      return Finish(game, GameEnd::Refused);
    case AnswerVerdict::Unexpected:
      break;
  }
  return Finish(game, GameEnd::UnexpectedAnswer);
}

GameStep TakePick(BotGame& game, std::string_view received) {
  const RoundMessageRead message = ReadRoundMessage(received);
  if (message.verdict == RoundVerdict::PeerLeft) {
    return Finish(game, GameEnd::PeerLeft);
  }
  if (message.verdict == RoundVerdict::Invalid) {
    return Finish(game, GameEnd::InvalidMessage);
  }
  GameStep step;
  if (game.role == BotRole::Host) {
    // The host leaves only in answer to a pick: with a limit of 2, the client's third pick is met
    // with the leave message and is neither scored nor recorded.
    if (game.roundLimit != 0 && game.rounds >= game.roundLimit) {
      step.send.Add(LeaveMessage);
      return Finish(game, GameEnd::BotLeft, step);
    }
    step.send.Add(MessageFor(game.committed));
  }
  const Outcome outcome = ResolveRound(game.committed, message.choice).outcome;
  if (outcome == Outcome::Victory) {
    ++game.board.ownPoints;
  } else if (outcome == Outcome::Defeat) {
    ++game.board.enemyPoints;
  }
  ++game.rounds;
  // Has to come before the next NextPick, here or in OpenRound, so that the strategy knows this
  // round when it chooses.
  game.strategy.Record(game.committed, message.choice);
  RecordRound(game.coach, game.committed, message.choice);
  // Built after the count and the points went up, so the first round is number 1 and the board
  // includes its point.
  step.round = PlayedRound{game.rounds, game.committed, message.choice, outcome, game.board};
  if (game.role == BotRole::Host) {
    // The host's next pick is committed now and sent when the client's arrives.
    const bool leaving = game.roundLimit != 0 && game.rounds >= game.roundLimit;
    if (!leaving) {
      game.committed = game.strategy.NextPick();
    }
    return step;
  }
  // The client's step carries the finished round together with its next pick, or with the leave
  // message when that was the last round.
  return OpenRound(game, step);
}

}  // namespace

BotGame NewGame(BotRole role, const Strategy& strategy, std::uint32_t roundLimit) {
  // The values go by position and must keep the order of BotGame's fields; Love is only a
  // placeholder until OpenRound commits a pick.
  return BotGame{
      role,  strategy,     roundLimit, GamePhase::AwaitGreeting, GameEnd::Playing, ScoreBoard{}, 0,
      false, Choice::Love, Coach{}};
}

GameStep AcceptClient(BotGame& game) {
  GameStep step;
  step.send = {AcceptanceAnswer};
  return OpenRound(game, step);
}

GameStep OpenGame(const BotGame& game) {
  GameStep step;
  if (game.role == BotRole::Client) {
    step.send.Add(Greeting);
  }
  return step;
}

GameStep TakeMessage(BotGame& game, std::string_view received) {
  switch (game.phase) {
    case GamePhase::AwaitGreeting:
      return TakeGreeting(game, received);
    case GamePhase::AwaitAnswer:
      return TakeAnswer(game, received);
    case GamePhase::AwaitPick:
      return TakePick(game, received);
    case GamePhase::Over:
      break;
  }
  return {};
}

GameStep EndGame(BotGame& game, GameEnd end) {
  if (IsOver(game)) {
    return {};
  }
  GameStep step;
  // Before the rounds the peer waits for a greeting or an answer, so the leave message is sent
  // only once picks are being exchanged.
  if ((end == GameEnd::Stopped || end == GameEnd::Idle) && game.phase == GamePhase::AwaitPick) {
    step.send.Add(LeaveMessage);
  }
  return Finish(game, end, step);
}

bool IsOver(const BotGame& game) { return game.phase == GamePhase::Over; }

std::string ScoreText(const BotGame& game) {
  return "rounds " + std::to_string(game.rounds) + " bot " + std::to_string(game.board.ownPoints) +
         " peer " + std::to_string(game.board.enemyPoints) +
         " ended: " + std::string(EndText(game.end));
}

std::string SummaryLine(std::uint64_t gameNumber, std::string_view address, const BotGame& game) {
  return "game " + std::to_string(gameNumber) + ": " + std::string(address) + " " + ScoreText(game);
}

std::string CoachLine(std::uint64_t gameNumber, const BotGame& game) {
  const std::string advice = CoachAdvice(game.coach);
  // Tested before the title is added, so that a game without rounds gives no line rather than a
  // bare title.
  if (advice.empty()) {
    return {};
  }
  return "game " + std::to_string(gameNumber) + " coach: " + advice;
}

std::string EndLines(std::uint64_t gameNumber, std::string_view address, const BotGame& game,
                     bool coach) {
  std::string lines = SummaryLine(gameNumber, address, game);
  const std::string advice = coach ? CoachLine(gameNumber, game) : std::string();
  if (!advice.empty()) {
    lines += '\n' + advice;
  }
  return lines;
}

std::string RoundLine(std::uint64_t gameNumber, const PlayedRound& round) {
  return "game " + std::to_string(gameNumber) + " round " + std::to_string(round.number) +
         ": bot " + std::string(PickName(round.bot)) + " peer " +
         std::string(PickName(round.peer)) + " " + std::string(OutcomeText(round.outcome)) +
         ", bot " + std::to_string(round.board.ownPoints) + " peer " +
         std::to_string(round.board.enemyPoints);
}
