#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tests/support/bot.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"

// Raw clients of the bot's host over loopback, from any 127.x.y.z address, and what the bot
// holds open.

// A raw client that connects from `from` to the bot on 127.0.0.1; empty on failure.
inline RawPeer ConnectFrom(const char* from, std::uint16_t port) {
  RawPeer peer(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(peer.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(peer.fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return RawPeer();
  }
  return peer;
}

// A raw client that is in the rounds: greeted and accepted.
inline RawPeer PlayingClient(std::uint16_t port, const char* from = "127.0.0.1") {
  RawPeer peer = ConnectFrom(from, port);
  SendRaw(peer, "MVX 0.9");
  EXPECT_EQ(BotGreetingAndAcceptance, ReadExactly(peer, BotGreetingAndAcceptance.size()));
  return peer;
}

// The descriptors `child` has open; 0 when it cannot be seen.
inline std::size_t OpenFiles(const Child& child) {
  std::error_code error;
  const std::filesystem::directory_iterator files("/proc/" + std::to_string(child.pid) + "/fd",
                                                  error);
  return error ? 0 : static_cast<std::size_t>(std::distance(files, {}));
}
