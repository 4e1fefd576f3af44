// A crowd of silent connections, one from each of many addresses, each made anew the moment the
// server closes it, while newcomers from other addresses greet the moment they connect: how long
// a newcomer waits for the server's greeting, from its connect on. Loopback only: the crowd's
// addresses are 127.16.0.0 onwards, the newcomers' 127.200.0.0 onwards.

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/command_line.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t CrowdBase = 0x7F100000;     // 127.16.0.0
constexpr std::uint32_t NewcomerBase = 0x7FC80000;  // 127.200.0.0
constexpr std::string_view Greeting = "MVX 0.9";
// A newcomer unanswered this long counts as waiting this long, and as unanswered.
constexpr std::chrono::seconds LongestWait{30};
constexpr int EventBatch = 256;

struct Settings {
  // 0 stands for a port not given, which the check after the options refuses.
  std::uint16_t port = 0;
  std::uint32_t addresses = 2000;
  std::uint32_t newcomers = 40;
  std::uint32_t seconds = 20;
};

// What one descriptor of ours is: a silent connection of the crowd's address `index`, or a
// newcomer that connected at `started`.
struct Peer {
  bool newcomer = false;
  std::uint32_t index = 0;
  Clock::time_point started;
  // Used for newcomers only. Until it is set, a writable socket means the connect has ended;
  // afterwards an event means an answer or a close.
  bool greeted = false;
};

// The state of the whole run, handed to each helper. `peers` is keyed by descriptor and holds the
// connections still open. Each newcomer ends up once, either in `waits` or in `unanswered`, so the
// two add up to the newcomers asked for.
struct Crowd {
  Settings settings;
  int epoll = -1;
  std::unordered_map<int, Peer> peers;
  std::vector<double> waits;  // milliseconds, one a newcomer answered
  std::uint32_t unanswered = 0;
  std::uint64_t reconnects = 0;
};

// A non-blocking connect from `address` to the server; -1 when no socket is to be had.
int ConnectFrom(const Crowd& crowd, std::uint32_t address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(address);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(crowd.settings.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
       errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Records the descriptor in both epoll and `peers`; data.fd is the key by which TakeEvent finds
// the Peer again. Without EPOLLET, an event is reported again until its cause is dealt with.
void Add(Crowd& crowd, int fd, const Peer& peer, std::uint32_t events) {
  epoll_event watched{};
  watched.events = events;
  watched.data.fd = fd;
  ::epoll_ctl(crowd.epoll, EPOLL_CTL_ADD, fd, &watched);
  crowd.peers[fd] = peer;
}

// Where no socket is to be had the address stays out of the crowd, and `held` in the result falls
// short of `addresses`.
void JoinCrowd(Crowd& crowd, std::uint32_t index) {
  const int fd = ConnectFrom(crowd, CrowdBase + index);
  if (fd >= 0) {
    Add(crowd, fd, {false, index, Clock::now(), false}, EPOLLIN | EPOLLRDHUP);
  }
}

// The record goes before the close, since the kernel may hand the same number to the very next
// socket. Closing also takes the descriptor out of epoll.
void Drop(Crowd& crowd, int fd) {
  crowd.peers.erase(fd);
  ::close(fd);
}

void TakeEvent(Crowd& crowd, const epoll_event& event) {
  const auto found = crowd.peers.find(event.data.fd);
  if (found == crowd.peers.end()) {
    return;
  }
  const int fd = found->first;
  // A copy, because Drop erases the map entry before JoinCrowd reads peer.index.
  Peer peer = found->second;
  if (!peer.newcomer) {
    // The server closed it: the same address connects again at once.
    Drop(crowd, fd);
    ++crowd.reconnects;
    JoinCrowd(crowd, peer.index);
    return;
  }
  if (!peer.greeted && (event.events & EPOLLOUT) != 0) {
    // Set through `found`, as `peer` is only a copy.
    found->second.greeted = true;
    ::send(fd, Greeting.data(), Greeting.size(), MSG_NOSIGNAL);
    epoll_event watched{};
    // EPOLLOUT is left out from here on: a socket with room to send is always writable, so
    // epoll_wait would return at once each time and the loop would spin.
    watched.events = EPOLLIN | EPOLLRDHUP;
    watched.data.fd = fd;
    ::epoll_ctl(crowd.epoll, EPOLL_CTL_MOD, fd, &watched);
    return;
  }
  std::array<char, 64> bytes{};
  // Any bytes count as the answer, whatever they say. 0 (closed) and -1 (an error) both count as
  // unanswered. The wait includes the connect, as `started` is taken before it.
  if (::recv(fd, bytes.data(), bytes.size(), 0) > 0) {
    crowd.waits.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - peer.started).count());
  } else {
    ++crowd.unanswered;
  }
  Drop(crowd, fd);
}

// Takes the upper middle value for an even count, so {1, 2, 3, 4} gives 3, not 2.5. -1 stands for
// no answers at all. `values` is a copy, so sorting leaves the caller's order alone.
double Median(std::vector<double> values) {
  if (values.empty()) {
    return -1;
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Raises the soft limit to the hard one, which needs no privilege. Each connection takes a
// descriptor, and the default crowd of 2000 is more than the common soft limit of 1024. On failure
// the run goes on under the old limit.
void RaiseOwnFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Crowd crowd;
  // A reference, so the options land in the crowd that ConnectFrom reads the port from.
  Settings& settings = crowd.settings;
  ReadOptions(
      argc, argv, "marrowvex_silent_crowd --port P [options]",
      {{"--port", "P", "the server's port on 127.0.0.1",
        [&](std::string_view v) {
          settings.port = static_cast<std::uint16_t>(Number("--port", v, 1, 65535));
        }},
       {"--addresses", "N", "silent connections, one an address (default 2000)",
        [&](std::string_view v) {
          settings.addresses = static_cast<std::uint32_t>(Number("--addresses", v, 1, 60000));
        }},
       {"--newcomers", "K", "newcomers that greet at once, spread over the run (default 40)",
        [&](std::string_view v) {
          settings.newcomers = static_cast<std::uint32_t>(Number("--newcomers", v, 1, 10000));
        }},
       {"--seconds", "S", "how long the newcomers keep coming (default 20)",
        [&](std::string_view v) {
          settings.seconds = static_cast<std::uint32_t>(Number("--seconds", v, 1, 3600));
        }}},
      [&] {
        if (settings.port == 0) {
          throw UsageError("--port is needed");
        }
      });
  // Has to come before the crowd is opened below, which needs the descriptors.
  RaiseOwnFileLimit();
  crowd.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::uint32_t i = 0; i < settings.addresses; ++i) {
    JoinCrowd(crowd, i);
  }
  // Taken once the crowd's connects have been started, so the time that takes is not part of the
  // newcomers' schedule.
  const Clock::time_point start = Clock::now();
  // Converted to the clock's finer unit before dividing, as 20 whole seconds over 40 would be 0.
  // The defaults give 500 ms: the first newcomer comes at the start, the last at 19.5 s.
  const auto spacing =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(settings.seconds)) /
      settings.newcomers;
  std::uint32_t sent = 0;
  std::vector<epoll_event> events(EventBatch);
  // Leaves even the last newcomer a full LongestWait; with the defaults this is 50 s after the
  // start.
  const Clock::time_point end = start + std::chrono::seconds(settings.seconds) + LongestWait;
  for (;;) {
    const Clock::time_point now = Clock::now();
    // A loop, so that newcomers that fell due during a slow pass are all sent now. Each one's wait
    // runs from this `now`, not from its planned time.
    while (sent < settings.newcomers && start + spacing * sent <= now) {
      const int fd = ConnectFrom(crowd, NewcomerBase + sent);
      if (fd >= 0) {
        Add(crowd, fd, {true, sent, now, false}, EPOLLOUT | EPOLLIN | EPOLLRDHUP);
      } else {
        ++crowd.unanswered;
      }
      ++sent;
    }
    // The crowd never empties by itself, so only newcomers still open keep the run going. Once all
    // are sent and settled it ends early.
    const bool waiting = std::any_of(crowd.peers.begin(), crowd.peers.end(),
                                     [](const auto& peer) { return peer.second.newcomer; });
    if ((sent == settings.newcomers && !waiting) || now >= end) {
      break;
    }
    // The 10 ms limit keeps newcomers close to their schedule when no event arrives. A result of
    // -1, as after a signal, just skips the loop below.
    const int count = ::epoll_wait(crowd.epoll, events.data(), EventBatch, 10);
    for (int i = 0; i < count; ++i) {
      TakeEvent(crowd, events[static_cast<std::size_t>(i)]);
    }
  }
  // Newcomers still open when the time ran out have had no answer.
  for (const auto& [fd, peer] : crowd.peers) {
    if (peer.newcomer) {
      ++crowd.unanswered;
    }
  }
  std::size_t held = 0;
  for (const auto& [fd, peer] : crowd.peers) {
    held += peer.newcomer ? 0 : 1;
  }
  const double longest =
      crowd.waits.empty() ? -1 : *std::max_element(crowd.waits.begin(), crowd.waits.end());
  // The median covers answered newcomers only, but one unanswered newcomer sets wait_max_ms to
  // 30000, even if it was refused at once. With 39 answers under 5 ms and one missing, the median
  // stays low and the maximum shows the miss.
  PrintResult({{"addresses", settings.addresses},
               {"held", static_cast<double>(held)},
               {"reconnects", static_cast<double>(crowd.reconnects)},
               {"newcomers", settings.newcomers},
               {"answered", static_cast<double>(crowd.waits.size())},
               {"unanswered", crowd.unanswered},
               {"wait_median_ms", Median(crowd.waits)},
               {"wait_max_ms", crowd.unanswered > 0
                                   ? std::chrono::duration<double, std::milli>(LongestWait).count()
                                   : longest}});
  for (const auto& [fd, peer] : crowd.peers) {
    ::close(fd);
  }
  return 0;
}
