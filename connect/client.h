#pragma once

#include <istream>
#include <ostream>

// Asks for the host's address and port, connects within ConnectTimeout, exchanges greetings,
// waits for the host's decision and plays the game on acceptance. Every failure is a message line
// on `out`; the connection, if one was made, is closed before it returns.
void RunClient(std::istream& in, std::ostream& out);
