// Ports for listeners while the ephemeral range is crowded, in a network namespace of the test's
// own, whose range can be narrowed and filled without touching the machine's.

#include "tests/support/free_port.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "connect/sockets.h"
#include "tests/support/own_network.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"

namespace {

// Closes the sockets that hold ports while a test runs.
struct Held {
  std::vector<int> sockets;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    for (const int socket : sockets) {
      ::close(socket);
    }
  }
};

// Enters a fresh namespace with its loopback up and the given ephemeral range. Empty on success,
// otherwise why not (the test skips).
std::string EnterWithRange(OwnNetwork& network, PortRange range) {
  if (::geteuid() != 0) {
    return "needs root to make a network namespace of its own (unshare -n)";
  }
  const std::string failure = Enter(network);
  if (!failure.empty()) {
    return "could not make a network namespace (unshare -n): " + failure;
  }
  std::ofstream file("/proc/sys/net/ipv4/ip_local_port_range");
  file << range.first << ' ' << range.last << '\n';
  file.close();
  if (!SetLoopbackUp(true) || !file) {
    return "could not set up the namespace's loopback and port range";
  }
  return {};
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Connects to a listener of its own from 127.0.0.1 until the system has no ephemeral port left
// (or `limit` connections, a backstop). Returns the number of connections made.
int FillEphemeralRange(Held& held, int limit) {
  std::uint16_t port = 0;
  RawPeer listener = ListenLoopback(port, 4 * limit);  // never full: connects never wait
  if (listener.fd < 0) {
    return -1;
  }
  // Held with the rest: closing it would reset the connections it has not accepted.
  held.sockets.push_back(listener.fd);
  listener.fd = -1;
  int made = 0;
  const sockaddr_in address = Loopback(port);
  while (made < limit) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    held.sockets.push_back(socket);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return errno == EADDRNOTAVAIL ? made : -1;
    }
    ++made;
  }
  return made;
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

  Held held;
  const int made = FillEphemeralRange(held, narrow.last - narrow.first + 1);
  ASSERT_GE(made, narrow.last - narrow.first - 1) << "the range did not fill up";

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
  Held held;
  for (std::uint32_t port = wide.last + 1u; port <= 65535u; ++port) {
    if (port == freeOnes[0] || port == freeOnes[1]) {
      continue;
    }
    // Every other one listens on every address, the rest is bound to 127.0.0.1 only.
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    held.sockets.push_back(socket);
    sockaddr_in address = Loopback(static_cast<std::uint16_t>(port));
    if (port % 2 == 0) {
      address.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    ASSERT_EQ(0, ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    if (port % 2 == 0) {
      ASSERT_EQ(0, ::listen(socket, 1));
    }
  }

  for (const Source& source : Sources) {
    for (int i = 0; i < 4; ++i) {
      const std::uint16_t port = source.take();
      SCOPED_TRACE(std::string(source.name) + " gave " + std::to_string(port));
      EXPECT_TRUE(port == freeOnes[0] || port == freeOnes[1]);
    }
  }
}
