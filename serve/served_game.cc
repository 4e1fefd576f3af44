/*
 * Formats a client's address, through SFML, and a game's number and room for the log.
 */
#include "serve/served_game.h"

#include <SFML/Network/IpAddress.hpp>

std::string AddressText(std::uint32_t address) { return sf::IpAddress(address).toString(); }

std::string GameTitle(std::uint64_t number, std::uint16_t room) {
  return "game " + std::to_string(number) + " room " + std::to_string(room);
}
