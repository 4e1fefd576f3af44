/*
 * Times a program from just before its fork to its first byte of output, then closes its input and
 * waits for it to end, so that it is gone before the next measurement.
 */
#include "bench/startup.h"

#include "bench/processes.h"

double SecondsToFirstByte(const std::string& program) {
  const Clock::time_point start = Clock::now();
  Child child(program, Child::Output::Capture);
  // Waiting for the exit too makes a program that ends silently fail at once, not after
  // SetUpLimit.
  Require(PumpUntil(
              {&child}, [&] { return child.GotOutput() || child.Exited(); }, start + SetUpLimit),
          program + " wrote nothing");
  Require(child.GotOutput(), program + " ended without writing");
  const double elapsed = Seconds(child.FirstByteAt() - start);
  child.CloseInput();
  Require(PumpUntil(
              {&child}, [&] { return child.Exited(); }, Clock::now() + SetUpLimit),
          program + " did not end at the end of its input");
  return elapsed;
}
