// The least a host of many games can do, as a yardstick for the load tool's figures: one epoll
// loop on 127.0.0.1 that greets every client, accepts it, and answers each pick with a pick, with
// no strategy, no limits and no log. As a relay it pairs the clients in the order they greet,
// passes each pick on once both of a round are in, and a "Bye!", close or junk on one side ends
// the game with "Bye!" to the other. It ends with status 0 on SIGINT or SIGTERM.
//
// Usage: marrowvex_load_floor host|relay PORT [--games N] [--max-games M] [--max-per-address K]
//                                             [--idle S] ...
// The options after the port are a server's; they are taken and ignored, so that a script starts
// the floor as it starts the server it stands beside.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/load_framing.h"
#include "game/protocol.h"

namespace {

constexpr int EventBatch = 1024;
constexpr std::size_t HeldBytes = 32;
// The epoll data of the two descriptors that are not games.
constexpr std::uint64_t ListenerTag = ~std::uint64_t{0};
constexpr std::uint64_t SignalTag = ListenerTag - 1;

struct Game {
  bool greeted = false;
  std::uint8_t held = 0;
  std::uint32_t rounds = 0;
  char buffer[HeldBytes];
  // Relaying: the partner's descriptor once paired, and this round's pick while the partner's is
  // not in yet.
  int partner = -1;
  std::string_view pick{};
};

const std::vector<std::string_view>& Expected(const Game& game) {
  static const std::vector<std::string_view> onGreeting = {Greeting};
  static const std::vector<std::string_view> onPick = {LoveMessage, DeathMessage, ZombiesMessage,
                                                       LeaveMessage};
  return game.greeted ? onPick : onGreeting;
}

bool Send(int fd, std::string_view message) {
  return ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(message.size());
}

// Reads what `fd` sent and answers it; false once the game is over.
bool Serve(int fd, Game& game) {
  const ssize_t got = ::recv(fd, game.buffer + game.held, HeldBytes - game.held, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
    return true;
  }
  if (got <= 0) {
    return false;
  }
  game.held = static_cast<std::uint8_t>(game.held + got);
  while (game.held > 0) {
    const Front front = TakeMessage(std::string_view(game.buffer, game.held), Expected(game));
    if (front.verdict == FrontVerdict::Partial) {
      return true;
    }
    if (front.verdict == FrontVerdict::Wrong || front.message == LeaveMessage) {
      return false;
    }
    const std::size_t size = front.message.size();
    std::memmove(game.buffer, game.buffer + size, game.held - size);
    game.held = static_cast<std::uint8_t>(game.held - size);
    std::string_view answer = AcceptanceAnswer;
    if (game.greeted) {
      constexpr std::string_view Picks[] = {LoveMessage, DeathMessage, ZombiesMessage};
      answer = Picks[game.rounds++ % 3];
    }
    game.greeted = true;
    if (!Send(fd, answer)) {
      return false;
    }
  }
  return true;
}

// Ends a relayed game on `fd`'s side: the partner, if any, is told and closed too.
// `waitingAlone`: the client that greeted and waits for a partner, or -1.
void EndRelayed(int fd, std::vector<Game>& games, int& waitingAlone) {
  const int partner = games[static_cast<std::size_t>(fd)].partner;
  if (partner >= 0) {
    Send(partner, LeaveMessage);
    ::close(partner);
    games[static_cast<std::size_t>(partner)] = Game{};
  }
  if (waitingAlone == fd) {
    waitingAlone = -1;
  }
  ::close(fd);
  games[static_cast<std::size_t>(fd)] = Game{};
}

// Acts on one whole message of a relayed client; false once its game is over.
bool Relay(int fd, std::string_view message, std::vector<Game>& games, int& waitingAlone) {
  Game& game = games[static_cast<std::size_t>(fd)];
  if (!game.greeted) {
    game.greeted = true;
    if (!Send(fd, Greeting)) {
      return false;
    }
    if (waitingAlone < 0) {
      waitingAlone = fd;
      return true;
    }
    game.partner = waitingAlone;
    games[static_cast<std::size_t>(waitingAlone)].partner = fd;
    waitingAlone = -1;
    return Send(game.partner, AcceptanceAnswer) && Send(fd, AcceptanceAnswer);
  }
  if (message == LeaveMessage || game.partner < 0 || !game.pick.empty()) {
    return false;  // a second pick in a round, or one before the partner came
  }
  Game& partner = games[static_cast<std::size_t>(game.partner)];
  if (partner.pick.empty()) {
    game.pick = message;
    return true;
  }
  const bool sent = Send(fd, partner.pick) && Send(game.partner, message);
  partner.pick = {};
  return sent;
}

// Reads what a relayed client sent and acts on it; ends its game on a close, junk or "Bye!".
void ServeRelayed(int fd, std::vector<Game>& games, int& waitingAlone) {
  Game& game = games[static_cast<std::size_t>(fd)];
  const ssize_t got = ::recv(fd, game.buffer + game.held, HeldBytes - game.held, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
    return;
  }
  if (got <= 0) {
    EndRelayed(fd, games, waitingAlone);
    return;
  }
  game.held = static_cast<std::uint8_t>(game.held + got);
  while (game.held > 0) {
    const Front front = TakeMessage(std::string_view(game.buffer, game.held), Expected(game));
    if (front.verdict == FrontVerdict::Partial) {
      return;
    }
    if (front.verdict == FrontVerdict::Wrong || !Relay(fd, front.message, games, waitingAlone)) {
      EndRelayed(fd, games, waitingAlone);
      return;
    }
    const std::size_t size = front.message.size();
    std::memmove(game.buffer, game.buffer + size, game.held - size);
    game.held = static_cast<std::uint8_t>(game.held - size);
  }
}

int Listen(std::uint16_t port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    return -1;
  }
  return listener;
}

// Relaying, a client is greeted only once its greeting is read: its place in the line is then
// known.
void AcceptAll(int epoll, int listener, bool relaying, std::vector<Game>& games) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      return;  // EAGAIN: all taken; anything else: the client is gone or we are out of files
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<std::uint64_t>(fd);
    if ((!relaying && !Send(fd, Greeting)) || ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(fd);
      continue;
    }
    if (games.size() <= static_cast<std::size_t>(fd)) {
      games.resize(static_cast<std::size_t>(fd) + 1);
    }
    games[static_cast<std::size_t>(fd)] = Game{};
  }
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const unsigned long port = argc >= 3 ? std::strtoul(argv[2], &end, 10) : 0;
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  if (argc < 3 || (mode != "host" && mode != "relay") || *end != '\0' || port == 0 ||
      port > 65535) {
    std::fprintf(stderr,
                 "usage: marrowvex_load_floor host|relay PORT [--games N] [--max-games M] "
                 "[--max-per-address K] [--idle S] ...\n");
    return 2;
  }
  const bool relaying = mode == "relay";
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
  const int listener = Listen(static_cast<std::uint16_t>(port));
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (signals < 0 || listener < 0 || epoll < 0) {
    std::fprintf(stderr, "marrowvex_load_floor: cannot listen on 127.0.0.1:%lu: %s\n", port,
                 std::strerror(errno));
    return 1;
  }
  for (const auto& [fd, tag] : {std::pair{listener, ListenerTag}, std::pair{signals, SignalTag}}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
  }
  std::vector<Game> games;
  int waitingAlone = -1;
  std::vector<epoll_event> events(EventBatch);
  for (;;) {
    const int ready = ::epoll_wait(epoll, events.data(), EventBatch, -1);
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
      if (tag == SignalTag) {
        return 0;
      }
      if (tag == ListenerTag) {
        AcceptAll(epoll, listener, relaying, games);
      } else if (relaying) {
        // A partner closed earlier in this batch reads as EBADF and ends harmlessly.
        ServeRelayed(static_cast<int>(tag), games, waitingAlone);
      } else if (!Serve(static_cast<int>(tag), games[tag])) {
        ::close(static_cast<int>(tag));
      }
    }
  }
}
