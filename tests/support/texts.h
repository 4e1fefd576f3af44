#pragma once

#include <cstdint>
#include <string>

// Console texts as users see them, written out independently of the program's own literals.
inline const std::string Banner =
    "Welcome to Marrowvex 0.9!\nDo you want to be client or server?\n1 Server\n2 Client\n"
    "Choice: ";
inline const std::string ChoiceMenu =
    "Choose: \n1 Love (beats Zombies)\n2 Death (beats Love)\n3 Zombies (beat Death)\n0 Exit\n"
    "Your choice: ";
inline const std::string HostPortQuestion =
    "You want to be a server. That's okay, I guess.\nOn what port will we listen for clients?\n"
    "TCP Port: ";
inline const std::string HostSawClient =
    "127.0.0.1 connected. He'll soon tell us if he's valid. If he doesn't, the program will "
    "freeze - in that case: abort (ctrl+c).\n";
inline const std::string HostDecision =
    "127.0.0.1 seems to be a Marrowvane client of the right version. Accept his challenge?\n"
    "0/1: ";
inline const std::string ClientQuestions =
    "What server would you like to connect to?\nIP: What Port to use?\nPort: ";
inline const std::string ClientWaits =
    "success!\nLet's see if the server has the right version. May freeze, ctrl+c = stop program "
    "then.\n";
inline const std::string ClientWaitsForDecision =
    "The server has the right version. Please wait while he chooses whether he'd like to play "
    "with you.\n";

// For transcripts whose beginning does not matter.
inline bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

inline std::string TryingToConnect(const std::string& host, std::uint16_t port) {
  return "Trying to connect to " + host + ":" + std::to_string(port) + "...\n";
}

// What a client of 127.0.0.1:`port` shows from its start through its first choice menu, followed
// by `rounds`.
inline std::string ClientTranscript(std::uint16_t port, const std::string& rounds) {
  return Banner + ClientQuestions + TryingToConnect("127.0.0.1", port) + ClientWaits +
         ClientWaitsForDecision + ChoiceMenu + rounds;
}

// One played round as the player sees it, up to and including the next choice menu.
inline std::string Round(const std::string& chose, const std::string& clash,
                         const std::string& verdict, int own, int enemy) {
  return "You chose " + chose + "!\nWaiting for enemy to choose...\n" + clash + "\n" + verdict +
         "!\nYour points: " + std::to_string(own) + "\nEnemy's points: " + std::to_string(enemy) +
         "\n" + ChoiceMenu;
}
