// Ports for listeners while the ephemeral range is crowded, in a network namespace of the test's
// own, whose range can be narrowed and filled without touching the machine's.

#include "tests/support/free_port.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <SFML/Network/IpAddress.hpp>
#include <SFML/Network/TcpListener.hpp>

#include "connect/sockets.h"
#include "tests/support/own_network.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"

namespace {

// Enters a fresh namespace with its loopback up and the given ephemeral range. Empty on success,
// otherwise why not (the test skips).
std::string EnterWithRange(OwnNetwork& network, PortRange range) {
  if (std::string why = Enter(network); !why.empty()) {
    return why;
  }
  std::ofstream file("/proc/sys/net/ipv4/ip_local_port_range");
  file << range.first << ' ' << range.last << '\n';
  file.close();
  if (!SetLoopbackUp(true) || !file) {
    return "could not set up the namespace's loopback and port range";
  }
  return {};
}

// Connects to a listener of its own from 127.0.0.1 until the system has no ephemeral port left
// (or `limit` connections, a backstop). The connections, and the listener that has not accepted
// them (closing it would reset them), go into `held`.
void FillEphemeralRange(std::vector<RawPeer>& held, int limit) {
  std::uint16_t port = 0;
  held.push_back(ListenLoopback(port, 4 * limit));  // never full: connects never wait
  for (int made = 0; made < limit; ++made) {
    RawPeer connection = ConnectWhenListening(port);
    if (connection.fd < 0) {
      return;
    }
    held.push_back(std::move(connection));
  }
}

// What scripts/free-port.sh prints; 0 when it fails.
std::uint16_t PortFromScript() {
  Child script;
  StartProgramAt(script, MARROWVEX_SOURCE_DIR "/scripts/free-port.sh", {}, false);
  const Ended end = WaitForExit(script);
  EXPECT_EQ(0, end.exitCode) << end.errorText;
  return static_cast<std::uint16_t>(std::strtoul(end.transcript.c_str(), nullptr, 10));
}

// The tests' helper and the scripts' one must both hold.
struct Source {
  const char* name;
  std::uint16_t (*take)();
};
const Source Sources[] = {{"FreePort", FreePort}, {"scripts/free-port.sh", PortFromScript}};

bool Inside(PortRange range, std::uint16_t port) {
  return port >= range.first && port <= range.last;
}

bool ProgramCanListenOn(std::uint16_t port) {
  ReusableListener listener;
  return ListenOnPort(listener, port);
}

}  // namespace

// A port from the ephemeral range was free when it was taken, but an outgoing connection could
// take it before the program listened on it.
TEST(FreePortTest, APortStaysListenableWhenTheEphemeralRangeFillsUpAfterward) {
  const PortRange narrow{40000, 40031};
  OwnNetwork network;
  const std::string failure = EnterWithRange(network, narrow);
  if (!failure.empty()) {
    GTEST_SKIP() << failure;
  }
  ASSERT_EQ(narrow.first, EphemeralPorts().first);
  ASSERT_EQ(narrow.last, EphemeralPorts().last);
  std::vector<std::pair<const char*, std::uint16_t>> taken;
  for (const Source& source : Sources) {
    for (int i = 0; i < 3; ++i) {
      taken.emplace_back(source.name, source.take());
    }
  }

  std::vector<RawPeer> held;
  FillEphemeralRange(held, narrow.last - narrow.first + 1);
  // The listener and a connection from every other port of the range.
  ASSERT_EQ(narrow.last - narrow.first + 1u, held.size()) << "the range did not fill up";

  for (const auto& [name, port] : taken) {
    SCOPED_TRACE(std::string(name) + " gave " + std::to_string(port));
    EXPECT_NE(0, port);
    EXPECT_FALSE(Inside(narrow, port));
    EXPECT_TRUE(ProgramCanListenOn(port));
  }
}

// With nearly every port outside the ephemeral range held, only the free ones may be handed out.
TEST(FreePortTest, GivesOnlyPortsThatNoSocketHolds) {
  const PortRange wide{1024, 65499};
  OwnNetwork network;
  const std::string failure = EnterWithRange(network, wide);
  if (!failure.empty()) {
    GTEST_SKIP() << failure;
  }
  const std::uint16_t freeOnes[] = {65511, 65535};
  std::vector<std::unique_ptr<sf::TcpListener>> held;
  for (std::uint32_t port = wide.last + 1u; port <= 65535u; ++port) {
    if (port == freeOnes[0] || port == freeOnes[1]) {
      continue;
    }
    // Every other one listens on every address, the rest on 127.0.0.1 only.
    held.push_back(std::make_unique<sf::TcpListener>());
    ASSERT_EQ(sf::Socket::Done,
              held.back()->listen(static_cast<unsigned short>(port),
                                  port % 2 == 0 ? sf::IpAddress::Any : sf::IpAddress::LocalHost));
  }

  for (const Source& source : Sources) {
    for (int i = 0; i < 4; ++i) {
      const std::uint16_t port = source.take();
      SCOPED_TRACE(std::string(source.name) + " gave " + std::to_string(port));
      EXPECT_TRUE(port == freeOnes[0] || port == freeOnes[1]);
    }
  }
}
