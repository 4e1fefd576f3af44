#include <iostream>

#include <SFML/System/Err.hpp>

#include "app/role_menu.h"

int main() {
  // The program's own message lines are its only reports; SFML's diagnostics would go to stderr.
  sf::err().rdbuf(nullptr);
  // Our own stream buffer lets the discard see what is already buffered without blocking.
  std::ios::sync_with_stdio(false);
  RunRoleMenu(std::cin, std::cout);
  return 0;
}
