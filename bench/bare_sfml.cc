// The memory yardstick: a process that loads SFML's network module like marrowvex does, tells
// the benchmark it is up, and waits for the end of its input doing nothing.

#include <SFML/Network/IpAddress.hpp>

#include <unistd.h>

int main() {
  // Using one of its objects keeps the library a real dependency whatever the linker's defaults.
  const char ready = sf::IpAddress::Any == sf::IpAddress::None ? '?' : '.';
  if (::write(STDOUT_FILENO, &ready, 1) != 1) {
    return 1;
  }
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
