#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/posix/bot_clients.h"
#include "tests/support/peer.h"

// Raw clients of marrowvex-server over loopback, as the server suites script them.

inline const std::string Acceptance = std::string("Let's go!\0", 10);
inline const std::string Refusal = std::string("U mad bro?\0", 11);

// A raw client from `from` that greeted and got the server's greeting, alone in a receive of its
// own: the acceptance or refusal must come apart from it.
inline RawPeer GreetedClient(std::uint16_t port, const char* from) {
  RawPeer peer = ConnectFrom(from, port);
  EXPECT_GE(peer.fd, 0) << from;
  SendRaw(peer, "MVX 0.9");
  EXPECT_EQ("MVX 0.9", ReadOnce(peer)) << from;
  return peer;
}

inline void ExpectAccepted(const RawPeer& peer) {
  EXPECT_EQ(Acceptance, ReadExactly(peer, Acceptance.size()));
}

inline void ExpectRefused(RawPeer& peer) {
  const ReadToClose end = CloseAfterProgram(peer);
  EXPECT_EQ(Refusal, end.bytes);
  EXPECT_TRUE(end.closed);
}
