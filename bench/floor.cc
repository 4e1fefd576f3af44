// The least a marrowvex match can cost: the same input script, the same console writes and the
// same picks on the wire, over raw POSIX sockets, with nothing else. The benchmark divides the
// real program's figures by this one's.
//
// Input, one item a line, as the real program takes it: role (1 host, 2 client); then the port
// (host) or the address and port (client); the host's accept decision; then one pick per line
// (1..3, 0 or end of input leaves). There is no greeting and no validation beyond what keeps the
// exchange in step.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::string_view Banner =
    "Welcome to Marrowvex 0.9!\nDo you want to be client or server?\n1 Server\n2 Client\n"
    "Choice: ";
constexpr std::string_view ChoiceMenu =
    "Choose: \n1 Love (beats Zombies)\n2 Death (beats Love)\n3 Zombies (beat Death)\n0 Exit\n"
    "Your choice: ";
constexpr std::string_view Picks[] = {"C_LOVE", "C_DEATH", "C_ZOMBIES"};
constexpr std::string_view Leave = "Bye!";
constexpr std::string_view ChosenLines[] = {"You chose LOVE!\n", "You chose DEATH!\n",
                                            "You chose ZOMBIES!\n"};
// Rows: own pick, columns: the enemy's; +1 own point, -1 enemy point, 0 draw.
constexpr int Outcomes[3][3] = {{0, -1, 1}, {1, 0, -1}, {-1, 1, 0}};
constexpr std::string_view ClashLines[3][3] = {
    {"LOVE + LOVE = TRUE LOVE! Everybody wins!\n",
     "Your enemy overcomes your LOVE with the power of DEATH!\n",
     "You charm your enemy's ZOMBIES with your LOVE!\n"},
    {"Your DEATH makes your enemy's LOVE obsolete!\n", "DEATH, DEATH, DEATH! Everybody's dead!\n",
     "You chose DEATH? ZOMBIES don't know DEATH!\n"},
    {"Your ZOMBIES are defeated by the power of LOVE!\n", "Your ZOMBIES are unaffected by DEATH!\n",
     "ZOMBIES + ZOMBIES = Apocalypse!\n"},
};

// Every console line of the real program is flushed on its own, so each is one write here too.
void Write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written <= 0) {
      std::exit(1);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Lines from stdin through one buffer of the size libstdc++ gives std::cin.
class LineReader {
 public:
  // False at the end of input.
  bool Next(std::string& line) {
    line.clear();
    for (;;) {
      for (; start < end; ++start) {
        if (buffer[start] == '\n') {
          ++start;
          return true;
        }
        line += buffer[start];
      }
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer - 1);
      if (got <= 0) {
        return !line.empty();
      }
      start = 0;
      end = static_cast<std::size_t>(got);
    }
  }

 private:
  char buffer[8192];
  std::size_t start = 0;
  std::size_t end = 0;
};

std::uint16_t ParsePort(const std::string& text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || value > 65535) {
    std::exit(2);
  }
  return static_cast<std::uint16_t>(value);
}

// SFML turns Nagle off on every TCP socket; the floor must send the same way.
void NoDelay(int socket) {
  const int enabled = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &enabled, sizeof enabled);
}

int Host(LineReader& in) {
  std::string line;
  in.Next(line);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(ParsePort(line));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int enabled = 1;
  if (listener < 0 ||
      ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &enabled, sizeof enabled) != 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::exit(3);
  }
  const int connection = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  if (connection < 0) {
    std::exit(3);
  }
  NoDelay(connection);
  in.Next(line);  // the accept decision
  return connection;
}

int Client(LineReader& in) {
  std::string host;
  std::string port;
  in.Next(host);
  in.Next(port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(ParsePort(port));
  const int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::exit(3);
  }
  NoDelay(connection);
  return connection;
}

// Picks that arrived glued to an earlier one stay here for the next round, so each round costs at
// most one receive, as in the real program.
class Inbox {
 public:
  // 0..2 for a pick, -1 for the peer leaving or the connection failing.
  int NextPick(int connection) {
    for (;;) {
      const std::string_view pending(buffer + start, end - start);
      for (int pick = 0; pick < 3; ++pick) {
        if (pending.substr(0, Picks[pick].size()) == Picks[pick]) {
          start += Picks[pick].size();
          return pick;
        }
      }
      if (pending.substr(0, Leave.size()) == Leave) {
        return -1;
      }
      if (start > 0) {
        std::char_traits<char>::move(buffer, buffer + start, end - start);
        end -= start;
        start = 0;
      }
      if (end >= sizeof buffer / 2) {
        return -1;
      }
      const ssize_t got = ::recv(connection, buffer + end, 128, 0);
      if (got <= 0) {
        return -1;
      }
      end += static_cast<std::size_t>(got);
    }
  }

 private:
  char buffer[256];
  std::size_t start = 0;
  std::size_t end = 0;
};

void Send(int connection, std::string_view message) {
  ::send(connection, message.data(), message.size(), MSG_NOSIGNAL);
}

void WriteScore(std::string_view verdict, std::uint32_t own, std::uint32_t enemy) {
  char text[96];
  std::size_t size = 0;
  const auto add = [&](std::string_view part) {
    part.copy(text + size, part.size());
    size += part.size();
  };
  const auto addNumber = [&](std::uint32_t value) {
    size =
        static_cast<std::size_t>(std::to_chars(text + size, text + sizeof text, value).ptr - text);
  };
  add(verdict);
  add("\nYour points: ");
  addNumber(own);
  add("\nEnemy's points: ");
  addNumber(enemy);
  add("\n");
  Write(std::string_view(text, size));
}

void PlayRounds(int connection, LineReader& in) {
  Inbox inbox;
  std::uint32_t own = 0;
  std::uint32_t enemy = 0;
  std::string line;
  for (;;) {
    Write(ChoiceMenu);
    int number = 0;
    while (in.Next(line)) {
      number = line.size() == 1 ? line[0] - '0' : -1;
      if (number >= 0 && number <= 3) {
        break;
      }
      number = 0;
    }
    if (number == 0) {
      Send(connection, Leave);
      break;
    }
    const int pick = number - 1;
    Write(ChosenLines[pick]);
    Send(connection, Picks[pick]);
    Write("Waiting for enemy to choose...\n");
    const int enemyPick = inbox.NextPick(connection);
    if (enemyPick < 0) {
      Write("Your enemy left!\n");
      break;
    }
    Write(ClashLines[pick][enemyPick]);
    const int outcome = Outcomes[pick][enemyPick];
    if (outcome > 0) {
      WriteScore("Victory!", ++own, enemy);
    } else if (outcome < 0) {
      WriteScore("Defeat!", own, ++enemy);
    } else {
      WriteScore("Draw!", own, enemy);
    }
  }
  Write("Bye!\n");
}

}  // namespace

int main() {
  // Written before anything else, so this is also the benchmark's trivial start-up process.
  Write(Banner);
  LineReader in;
  std::string role;
  if (!in.Next(role)) {
    return 0;
  }
  const int connection = role == "1" ? Host(in) : Client(in);
  PlayRounds(connection, in);
  ::close(connection);
  return 0;
}
