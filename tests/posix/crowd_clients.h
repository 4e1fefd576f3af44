#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bot.h"
#include "tests/support/deadline.h"
#include "tests/support/free_port.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"

// Crowds of raw clients for the two public servers (marrowvex-bot's host, marrowvex-server) over
// loopback: thousands of sockets at once from many 127.x.y.z addresses, each non-blocking and
// driven by poll(), and the programs started as their packaged units start them.

inline const std::string ClientGreeting = "MVX 0.9";

// A non-blocking client socket bound to `address` (host order) whose connect to 127.0.0.1:`port`
// is under way; -1 when the system gave no socket.
inline int BeginConnect(std::uint32_t address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  return fd;
}

// 127.1.0.1 onwards: addresses apart from 127.0.0.1 and from each other, one per `index`.
inline std::uint32_t CrowdAddress(std::size_t index) {
  constexpr std::uint32_t First = 0x7F010001;  // 127.1.0.1
  return First + static_cast<std::uint32_t>(index);
}

// The test holds thousands of sockets; the hard limit allows them.
inline void RaiseOwnFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A client from `address` connected to 127.0.0.1:`port` (non-blocking); empty when the connect
// failed or was not through within `wait`.
inline RawPeer ConnectNow(std::uint32_t address, std::uint16_t port, Millis wait = DefaultWait) {
  RawPeer peer(BeginConnect(address, port));
  pollfd connected{peer.fd, POLLOUT, 0};
  if (::poll(&connected, 1, static_cast<int>(wait.count())) != 1 ||
      (connected.revents & (POLLERR | POLLHUP)) != 0) {
    return RawPeer();
  }
  return peer;
}

// A newcomer from `address` that greets the moment its connect is through: the first bytes the
// program sends it, "" when the program closed first or `wait` ended.
inline std::string GreetFrom(std::uint32_t address, std::uint16_t port, Millis wait = DefaultWait) {
  const Clock::time_point deadline = Clock::now() + wait;
  const RawPeer peer = ConnectNow(address, port, wait);
  if (peer.fd < 0) {
    return "";
  }
  SendRaw(peer, ClientGreeting);
  return ReadOnce(peer, Millis(MillisLeft(deadline)));
}

// Clients that all greet the moment their connects are through and wait for the first answer.
struct Greeters {
  std::vector<pollfd> clients;       // fd -1 once done with
  std::size_t answered = 0;          // got our greeting back first
  std::size_t closedUnanswered = 0;  // end of stream, reset or other bytes before our greeting
  bool leaveWhenAnswered = true;     // else an answered client holds its connection (in `held`)
  std::vector<int> held;
  Greeters() = default;
  Greeters(const Greeters&) = delete;
  Greeters& operator=(const Greeters&) = delete;
  ~Greeters() {
    for (const pollfd& client : clients) {
      if (client.fd >= 0) {
        ::close(client.fd);
      }
    }
    for (const int fd : held) {
      ::close(fd);
    }
  }
};

// `count` clients from `addresses` addresses (CrowdAddress from `first` on) connect at once.
inline void BeginGreeters(Greeters& greeters, std::uint16_t port, std::size_t count,
                          std::size_t addresses, std::size_t first = 0) {
  for (std::size_t i = 0; i < count; ++i) {
    greeters.clients.push_back(
        {BeginConnect(CrowdAddress(first + i % addresses), port), POLLOUT, 0});
  }
}

inline std::size_t StillWaiting(const Greeters& greeters) {
  return greeters.clients.size() - greeters.answered - greeters.closedUnanswered;
}

// One round: waits up to `pollMillis` for events, greets, reads the answers that came.
inline void StepGreeters(Greeters& greeters, int pollMillis) {
  ::poll(greeters.clients.data(), greeters.clients.size(), pollMillis);
  for (pollfd& client : greeters.clients) {
    if (client.fd < 0 || client.revents == 0) {
      continue;
    }
    if (client.events == POLLOUT && (client.revents & POLLOUT) != 0 &&
        (client.revents & (POLLERR | POLLHUP)) == 0) {
      ::send(client.fd, ClientGreeting.data(), ClientGreeting.size(), MSG_NOSIGNAL);
      client.events = POLLIN;
      continue;
    }
    char bytes[64];
    const ssize_t got = ::recv(client.fd, bytes, sizeof bytes, 0);
    const bool answer =
        got > 0 && std::string(bytes, static_cast<std::size_t>(got)).rfind(ClientGreeting, 0) == 0;
    ++(answer ? greeters.answered : greeters.closedUnanswered);
    if (answer && !greeters.leaveWhenAnswered) {
      greeters.held.push_back(client.fd);
    } else {
      ::close(client.fd);
    }
    client.fd = -1;
  }
}

// Steps until `done` holds or `deadline` passes; true when it held.
template <typename Done>
bool StepGreetersUntil(Greeters& greeters, Done done, Clock::time_point deadline) {
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    StepGreeters(greeters, std::min(100, MillisLeft(deadline)));
  }
  return true;
}

// Answered clients still held close their connections.
inline void LeaveAnswered(Greeters& greeters) {
  for (const int fd : greeters.held) {
    ::close(fd);
  }
  greeters.held.clear();
  greeters.leaveWhenAnswered = true;
}

struct CrowdResult {
  std::size_t answered = 0;
  std::size_t closedUnanswered = 0;
};

// `count` greeters from `addresses` addresses, each leaving once answered, within `within`.
inline CrowdResult RunCrowd(std::uint16_t port, std::size_t count, std::size_t addresses,
                            std::chrono::seconds within) {
  Greeters greeters;
  BeginGreeters(greeters, port, count, addresses);
  StepGreetersUntil(
      greeters, [&greeters] { return StillWaiting(greeters) == 0; }, Clock::now() + within);
  return {greeters.answered, greeters.closedUnanswered};
}

// Clients that connect and never greet, one for each entry of `from` (the address it binds):
// each one the program ends is replaced at once by a new connection from the same address, at
// most one connect per `pace`, while `connecting` holds. With `dribble`, each sends those bytes
// one at a time, one every `dribbleEvery`, as a slow link or a slowloris does. A thread of its own
// (Hold) runs them until Stop or the end of the crowd.
struct SilentCrowd {
  std::vector<std::uint32_t> from;
  std::uint16_t port = 0;
  std::chrono::microseconds pace{0};
  bool replace = true;  // false: an ended connection is not made again
  std::string dribble;
  Millis dribbleEvery{100};
  Millis early{0};  // an end sooner than this after the connect began is counted in endedEarly
  std::atomic<bool> connecting{true};
  std::atomic<bool> stop{false};
  // What the crowd saw of the program: connections it ended (end of stream, reset, refused),
  // those ended sooner than `early`, connections that got bytes, and how many are open now
  // (connecting, or connected and not ended).
  std::atomic<std::size_t> ended{0};
  std::atomic<std::size_t> endedEarly{0};
  std::atomic<std::size_t> spokenTo{0};
  std::atomic<std::size_t> open{0};
  std::thread holder;
  SilentCrowd() = default;
  SilentCrowd(const SilentCrowd&) = delete;
  SilentCrowd& operator=(const SilentCrowd&) = delete;
  ~SilentCrowd() {
    stop = true;
    if (holder.joinable()) {
      holder.join();
    }
  }
};

namespace crowd_detail {

struct Silent {
  Clock::time_point began;
  std::size_t sent = 0;
  Clock::time_point nextByte;
};

// Connects the slots due, as fast as `pace` allows.
inline void ConnectDue(SilentCrowd& crowd, std::vector<pollfd>& sockets,
                       std::vector<Silent>& clients, std::vector<std::size_t>& due,
                       Clock::time_point& nextConnect) {
  const Clock::time_point now = Clock::now();
  if (nextConnect < now - Millis(10)) {
    nextConnect = now;  // a late turn catches up a little, not in one burst
  }
  while (crowd.connecting && !due.empty() && (crowd.pace.count() == 0 || nextConnect <= now)) {
    const std::size_t slot = due.back();
    sockets[slot].fd = BeginConnect(crowd.from[slot], crowd.port);
    if (sockets[slot].fd < 0) {
      return;
    }
    due.pop_back();
    clients[slot] = {now, 0, now + crowd.dribbleEvery};
    ++crowd.open;
    nextConnect += crowd.pace;
  }
}

inline void Dribble(const SilentCrowd& crowd, const std::vector<pollfd>& sockets,
                    std::vector<Silent>& clients) {
  const Clock::time_point now = Clock::now();
  for (std::size_t slot = 0; slot < sockets.size(); ++slot) {
    Silent& client = clients[slot];
    if (sockets[slot].fd < 0 || client.sent >= crowd.dribble.size() || client.nextByte > now) {
      continue;
    }
    // Before its connect is through the send fails, and the byte is tried again next time.
    if (::send(sockets[slot].fd, crowd.dribble.data() + client.sent, 1, MSG_NOSIGNAL) == 1) {
      ++client.sent;
      client.nextByte = now + crowd.dribbleEvery;
    }
  }
}

inline void TakeEnds(SilentCrowd& crowd, std::vector<pollfd>& sockets,
                     const std::vector<Silent>& clients, std::vector<std::size_t>& due) {
  for (std::size_t slot = 0; slot < sockets.size(); ++slot) {
    pollfd& socket = sockets[slot];
    if (socket.fd < 0 || socket.revents == 0) {
      continue;
    }
    char bytes[4096];
    const ssize_t got = ::recv(socket.fd, bytes, sizeof bytes, 0);
    if (got > 0) {
      ++crowd.spokenTo;
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    }
    ::close(socket.fd);
    socket.fd = -1;
    --crowd.open;
    ++crowd.ended;
    if (Clock::now() - clients[slot].began < crowd.early) {
      ++crowd.endedEarly;
    }
    if (crowd.replace) {
      due.push_back(slot);
    }
  }
}

inline void HoldSilent(SilentCrowd& crowd) {
  std::vector<pollfd> sockets(crowd.from.size(), pollfd{-1, POLLIN, 0});
  std::vector<Silent> clients(crowd.from.size());
  std::vector<std::size_t> due;
  for (std::size_t slot = crowd.from.size(); slot > 0; --slot) {
    due.push_back(slot - 1);  // the first entries connect first
  }
  Clock::time_point nextConnect = Clock::now();
  while (!crowd.stop) {
    ConnectDue(crowd, sockets, clients, due, nextConnect);
    if (!crowd.dribble.empty()) {
      Dribble(crowd, sockets, clients);
    }
    const bool busy = (crowd.connecting && !due.empty()) || !crowd.dribble.empty();
    ::poll(sockets.data(), sockets.size(), busy ? 1 : 20);
    TakeEnds(crowd, sockets, clients, due);
  }
  for (const pollfd& socket : sockets) {
    if (socket.fd >= 0) {
      ::close(socket.fd);
    }
  }
  crowd.open = 0;
}

}  // namespace crowd_detail

// Starts the crowd's thread.
inline void Hold(SilentCrowd& crowd) {
  crowd.holder = std::thread([&crowd] { crowd_detail::HoldSilent(crowd); });
}

// Ends the crowd's thread; its connections close.
inline void Stop(SilentCrowd& crowd) {
  crowd.stop = true;
  if (crowd.holder.joinable()) {
    crowd.holder.join();
  }
}

// The two public servers, and the open-files limits their packaged units give them.
struct Program {
  const char* name;
  const char* binary;
  bool relay;
  std::uint64_t packagedFiles;
};

inline const Program Programs[] = {{"marrowvex-bot host", MARROWVEX_BOT_BINARY, false, 4096},
                                   {"marrowvex-server", MARROWVEX_SERVER_BINARY, true, 8192}};

// prlimit's --nofile value: a soft and a hard limit.
inline std::string FileLimits(std::uint64_t soft, std::uint64_t hard) {
  return std::to_string(soft) + ":" + std::to_string(hard);
}

// Starts `program` serving `rooms` free ports with `options` (a relayed player waits a minute for
// a partner), under `prlimit --nofile=files` unless `files` is empty; returns the ports once the
// program says it listens on each, nothing otherwise.
inline std::vector<std::uint16_t> StartRooms(Child& child, const Program& program,
                                             Arguments options, std::size_t rooms,
                                             const std::string& files = "") {
  std::vector<std::uint16_t> ports;
  while (ports.size() < rooms) {
    const std::uint16_t port = FreePort();
    if (port == 0) {
      return {};
    }
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
      ports.push_back(port);
    }
  }
  Arguments words;
  if (!files.empty()) {
    words = {"--nofile=" + files, program.binary};
  }
  if (program.relay) {
    options.insert(options.end(), {"--partner-wait", "60"});
    words.insert(words.end(), options.begin(), options.end());
  } else {
    words.push_back("host");
  }
  for (const std::uint16_t port : ports) {
    words.push_back(std::to_string(port));
  }
  if (!program.relay) {
    words.insert(words.end(), options.begin(), options.end());
  }
  // prlimit runs the program in its own process: the child's pid is the program's.
  StartProgramAt(child, files.empty() ? program.binary : "/usr/bin/prlimit", words, false);
  for (const std::uint16_t port : ports) {
    if (!WaitForOutput(child, "listening on port " + std::to_string(port) + "\n")) {
      return {};
    }
  }
  return ports;
}

// StartRooms with one room; its port, 0 on failure.
inline std::uint16_t StartProgram(Child& child, const Program& program, const Arguments& options,
                                  const std::string& files = "") {
  const std::vector<std::uint16_t> ports = StartRooms(child, program, options, 1, files);
  return ports.empty() ? 0 : ports.front();
}

// StartProgram under the packaged unit's limit.
inline std::uint16_t StartPackaged(Child& child, const Program& program, const Arguments& options) {
  return StartProgram(child, program, options,
                      FileLimits(program.packagedFiles, program.packagedFiles));
}

// The silent clients one address may hold under an open-files limit of `files`, without
// --max-silent: a sixteenth of half the limit.
inline std::uint64_t DefaultSilentShare(std::uint64_t files) { return files / 2 / 16; }
