#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bot/coach.h"
#include "bot/strategy.h"
#include "game/ending.h"
#include "game/messages.h"
#include "game/rules.h"

// One game of the bot, from the first message to the end, as a state machine without sockets: it
// is fed each message that arrives and answers with the messages to send. The host waits for the
// client's pick and then answers with its own, so it never sends two messages in a row during
// the rounds; the client sends its pick first, as marrowvex does.

enum class BotRole { Host, Client };

enum class GamePhase { AwaitGreeting, AwaitAnswer, AwaitPick, Over };

struct BotGame {
  BotRole role;
  Strategy strategy;
  std::uint32_t roundLimit;  // 0: none
  GamePhase phase = GamePhase::AwaitGreeting;
  GameEnd end = GameEnd::Playing;
  ScoreBoard board;  // ownPoints are the bot's
  std::uint32_t rounds = 0;
  bool accepted = false;            // the rounds began
  Choice committed = Choice::Love;  // the bot's pick for the round in progress
  Coach coach;                      // what the finished rounds tell of the peer
};

struct PlayedRound {
  std::uint32_t number;
  Choice bot;
  Choice peer;
  Outcome outcome;  // from the bot's side
  ScoreBoard board;
};

struct GameStep {
  Messages send;                     // to be sent in this order
  std::optional<PlayedRound> round;  // set when a round was finished
};

BotGame NewGame(BotRole role, const Strategy& strategy, std::uint32_t roundLimit);

// What to send right after the connection is made: the client's greeting; nothing for the host.
GameStep OpenGame(const BotGame& game);

// The host's side once a client's greeting was found valid elsewhere and the client is taken
// on: the acceptance to send; the rounds begin.
GameStep AcceptClient(BotGame& game);

// Takes one received message. Once the game is over, the caller closes the connection.
GameStep TakeMessage(BotGame& game, std::string_view received);

// Ends the game from outside: a stop, a peer idle for too long, or a connection that failed or
// closed. A stop or an idle peer during the rounds is told "Bye!"; a game that is already over
// keeps its end.
GameStep EndGame(BotGame& game, GameEnd end);

bool IsOver(const BotGame& game);

// "rounds 12 bot 7 peer 3 ended: peer left"
std::string ScoreText(const BotGame& game);

// "game 3: 127.0.0.1 rounds 12 bot 7 peer 3 ended: peer left"
std::string SummaryLine(std::uint64_t gameNumber, std::string_view address, const BotGame& game);

// "game 3 coach: You picked Love in 48 % of the rounds (144 of 300); the bot won 61 of those
// rounds." Empty when no round was played.
std::string CoachLine(std::uint64_t gameNumber, const BotGame& game);

// What is logged when a game ends: its summary line and, with `coach`, the coach's line when a
// round was played; the lines joined by "\n", with none after the last.
std::string EndLines(std::uint64_t gameNumber, std::string_view address, const BotGame& game,
                     bool coach);

// "game 3 round 5: bot DEATH peer LOVE bot won, bot 2 peer 1"
std::string RoundLine(std::uint64_t gameNumber, const PlayedRound& round);
