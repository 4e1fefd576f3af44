#pragma once

#include <functional>
#include <vector>

#include "game/rules.h"

// Players with one fixed habit each, for the bot's strategy and its coach to be tried on.

// The pick that beats `choice`, written out here rather than taken from the rules' table.
inline Choice Beats(Choice choice) {
  switch (choice) {
    case Choice::Love:
      return Choice::Death;
    case Choice::Death:
      return Choice::Zombies;
    case Choice::Zombies:
      return Choice::Love;
  }
  return Choice::Love;
}

// What an opponent knows before its pick: the round's number and the previous round.
struct Previous {
  int round;
  Choice bot;
  Choice own;
  Outcome ownOutcome;  // from the opponent's side
};
using Opponent = std::function<Choice(const Previous&)>;

struct Habit {
  const char* name;
  Opponent opponent;
};

inline std::vector<Habit> Habits() {
  return {
      {"always the same pick", [](const Previous&) { return Choice::Zombies; }},
      {"cycle 1-2-3", [](const Previous& p) { return static_cast<Choice>(p.round % 3 + 1); }},
      {"beats the bot's last pick",
       [](const Previous& p) { return p.round == 0 ? Choice::Love : Beats(p.bot); }},
      {"win-stay, lose-shift",
       [](const Previous& p) {
         if (p.round == 0) {
           return Choice::Death;
         }
         return p.ownOutcome == Outcome::Defeat ? Beats(p.bot) : p.own;
       }},
  };
}
