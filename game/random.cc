/*
 * Steps the caller's state by a fixed odd amount, then scrambles a copy through shifts, xors and
 * multiplications.
 */
#include "game/random.h"

std::uint64_t NextRandom(std::uint64_t& state) {
  constexpr std::uint64_t Step = 0x9e3779b97f4a7c15ULL;
  constexpr std::uint64_t FirstFactor = 0xbf58476d1ce4e5b9ULL;
  constexpr std::uint64_t SecondFactor = 0x94d049bb133111ebULL;
  constexpr unsigned FirstShift = 30;
  constexpr unsigned SecondShift = 27;
  constexpr unsigned LastShift = 31;
  // Only the step is stored; unsigned overflow wraps by definition.
  std::uint64_t mixed = (state += Step);
  mixed = (mixed ^ (mixed >> FirstShift)) * FirstFactor;
  mixed = (mixed ^ (mixed >> SecondShift)) * SecondFactor;
  return mixed ^ (mixed >> LastShift);
}
