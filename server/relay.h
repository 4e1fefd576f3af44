#pragma once

#include <array>
#include <cstdint>

#include "serve/served_game.h"

// One game between two players, relayed: each round the server takes a pick from each, and only
// once both are in sends each the other's, so neither can see the other's pick first. Nothing a
// player sends reaches the other as it came: only the protocol's own messages go out. A player
// who leaves, closes, sends anything else or is idle too long ends the game; the other is told
// "Bye!", and so is the idle one.
//
// Seat 0 is the player who waited in the room ("first" in the log), seat 1 the one who came.
// Log lines: "game 3 room 5000: 127.0.0.1 vs 127.0.0.2 rounds 12 score 7:3 ended: second left";
// with `verbose`, per round "game 3 round 5: first LOVE second DEATH second won, first 0 second 1".
SeatPair NewRelayedGame(const PairOpening& opening, bool verbose);
