#include "tests/support/own_network.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

OwnNetwork::~OwnNetwork() {
  if (entered) {
    ::setns(previous, CLONE_NEWNET);
  }
  if (previous >= 0) {
    ::close(previous);
  }
}

std::string Enter(OwnNetwork& network) {
  network.previous = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (network.previous < 0 || ::unshare(CLONE_NEWNET) != 0) {
    return std::strerror(errno);
  }
  network.entered = true;
  return {};
}

bool SetLoopbackUp(bool up) {
  const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool done = ::ioctl(handle, SIOCGIFFLAGS, &request) == 0;
  if (done) {
    request.ifr_flags =
        static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
    done = ::ioctl(handle, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(handle);
  return done;
}
