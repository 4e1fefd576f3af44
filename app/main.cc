#include <iostream>

#include <SFML/System/Err.hpp>

#include "app/role_menu.h"
#include "console/standard_input.h"

int main() {
  // The program's own message lines are its only reports; SFML's diagnostics would go to stderr.
  sf::err().rdbuf(nullptr);
  // Unsynchronised streams buffer the output between flushes.
  std::ios::sync_with_stdio(false);
  // Read errors and a non-blocking descriptor must not reach the dialogue as answers.
  static StandardInputBuffer input;
  std::cin.rdbuf(&input);
  RunRoleMenu(std::cin, std::cout);
  return 0;
}
