#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "game/rules.h"

// What the bot read in its opponent over one game, told in plain words when the game is over.
// Fed with each finished round; keeps a few counters and the last round, never a list of rounds,
// so that a host with thousands of games keeps one small coach for each.

// How a player's pick relates to the player's own pick of the round before: the same, what beats
// it, or what it beats. Every habit of picking from the round before (copying the bot, beating
// the bot's last pick, ...) is one of these for each way the round before ended.
inline constexpr std::size_t ShiftCount = 3;
inline constexpr std::size_t PickCount = 3;
// The round before, from the player's side: won, lost or drawn.
inline constexpr std::size_t LastEndCount = 3;

struct Coach {
  std::uint32_t rounds = 0;  // rounds recorded; recording stops at the counters' limit
  Choice lastBot = Choice::Love;
  Choice lastPeer = Choice::Love;
  std::array<std::uint32_t, PickCount> picked{};     // rounds the player picked each
  std::array<std::uint32_t, PickCount> pickedWon{};  // of those, the rounds the bot won
  std::array<std::uint32_t, LastEndCount> after{};   // rounds after a won, lost or drawn one
  // By the end of the round before and the shift: rounds, and rounds the bot won.
  std::array<std::uint32_t, LastEndCount * ShiftCount> shifted{};
  std::array<std::uint32_t, LastEndCount * ShiftCount> shiftedWon{};
};

// Records a finished round: the bot's pick and the player's.
void RecordRound(Coach& coach, Choice bot, Choice peer);

// The habit the bot won the most rounds from, beyond what chance would have given it, with its
// figures: "You picked Love in 48 % of the rounds (144 of 300); the bot won 61 of those rounds."
// A habit is named only when chance alone would almost never show it as strongly, and a broad
// habit only when no part of the game speaks against it; otherwise "No habit stood out in 200
// rounds." Empty when no round was played.
std::string CoachAdvice(const Coach& coach);
