#pragma once

#include <istream>
#include <ostream>

#include "game/connection.h"

// Plays rounds on an agreed connection until a player leaves, the connection fails or the peer
// sends something that is no round message; then prints "Bye!" and returns. End of input at the
// choice prompt counts as leaving. The connection is borrowed: the caller closes it.
void PlayRounds(Connection& connection, std::istream& in, std::ostream& out);
