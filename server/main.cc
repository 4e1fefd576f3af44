#include <iostream>

#include "server/relay_server.h"

int main() { return 1; }
