#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The arena's players: the bot's strategy and a field of opponents of the kinds that meet in this
// game's programming competitions. Picks are 0..2 in menu order (Love, Death, Zombies); each one
// beats the one before it, round the circle.

// What one player has seen of a match so far, from its own side; both lists are equally long.
struct Seen {
  std::vector<int> own;
  std::vector<int> enemy;
};

// One player in one match: its next pick from what it has seen. It may keep state of its own.
using Mind = std::function<int(const Seen& seen)>;

struct Entrant {
  std::string name;
  // A fresh player for one match; the seed drives its chance, so a seed repeats the match.
  std::function<Mind(std::uint64_t seed)> make;
};

// The bot's adaptive strategy as a player.
Entrant BotEntrant(const std::string& name, std::uint64_t seedOffset);

// Every opponent: each kind plain and with 10 % and 30 % random picks mixed in, the uniform random
// player and a second bot. The four habits that the strategy's tests use come first, then the
// 50/30/20 habit and the uniform random player, which the targets look up by name.
std::vector<Entrant> Field();

// Names of the opponents that the targets name.
inline const std::vector<std::string> ExactHabitNames = {"always Zombies", "cycle 1-2-3",
                                                         "beats bot's last", "win-stay lose-shift"};
inline const std::string BiasedHabitName = "50/30/20";
inline const std::string UniformName = "uniform random";
