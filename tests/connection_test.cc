/*
 * Checks sending and receiving over a loopback pair, where each test drives the raw peer end
 * itself and so knows exactly which bytes cross the wire.
 */
#include "game/connection.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/peer.h"

namespace {

using namespace std::string_literals;

TEST(ReceiveMessageTest, HandsOutGluedMessagesOneByOne) {
  Connection local;
  RawPeer peer;
  ASSERT_TRUE(ConnectLoopback(local, peer));
  SendRaw(peer, "Let's go!\0C_LOVE"s);
  // Closing the peer's sending side now lets the third receive report the close instead of waiting
  // for more bytes.
  HalfClose(peer);
  const Received answer = ReceiveMessage(local);
  EXPECT_EQ(ReceiveStatus::Done, answer.status);
  EXPECT_EQ("Let's go!\0"s, answer.bytes);
  const Received pick = ReceiveMessage(local);
  EXPECT_EQ(ReceiveStatus::Done, pick.status);
  EXPECT_EQ("C_LOVE", pick.bytes);
  EXPECT_EQ(ReceiveStatus::PeerClosed, ReceiveMessage(local).status);
}

TEST(ReceiveMessageTest, CutsAtTheLimitAndDeliversTheRestNext) {
  Connection local;
  RawPeer peer;
  ASSERT_TRUE(ConnectLoopback(local, peer));
  const std::string longMessage(200, 'x');
  SendRaw(peer, longMessage);
  HalfClose(peer);
  std::string got;
  // 200 bytes at no more than 128 a part need at least two receives, say 128 then 72; the peer's
  // half-close ends the loop.
  for (Received part = ReceiveMessage(local); part.status == ReceiveStatus::Done;
       part = ReceiveMessage(local)) {
    EXPECT_LE(part.bytes.size(), 128u);
    got += part.bytes;
  }
  EXPECT_EQ(longMessage, got);
}

TEST(ReceiveMessageTest, TellsAResetFromAnOrderlyClose) {
  Connection local;
  RawPeer peer;
  ASSERT_TRUE(ConnectLoopback(local, peer));
  ResetClose(peer);
  EXPECT_NE(ReceiveStatus::Done, ReceiveMessage(local).status);
}

TEST(SendMessageTest, SendsTheExactBytesIncludingZeroBytes) {
  Connection local;
  RawPeer peer;
  ASSERT_TRUE(ConnectLoopback(local, peer));
  // The s suffix keeps the zero byte: ten characters plus the zero make the 11 bytes read back.
  EXPECT_TRUE(SendMessage(local, "U mad bro?\0"s));
  EXPECT_EQ("U mad bro?\0"s, ReadExactly(peer, 11));
}

}  // namespace
