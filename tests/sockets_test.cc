#include "connect/sockets.h"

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

}  // namespace
