#include "connect/sockets.h"

#include <thread>

#include <gtest/gtest.h>
#include <SFML/Network/TcpSocket.hpp>

#include "tests/support/peer.h"

namespace {

// The side that closes first keeps its connection in TIME_WAIT; without SO_REUSEADDR a new
// listener on that port would fail for about a minute.
TEST(ListenOnPortTest, ListensAgainRightAfterAGameOnThePort) {
  const std::uint16_t port = FreePort();
  {
    ReusableListener listener;
    ASSERT_TRUE(ListenOnPort(listener, port));
    RawPeer client = ConnectWhenListening(port);
    ASSERT_GE(client.fd, 0);
    sf::TcpSocket accepted;
    ASSERT_EQ(sf::Socket::Done, listener.accept(accepted));
    accepted.disconnect();  // host closes first, as when its player leaves
    EXPECT_TRUE(ReadUntilClosed(client).closed);
  }
  ReusableListener again;
  EXPECT_TRUE(ListenOnPort(again, port));
}

TEST(ListenOnPortTest, FailsOnAPortThatIsListenedOn) {
  const std::uint16_t port = FreePort();
  ReusableListener first;
  ASSERT_TRUE(ListenOnPort(first, port));
  ReusableListener second;
  EXPECT_FALSE(ListenOnPort(second, port));
}

// A close over unread data would reset the connection; a graceful one drops that data, ends in
// order, and waits for the peer's own close no longer than the limit.
TEST(CloseGracefullyTest, EndsInOrderOverUnreadDataAndWaitsForThePeerAtMostTheLimit) {
  {
    SCOPED_TRACE("a peer that stays silent");
    Connection local;
    RawPeer peer;
    ASSERT_TRUE(ConnectLoopback(local, peer));
    SendRaw(peer, "C_LOVE");
    ASSERT_TRUE(SendMessage(local, "Bye!"));
    const auto start = Clock::now();
    CloseGracefully(local.socket);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, LingerLimit - Millis(100));
    EXPECT_LT(waited, LingerLimit + std::chrono::seconds(5));
    const ReadToClose end = ReadUntilClosed(peer);
    EXPECT_EQ("Bye!", end.bytes);
    EXPECT_TRUE(end.closed);
    EXPECT_FALSE(end.reset);
  }
  {
    SCOPED_TRACE("a peer that closes once it read our end");
    Connection local;
    RawPeer peer;
    ASSERT_TRUE(ConnectLoopback(local, peer));
    SendRaw(peer, "C_LOVE");
    std::thread closing([&peer] {
      ReadUntilClosed(peer);
      SendRaw(peer, "C_DEATH");  // still sent after our end, and dropped
      peer = RawPeer();
    });
    const auto start = Clock::now();
    CloseGracefully(local.socket);
    const auto waited = Clock::now() - start;
    closing.join();
    EXPECT_LT(waited, LingerLimit) << "the peer's close ends the wait";
  }
}

}  // namespace
