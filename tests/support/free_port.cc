#include "tests/support/free_port.h"

#include <algorithm>
#include <fstream>
#include <random>

#include "connect/sockets.h"

namespace {

// Ports below this one need privileges and belong to the machine's services.
constexpr std::uint32_t FirstUserPort = 1024;
constexpr std::uint32_t LastPort = 65535;

// Windows keeps its dynamic ports at 49152 and up; a Windows program under Wine gets Linux's, from
// 32768 (the Linux default range is 32768 to 60999). Leaving out both covers either.
constexpr PortRange NoRangeFile{32768, 65535};

bool CanListenOn(std::uint16_t port) {
  ReusableListener listener;
  if (!ListenOnPort(listener, port)) {
    return false;
  }
  listener.close();
  return true;
}

}  // namespace

PortRange EphemeralPorts() {
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  if (!(file >> first >> last) || first > last || last > LastPort) {
    return NoRangeFile;
  }
  return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
}

std::uint16_t FreePort() {
  // The candidates are the user ports with the ephemeral range cut out of them, numbered in order.
  const PortRange ephemeral = EphemeralPorts();
  const std::uint32_t cutFirst = std::max<std::uint32_t>(ephemeral.first, FirstUserPort);
  const std::uint32_t cutSize = ephemeral.last >= cutFirst ? ephemeral.last - cutFirst + 1 : 0;
  const std::uint32_t count = LastPort - FirstUserPort + 1 - cutSize;
  if (count == 0) {
    return 0;
  }
  // A random start keeps test processes that run at the same time apart.
  std::random_device seed;
  const std::uint32_t start = std::uniform_int_distribution<std::uint32_t>(0, count - 1)(seed);
  for (std::uint32_t step = 0; step < count; ++step) {
    std::uint32_t port = FirstUserPort + (start + step) % count;
    if (port >= cutFirst) {
      port += cutSize;
    }
    if (CanListenOn(static_cast<std::uint16_t>(port))) {
      return static_cast<std::uint16_t>(port);
    }
  }
  return 0;
}
