#pragma once

#include <cstddef>

// What the console dialogue needs from the system; each system has its own implementation file.

// True when standard input is a terminal (a console on Windows). Asked once: it cannot change while
// the program runs.
bool StandardInputIsTerminal();

// Drops what the terminal holds typed ahead and not yet read, without waiting.
void DropTerminalInput();

// Reads up to `size` bytes of standard input into `buffer`, waiting until at least one is there,
// also when the descriptor is non-blocking. 0 at the end of input and on any read error.
std::size_t ReadStandardInput(char* buffer, std::size_t size);

// How many bytes standard input gives right now without waiting; 0 when none or unknown.
std::size_t StandardInputReady();

// A reader of standard output that goes away (`| head -1`) makes writes fail instead of ending
// the program.
void IgnoreBrokenPipe();
