#pragma once

#include <istream>
#include <ostream>

// Asks for a port, listens, accepts one client, checks its greeting, answers with ours, lets the
// user accept or decline, and plays the game on acceptance. Every failure is a message line on
// `out`; both sockets are closed before it returns.
void RunHost(std::istream& in, std::ostream& out);
