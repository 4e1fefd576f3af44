#pragma once

#include <cstdint>

// splitmix64: a 64-bit random number from `state`, which it moves on. Good enough for picks and
// seeds, from eight bytes of state, and the same seed gives the same numbers.
std::uint64_t NextRandom(std::uint64_t& state);
