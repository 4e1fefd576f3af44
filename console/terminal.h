#pragma once

// What the console dialogue needs from the system; each system has its own implementation file.

// True when standard input is a terminal (a console on Windows). Asked once: it cannot change while
// the program runs.
bool StandardInputIsTerminal();

// Drops what the terminal holds typed ahead and not yet read, without waiting.
void DropTerminalInput();
