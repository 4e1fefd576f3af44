/*
 * Builds small test networks by moving the calling thread between Linux network namespaces, using
 * open handles on them and setns. Enter comes first and leaves the thread in a fresh namespace;
 * Join then makes a far one, links the two through the ip program and comes back. ConnectFromFar
 * and SetFarLinkUp use the handles Join stored to visit the far side briefly. The thread's current
 * namespace is state they share, so the order of calls matters.
 */
#include "tests/support/own_network.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/process.h"

namespace {

const char* const NearLink = "mvnear";
const char* const FarLink = "mvfar";
constexpr int FarPrefix = 24;

// Reads the flags first and writes them back with just IFF_UP changed, so the link's other flags
// stay as they are. The socket carries no data; it ties the request to the namespace it was made
// in.
bool SetLinkUp(const char* name, bool up) {
  const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  bool done = ::ioctl(handle, SIOCGIFFLAGS, &request) == 0;
  if (done) {
    request.ifr_flags =
        static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
    done = ::ioctl(handle, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(handle);
  return done;
}

// Runs `ip` with `arguments` in the namespace this thread is in; empty on success, else what went
// wrong.
std::string RunIp(const std::vector<std::string>& arguments) {
  Child ip;
  StartProgramAt(ip, "ip", arguments, false);
  const Ended end = WaitForExit(ip);
  if (end.exitCode == 0) {
    return {};
  }
  std::string command = "ip";
  for (const std::string& argument : arguments) {
    command += " " + argument;
  }
  return command + ": exit status " + std::to_string(end.exitCode) + " " + end.errorText;
}

sockaddr_in AddressOf(const char* address, std::uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &result.sin_addr);
  return result;
}

}  // namespace

OwnNetwork::~OwnNetwork() {
  // Goes back before previous is closed, as setns needs the handle open. After a failed Enter
  // there is no move to undo.
  if (entered) {
    ::setns(previous, CLONE_NEWNET);
  }
  if (previous >= 0) {
    ::close(previous);
  }
}

std::string Enter(OwnNetwork& network) {
  if (::geteuid() != 0) {
    return "needs root to make a network namespace of its own (unshare -n)";
  }
  // Opened before unshare, because afterwards this path names the new namespace and the way back
  // would be lost.
  network.previous = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (network.previous < 0 || ::unshare(CLONE_NEWNET) != 0) {
    return std::string("could not make a network namespace (unshare -n): ") + std::strerror(errno);
  }
  network.entered = true;
  return {};
}

bool SetLoopbackUp(bool up) { return SetLinkUp("lo", up); }

FarNetwork::~FarNetwork() {
  for (const int handle : {here, there}) {
    if (handle >= 0) {
      ::close(handle);
    }
  }
}

std::string Join(FarNetwork& far) {
  far.here = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (far.here < 0 || ::unshare(CLONE_NEWNET) != 0) {
    return std::strerror(errno);
  }
  far.there = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int opened = errno;
  // setns stands first so that the thread goes back even if opening the far handle failed. That
  // open's errno was saved beforehand, since setns may overwrite it.
  if (::setns(far.here, CLONE_NEWNET) != 0 || far.there < 0) {
    return std::strerror(far.there < 0 ? opened : errno);
  }
  // ip runs as a process of its own, where /proc/self would mean ip itself, so the path names this
  // process by its id.
  const std::string farPath =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(far.there);
  const std::string prefix = "/" + std::to_string(FarPrefix);
  std::string failure =
      RunIp({"link", "add", NearLink, "type", "veth", "peer", "name", FarLink, "netns", farPath});
  for (const std::vector<std::string>& near :
       {std::vector<std::string>{"address", "add", NearAddress + prefix, "dev", NearLink},
        std::vector<std::string>{"link", "set", NearLink, "up"}}) {
    // The first failure is kept and the commands after it are skipped.
    failure = failure.empty() ? RunIp(near) : failure;
  }
  // The far end is set up from inside its own namespace. After an earlier failure the thread stays
  // here, and the loop below then runs nothing.
  if (failure.empty() && ::setns(far.there, CLONE_NEWNET) != 0) {
    return std::strerror(errno);
  }
  for (const std::vector<std::string>& there :
       {std::vector<std::string>{"address", "add", FarAddress + prefix, "dev", FarLink},
        std::vector<std::string>{"link", "set", FarLink, "up"}}) {
    failure = failure.empty() ? RunIp(there) : failure;
  }
  ::setns(far.here, CLONE_NEWNET);
  return failure;
}

RawPeer ConnectFromFar(const FarNetwork& far, std::uint16_t port) {
  if (::setns(far.there, CLONE_NEWNET) != 0) {
    return RawPeer();
  }
  // A socket belongs to the namespace it was made in, wherever the test goes next.
  RawPeer peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setns(far.here, CLONE_NEWNET);
  // Port 0 leaves the choice of the local port to the system; only the address is fixed.
  const sockaddr_in local = AddressOf(FarAddress, 0);
  const sockaddr_in remote = AddressOf(NearAddress, port);
  if (peer.fd < 0 ||
      ::bind(peer.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(peer.fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return RawPeer();
  }
  return peer;
}

bool SetFarLinkUp(const FarNetwork& far, bool up) {
  if (::setns(far.there, CLONE_NEWNET) != 0) {
    return false;
  }
  const bool done = SetLinkUp(FarLink, up);
  // Going back is tried first, so it happens even when the link change failed.
  return ::setns(far.here, CLONE_NEWNET) == 0 && done;
}
