/*
 * Fills the inherited get area one block at a time from the standard input, and remembers the end
 * so that a finished input is not read again.
 */
#include "console/standard_input.h"

#include "console/terminal.h"

StandardInputBuffer::int_type StandardInputBuffer::underflow() {
  if (gptr() < egptr()) {
    return traits_type::to_int_type(*gptr());
  }
  if (ended) {
    return traits_type::eof();
  }
  const std::size_t got = ReadStandardInput(bytes.data(), bytes.size());
  if (got == 0) {
    ended = true;
    return traits_type::eof();
  }
  setg(bytes.data(), bytes.data(), bytes.data() + got);
  return traits_type::to_int_type(*gptr());
}

std::streamsize StandardInputBuffer::showmanyc() {
  if (ended) {
    // Makes in_avail() negative, so loops that wait for more than 0 stop.
    return -1;
  }
  return static_cast<std::streamsize>(StandardInputReady());
}
