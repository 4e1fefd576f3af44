#include <iostream>

#include <SFML/System/Err.hpp>

#include "app/role_menu.h"
#include "console/standard_input.h"
#include "console/terminal.h"

int main() {
  // The program's own message lines are its only reports; SFML's diagnostics would go to stderr.
  sf::err().rdbuf(nullptr);
  // A reader of the output that goes away must not end the game without a word to the peer.
  IgnoreBrokenPipe();
  // Unsynchronised streams buffer the output between flushes.
  std::ios::sync_with_stdio(false);
  // Read errors and a non-blocking descriptor must not reach the dialogue as answers.
  static StandardInputBuffer input;
  std::cin.rdbuf(&input);
  RunRoleMenu(std::cin, std::cout);
  return 0;
}
