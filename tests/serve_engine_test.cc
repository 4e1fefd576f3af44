#include "serve/engine.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "game/protocol.h"
#include "server/relay.h"

// The engine driven in-process, with no socket and no sleep: each row is a script of events, and
// what the engine did (bytes sent, shutdowns, closes, log lines, states) is checked against it.
// A clock the script moves stands in for time.

namespace {

using namespace serving;
using namespace std::chrono_literals;

// A game that answers each pick with the same pick, and after three rounds says "Bye!".
struct EchoGame : ServedGame {
  explicit EchoGame(std::uint64_t gameNumber) : number(gameNumber) {}
  std::uint64_t number;
  int rounds = 0;
  GameEnd end = GameEnd::Playing;

  ServedStep Open() override { return {{AcceptanceAnswer}, {}, {}, false, {}}; }
  ServedStep Receive(std::string_view message) override {
    const RoundMessageRead read = ReadRoundMessage(message);
    if (read.verdict == RoundVerdict::PeerLeft) {
      end = GameEnd::PeerLeft;
      return {};
    }
    if (read.verdict == RoundVerdict::Invalid) {
      end = GameEnd::InvalidMessage;
      return {};
    }
    ServedStep step{{MessageFor(read.choice)}, {}, {}, true, {}};
    if (++rounds == 3) {
      end = GameEnd::BotLeft;
      step.send.Add(LeaveMessage);
    }
    return step;
  }
  ServedStep End(GameEnd why) override {
    if (IsOver()) {
      return {};
    }
    end = why;
    if (why == GameEnd::Stopped || why == GameEnd::Idle) {
      return {{LeaveMessage}, {}, {}, false, {}};
    }
    return {};
  }
  [[nodiscard]] bool IsOver() const override { return end != GameEnd::Playing; }
  [[nodiscard]] GameEnd Ending() const override { return end; }
  [[nodiscard]] std::string EndLine(std::string_view address) const override {
    return "game " + std::to_string(number) + ": " + std::string(address) + " rounds " +
           std::to_string(rounds) + " ended: " + std::string(EndText(end));
  }
};

std::string Shown(std::string_view bytes) {
  std::string shown;
  for (const char byte : bytes) {
    shown += byte == '\0' ? std::string("\\0") : std::string(1, byte);
  }
  return shown;
}

constexpr std::array<const char*, StateCount> StateNames = {
    "Introducing", "Greeting", "AwaitingPartner", "Gap",
    "Playing",     "Refusing", "Lingering",       "Closed"};

// Every move any row made, for the check that the rows together make every move drawn.
std::set<std::pair<State, State>>& MovesSeen() {
  static std::set<std::pair<State, State>> seen;
  return seen;
}

// The back end as the test plays it: each call is written down, and sends go through unless the
// script has a connection's next send wait for room (or fail).
struct ScriptedIo : Io {
  std::map<ConnectionId, std::vector<std::string>> sent;  // by connection, message by message
  std::vector<std::string> actions;                       // everything else, in order
  std::vector<std::string> log;
  std::map<ConnectionId, SendResult> nextSend;  // once, then Sent again
  std::set<ConnectionId> readWanted;
  std::set<ConnectionId> bytesWaiting;
  std::uint64_t dropped = 0;

  SendResult Send(ConnectionId id, std::string_view bytes) override {
    SendResult result = SendResult::Sent;
    if (const auto scripted = nextSend.find(id); scripted != nextSend.end()) {
      result = scripted->second;
      nextSend.erase(scripted);
    }
    if (result == SendResult::Sent || result == SendResult::Pending) {
      sent[id].push_back(Shown(bytes));  // pending: it goes once there is room
    }
    return result;
  }
  void WantRead(ConnectionId id) override { readWanted.insert(id); }
  bool ShutdownSend(ConnectionId id) override {
    actions.push_back("shutdown " + std::to_string(id));
    return true;
  }
  void Close(ConnectionId id) override {
    actions.push_back("close " + std::to_string(id));
    readWanted.erase(id);
  }
  bool BytesWaiting(ConnectionId id) override { return bytesWaiting.count(id) > 0; }
  void Accepting(std::size_t listener, bool on) override {
    actions.push_back(std::string(on ? "resume " : "pause ") + std::to_string(listener));
  }
  void CloseListener(std::size_t listener) override {
    actions.push_back("unlisten " + std::to_string(listener));
  }
  void Log(std::string_view line) override { log.emplace_back(line); }
  std::uint64_t DroppedLogLines() override { return dropped; }
  void Moved(ConnectionId /*id*/, State from, State to) override { MovesSeen().insert({from, to}); }
};

enum class Kind { Solo, Relay, RelayComputer, Proxied };

constexpr std::uint32_t Player = 0x7F000001;    // 127.0.0.1
constexpr std::uint32_t Balancer = 0x7F000009;  // 127.0.0.9, trusted with --proxy-from

// A PROXY version 1 header naming 192.0.2.7 as the player.
const std::string ProxyLine = "PROXY TCP4 192.0.2.7 127.0.0.1 5000 6000\r\n";

// A PROXY version 2 header of `size` bytes (31 at least) naming 192.0.2.7, padded with a NOOP
// field.
std::string BinaryHeader(std::size_t size) {
  const std::size_t length = size - 16;
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += "\x21\x11";
  header += static_cast<char>(length >> 8);
  header += static_cast<char>(length & 0xFF);
  header += std::string("\xC0\x00\x02\x07\x7F\x00\x00\x01\x13\x88\x17\x70", 12);
  const std::size_t padding = size - 31;
  header += "\x04";
  header += static_cast<char>(padding >> 8);
  header += static_cast<char>(padding & 0xFF);
  header += std::string(padding, '\0');
  return header;
}

struct Harness {
  explicit Harness(Kind kind, std::uint32_t maxGames = 4, std::uint32_t maxSilent = 64) {
    settings.ports = {5000};
    settings.maxGames = maxGames;
    settings.maxPerAddress = 8;
    settings.maxSilent = maxSilent;
    settings.idleSeconds = 600;
    settings.partnerWaitSeconds = 60;
    settings.drainSeconds = 120;
    if (kind == Kind::RelayComputer) {
      settings.botAfterSeconds = 30;
    }
    if (kind == Kind::Proxied) {
      settings.network.proxyFrom.push_back({Balancer, 0xFFFFFFFF});
    }
    makers.solo = [](std::uint64_t number, std::uint16_t /*room*/) {
      return std::make_unique<EchoGame>(number);
    };
    if (kind == Kind::Relay || kind == Kind::RelayComputer) {
      makers.pair = [](const PairOpening& opening) { return NewRelayedGame(opening, false); };
    }
    engine = std::make_unique<Engine>(settings, makers, io);
    engine->now = Clock::time_point{} + 1000h;
    Begin(*engine, settings.ports, false);
    io.log.clear();
  }

  // A wake that accepts one client.
  ConnectionId Connect(std::uint32_t address = Player) {
    const ConnectionId id = ++lastId;
    acceptMore = Accepted(*engine, {0, id, address});
    AfterWake(*engine);
    return id;
  }
  // The bytes arrive as one receive, after the engine asked for one.
  void Receive(ConnectionId id, std::string_view bytes, bool last = false) {
    ASSERT_TRUE(io.readWanted.count(id)) << "no receive was wanted of " << id;
    io.readWanted.erase(id);
    Received(*engine, id, bytes, last);
  }
  void End(ConnectionId id, bool failed = false) {
    ASSERT_TRUE(io.readWanted.count(id)) << "no receive was wanted of " << id;
    io.readWanted.erase(id);
    Ended(*engine, id, failed);
  }
  void Wait(Clock::duration time) {
    engine->now += time;
    DeadlinesDue(*engine);
    AfterWake(*engine);
  }
  // Both players of a relayed game greeted and past the pause: A waited, B came.
  std::pair<ConnectionId, ConnectionId> Paired() {
    const ConnectionId a = Connect();
    Receive(a, Greeting);
    const ConnectionId b = Connect();
    Receive(b, Greeting);
    return {a, b};
  }
  std::string Sent(ConnectionId id) {
    std::string all;
    for (const std::string& message : io.sent[id]) {
      all += (all.empty() ? "" : "|") + message;
    }
    return all;
  }
  // The state, or "Closed" once closed (freed at the end of its turn).
  std::string StateOf(ConnectionId id) {
    const Connection* const connection = Find(*engine, id);
    return connection == nullptr ? "Closed"
                                 : StateNames[static_cast<std::size_t>(connection->state)];
  }
  bool Logged(std::string_view words) {
    for (const std::string& line : io.log) {
      if (line.find(words) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::string Log() {
    std::string all;
    for (const std::string& line : io.log) {
      all += line + "\n";
    }
    return all;
  }

  ServerSettings settings;
  GameMakers makers;
  ScriptedIo io;
  std::unique_ptr<Engine> engine;
  ConnectionId lastId = 0;
  bool acceptMore = true;  // what the last accept said
};

const std::string Hello(Greeting);

// Each row: a script run on a fresh engine, and what it must have sent to A (and B), the states
// it leaves them in, and a log line it must have written.
struct Row {
  const char* name;
  Kind kind;
  void (*script)(Harness& h, ConnectionId& a, ConnectionId& b);
  const char* sentToA;
  const char* sentToB;
  const char* stateOfA;
  const char* stateOfB;
  const char* logged;
};

const Row Rows[] = {
    // A solo game from its greeting on.
    {"greeting answered after a pause, then picks", Kind::Solo,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       a = h.Connect();
       h.Receive(a, Hello);
       h.Wait(MessageGap);
       h.Receive(a, "C_LOVE");
     },
     "MVX 0.9|Let's go!\\0|C_LOVE", "", "Playing", "Closed", nullptr},
    {"the game ends on a message: lingering, then the client closes", Kind::Solo,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       a = h.Connect();
       h.Receive(a, Hello);
       h.Wait(MessageGap);
       h.Receive(a, "Bye!");
       h.End(a);
     },
     "MVX 0.9|Let's go!\\0", "", "Closed", "Closed", "ended: peer left"},
    {"three rounds and the game says goodbye, then lingers out its wait", Kind::Solo,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       a = h.Connect();
       h.Receive(a, Hello);
       h.Wait(MessageGap);
       h.Receive(a, "C_LOVE");
       h.Receive(a, "C_DEATH");
       h.Receive(a, "C_ZOMBIESBye!");  // two messages in one receive: the second is dropped
       h.Wait(FlushWait);
     },
     "MVX 0.9|Let's go!\\0|C_LOVE|C_DEATH|C_ZOMBIES|Bye!", "", "Closed", "Closed",
     "rounds 3 ended"},
    {"idle: the goodbye after the pause, then lingering", Kind::Solo,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       a = h.Connect();
       h.Receive(a, Hello);
       h.Wait(MessageGap);
       h.Wait(std::chrono::seconds(h.settings.idleSeconds));
       h.Wait(MessageGap);
     },
     "MVX 0.9|Let's go!\\0|Bye!", "", "Lingering", "Closed", nullptr},
    // Before a game.
    {"a bad greeting is dropped", Kind::Solo,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       a = h.Connect();
       h.Receive(a, "HELLO");
     },
     "", "", "Closed", "Closed", "dropped 127.0.0.1: not a marrowvex peer"},
    {"no greeting in time", Kind::Solo,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       a = h.Connect();
       h.Wait(GreetingWait - 1ms);
       ASSERT_EQ("Greeting", h.StateOf(a)) << "closed early";
       h.Wait(1ms);
     },
     "", "", "Closed", "Closed", "dropped 127.0.0.1: no greeting"},
    {"beyond the games: refused after a pause, told so once it has left", Kind::Solo,
     [](Harness& h, ConnectionId& a, ConnectionId& b) {
       b = h.Connect();
       h.Receive(b, Hello);
       a = h.Connect();
       h.Receive(a, Hello);
       h.Wait(MessageGap);
       h.End(a);
     },
     "MVX 0.9|U mad bro?\\0", "MVX 0.9|Let's go!\\0", "Closed", "Playing",
     "refused 127.0.0.1: games in progress at the limit of 1, ended: told so"},
    {"a refusal whose write fails is a drop", Kind::Solo,
     [](Harness& h, ConnectionId& a, ConnectionId& b) {
       b = h.Connect();
       h.Receive(b, Hello);
       a = h.Connect();
       h.Receive(a, Hello);
       h.io.nextSend[a] = SendResult::Closing;
       h.Wait(MessageGap);
     },
     "MVX 0.9", "MVX 0.9|Let's go!\\0", "Closed", "Playing", "the refusal could not be sent"},
    // Relayed games.
    {"a waiting player is paired with the next", Kind::Relay,
     [](Harness& h, ConnectionId& a, ConnectionId& b) {
       std::tie(a, b) = h.Paired();
       h.Wait(MessageGap);
       h.Receive(a, "C_LOVE");
       h.Receive(b, "C_DEATH");
     },
     "MVX 0.9|Let's go!\\0|C_DEATH", "MVX 0.9|Let's go!\\0|C_LOVE", "Playing", "Playing", nullptr},
    {"one left alone plays the computer", Kind::RelayComputer,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       a = h.Connect();
       h.Receive(a, Hello);
       h.Wait(30s);
       h.Wait(MessageGap);
     },
     "MVX 0.9|Let's go!\\0", "", "Playing", "Closed", nullptr},
    {"one left alone too long is refused", Kind::Relay,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       a = h.Connect();
       h.Receive(a, Hello);
       h.Wait(60s);
       h.Wait(MessageGap);
       h.End(a);
     },
     "MVX 0.9|U mad bro?\\0", "", "Closed", "Closed", "no partner in room 5000 within 60 s"},
    {"a message while waiting is dropped", Kind::Relay,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       a = h.Connect();
       h.Receive(a, Hello);
       h.Receive(a, "C_LOVE");
     },
     "MVX 0.9", "", "Closed", "Closed", "sent a message before its game began"},
    {"the partner's goodbye is held anew behind the acceptance", Kind::Relay,
     [](Harness& h, ConnectionId& a, ConnectionId& b) {
       std::tie(a, b) = h.Paired();
       h.End(a);  // A leaves in the pause: B keeps its acceptance, then "Bye!"
       h.Wait(MessageGap);
       h.Wait(MessageGap);
     },
     "MVX 0.9", "MVX 0.9|Let's go!\\0|Bye!", "Closed", "Lingering", nullptr},
    {"idle partner: both told goodbye", Kind::Relay,
     [](Harness& h, ConnectionId& a, ConnectionId& b) {
       std::tie(a, b) = h.Paired();
       h.Wait(MessageGap);
       h.Receive(a, "C_LOVE");
       h.Wait(std::chrono::seconds(h.settings.idleSeconds));
       h.Wait(MessageGap);
     },
     "MVX 0.9|Let's go!\\0|Bye!", "MVX 0.9|Let's go!\\0|Bye!", "Lingering", "Lingering", nullptr},
    {"a write that fails in the pause ends the game", Kind::Relay,
     [](Harness& h, ConnectionId& a, ConnectionId& b) {
       std::tie(a, b) = h.Paired();
       h.io.nextSend[a] = SendResult::Failed;
       h.Wait(MessageGap);
       h.Wait(MessageGap);
       h.End(b);  // B had said its last: its close ends the game's last connection
     },
     "MVX 0.9", "MVX 0.9|Let's go!\\0|Bye!", "Closed", "Closed", "first lost its connection"},
    {"a write that waits for room goes on once it is done", Kind::Solo,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       a = h.Connect();
       h.Receive(a, Hello);
       h.Wait(MessageGap);
       h.io.nextSend[a] = SendResult::Pending;
       h.Receive(a, "C_LOVE");
       ASSERT_FALSE(h.io.readWanted.count(a)) << "read on before the answer went";
       Written(*h.engine, a);
     },
     "MVX 0.9|Let's go!\\0|C_LOVE", "", "Playing", "Closed", nullptr},
    // A trusted balancer's connections.
    {"a PROXY header names the player", Kind::Proxied,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       a = h.Connect(Balancer);
       h.Receive(a, ProxyLine.substr(0, 10));
       h.Receive(a, ProxyLine.substr(10) + Hello);
       h.Wait(MessageGap);
     },
     "MVX 0.9|Let's go!\\0", "", "Playing", "Closed", nullptr},
    {"a greeting split by a full receive after the header is judged whole", Kind::Proxied,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       a = h.Connect(Balancer);
       const std::string sent = BinaryHeader(ReceiveLimit - 3) + Hello;
       h.io.bytesWaiting.insert(a);
       h.Receive(a, sent.substr(0, ReceiveLimit));
       h.io.bytesWaiting.erase(a);
       h.Receive(a, sent.substr(ReceiveLimit));
       h.Wait(MessageGap);
     },
     "MVX 0.9|Let's go!\\0", "", "Playing", "Closed", nullptr},
    {"a bad header is dropped", Kind::Proxied,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       a = h.Connect(Balancer);
       h.Receive(a, "GET / HTTP/1.0\r\n\r\n");
     },
     "", "", "Closed", "Closed", "dropped 127.0.0.9"},
    {"a health check leaves no line", Kind::Proxied,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       a = h.Connect(Balancer);
       h.End(a);
       ASSERT_TRUE(h.io.log.empty()) << h.Log();
     },
     "", "", "Closed", "Closed", nullptr},
    // Stops.
    {"a stop: silent clients dropped, games told goodbye, the waiting refused", Kind::Relay,
     [](Harness& h, ConnectionId& a, ConnectionId& b) {
       std::tie(a, b) = h.Paired();
       h.Wait(MessageGap);
       const ConnectionId waiting = h.Connect();
       h.Receive(waiting, Hello);
       const ConnectionId silent = h.Connect();
       StopSignal(*h.engine);
       ASSERT_EQ("Closed", h.StateOf(silent));
       ASSERT_EQ("Refusing", h.StateOf(waiting));
       h.Wait(MessageGap);
     },
     "MVX 0.9|Let's go!\\0|Bye!", "MVX 0.9|Let's go!\\0|Bye!", "Lingering", "Lingering",
     "dropped 127.0.0.1: stopped"},
    {"a second stop in the pause right after pairing tells both goodbye", Kind::Relay,
     [](Harness& h, ConnectionId& a, ConnectionId& b) {
       std::tie(a, b) = h.Paired();
       StopSignal(*h.engine);
       StopSignal(*h.engine);
     },
     "MVX 0.9|Let's go!\\0|Bye!", "MVX 0.9|Let's go!\\0|Bye!", "Closed", "Closed",
     "ended: server stopped"},
    {"a second stop closes a lingering one and a refusing one", Kind::Solo,
     [](Harness& h, ConnectionId& a, ConnectionId& b) {
       a = h.Connect();
       h.Receive(a, Hello);
       h.Wait(MessageGap);
       h.Receive(a, "Bye!");  // lingering now
       b = h.Connect();
       h.Receive(b, Hello);  // refusing: the one game is still open
       StopSignal(*h.engine);
       StopSignal(*h.engine);
     },
     "MVX 0.9|Let's go!\\0", "MVX 0.9|U mad bro?\\0", "Closed", "Closed",
     "refused 127.0.0.1: games in progress at the limit of 1, ended: told so"},
};

void Play(const Row& row) {
  SCOPED_TRACE(row.name);
  const bool oneGame =
      std::string(row.name).find("refus") != std::string::npos && row.kind == Kind::Solo;
  Harness h(row.kind, oneGame ? 1 : 4);
  ConnectionId a = 0;
  ConnectionId b = 0;
  row.script(h, a, b);
  EXPECT_EQ(row.sentToA, h.Sent(a));
  EXPECT_EQ(row.sentToB, h.Sent(b));
  EXPECT_EQ(row.stateOfA, h.StateOf(a));
  EXPECT_EQ(row.stateOfB, h.StateOf(b));
  if (row.logged != nullptr) {
    EXPECT_TRUE(h.Logged(row.logged)) << h.Log();
  }
}

TEST(EngineTest, EachScriptLeadsToItsBytesStatesAndLog) {
  for (const Row& row : Rows) {
    Play(row);
  }
}

// The end of a client's stream, in every state a connection can be in: alone, and in the same
// receive as a last message. Whatever the state, what came before the end is answered, a game
// in progress ends as a close and its partner is told, and the connection is closed without
// waiting for any deadline but a pause.
struct EndRow {
  const char* name;
  Kind kind;
  void (*before)(Harness& h, ConnectionId& a, ConnectionId& b);  // brings A to the state
  const char* state;                                             // A's state then
  const char* lastMessage;  // sent with the end; empty: the end alone
  const char* sentToA;      // in all, once it is closed
  const char* sentToB;
  const char* logged;
};

void Greeted(Harness& h, ConnectionId& a, ConnectionId&) {
  a = h.Connect();
  h.Receive(a, Hello);
}
void Playing(Harness& h, ConnectionId& a, ConnectionId&) {
  a = h.Connect();
  h.Receive(a, Hello);
  h.Wait(MessageGap);
}
void PairedPlaying(Harness& h, ConnectionId& a, ConnectionId& b) {
  std::tie(a, b) = h.Paired();
  h.Wait(MessageGap);
}
// The pause right after pairing: A reads on meanwhile, to learn at once when it leaves.
void PairedInPause(Harness& h, ConnectionId& a, ConnectionId& b) { std::tie(a, b) = h.Paired(); }

const EndRow EndRows[] = {
    {"introducing", Kind::Proxied,
     [](Harness& h, ConnectionId& a, ConnectionId&) { a = h.Connect(Balancer); }, "Introducing",
     "PROXY TCP4 192.0.2.7", "", "", "dropped 127.0.0.9: connection closed"},
    {"introducing, header and greeting", Kind::Proxied,
     [](Harness& h, ConnectionId& a, ConnectionId&) { a = h.Connect(Balancer); }, "Introducing",
     "PROXY TCP4 192.0.2.7 127.0.0.1 5000 6000\r\nMVX 0.9", "MVX 0.9|Let's go!\\0", "",
     "game 1: 192.0.2.7 rounds 0 ended: connection closed"},
    {"greeting", Kind::Solo, [](Harness& h, ConnectionId& a, ConnectionId&) { a = h.Connect(); },
     "Greeting", "", "", "", "dropped 127.0.0.1: connection closed"},
    {"greeting, with the greeting", Kind::Solo,
     [](Harness& h, ConnectionId& a, ConnectionId&) { a = h.Connect(); }, "Greeting", "MVX 0.9",
     "MVX 0.9|Let's go!\\0", "", "game 1: 127.0.0.1 rounds 0 ended: connection closed"},
    {"greeting, with the greeting, in a room", Kind::Relay,
     [](Harness& h, ConnectionId& a, ConnectionId&) { a = h.Connect(); }, "Greeting", "MVX 0.9",
     "MVX 0.9", "", "left room 5000 before a partner came"},
    {"awaiting a partner", Kind::Relay, Greeted, "AwaitingPartner", "", "MVX 0.9", "",
     "left room 5000 before a partner came"},
    {"awaiting a partner, with a pick", Kind::Relay, Greeted, "AwaitingPartner", "C_LOVE",
     "MVX 0.9", "", "sent a message before its game began"},
    {"in the pause after pairing", Kind::Relay, PairedInPause, "Gap", "", "MVX 0.9",
     "MVX 0.9|Let's go!\\0|Bye!", "first closed the connection"},
    {"in the pause after pairing, with a pick", Kind::Relay, PairedInPause, "Gap", "C_LOVE",
     "MVX 0.9|Let's go!\\0", "MVX 0.9|Let's go!\\0|Bye!", "first closed the connection"},
    {"playing alone", Kind::Solo, Playing, "Playing", "", "MVX 0.9|Let's go!\\0", "",
     "rounds 0 ended: connection closed"},
    {"playing alone, with a pick", Kind::Solo, Playing, "Playing", "C_LOVE",
     "MVX 0.9|Let's go!\\0|C_LOVE", "", "rounds 1 ended: connection closed"},
    {"playing a partner", Kind::Relay, PairedPlaying, "Playing", "", "MVX 0.9|Let's go!\\0",
     "MVX 0.9|Let's go!\\0|Bye!", "first closed the connection"},
    {"playing a partner, with a pick", Kind::Relay,
     [](Harness& h, ConnectionId& a, ConnectionId& b) {
       PairedPlaying(h, a, b);
       h.Receive(b, "C_DEATH");
     },
     "Playing", "C_LOVE", "MVX 0.9|Let's go!\\0|C_DEATH", "MVX 0.9|Let's go!\\0|C_LOVE|Bye!",
     "rounds 1 score 0:1 ended: first closed the connection"},
    {"greeting beyond the limits, with the greeting", Kind::Solo,
     [](Harness& h, ConnectionId& a, ConnectionId& b) {
       Greeted(h, b, a);  // B holds the one game
       a = h.Connect();
     },
     "Greeting", "MVX 0.9", "MVX 0.9|U mad bro?\\0", "MVX 0.9|Let's go!\\0", "ended: told so"},
    {"lingering", Kind::Solo,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       Playing(h, a, a);
       h.Receive(a, "Bye!");
     },
     "Lingering", "", "MVX 0.9|Let's go!\\0", "", "ended: peer left"},
    {"lingering, with bytes after", Kind::Solo,
     [](Harness& h, ConnectionId& a, ConnectionId&) {
       Playing(h, a, a);
       h.Receive(a, "Bye!");
     },
     "Lingering", "C_LOVE", "MVX 0.9|Let's go!\\0", "", "ended: peer left"},
};

void Play(const EndRow& row) {
  SCOPED_TRACE(row.name);
  Harness h(row.kind, std::string(row.name).find("beyond") != std::string::npos ? 1 : 4);
  ConnectionId a = 0;
  ConnectionId b = 0;
  row.before(h, a, b);
  ASSERT_EQ(row.state, h.StateOf(a));
  const std::string last = row.lastMessage;
  if (last.empty()) {
    h.End(a);
  } else {
    h.Receive(a, last, true);
  }
  // The pauses before the last messages at most: no deadline of a game or a wait is needed.
  for (int pause = 0; pause < 3; ++pause) {
    h.Wait(MessageGap);
  }
  EXPECT_EQ("Closed", h.StateOf(a)) << h.Log();
  EXPECT_EQ(row.sentToA, h.Sent(a));
  EXPECT_EQ(row.sentToB, h.Sent(b));
  h.Wait(FlushWait);  // a partner lingers out its wait: then the game is logged
  EXPECT_TRUE(h.Logged(row.logged)) << h.Log();
}

TEST(EngineTest, AStreamThatEndsInAnyStateHasLeft) {
  for (const EndRow& row : EndRows) {
    Play(row);
  }
}

// Silent clients: one address never holds more than its share, and beyond the budget a newcomer
// waits in the listen queue until the longest silent has had its grace; then it makes room,
// unless its greeting is waiting to be read.
TEST(EngineTest, SilenceHoldsItsShareAndMakesRoomOnlyAfterItsGrace) {
  Harness h(Kind::Solo, 4, 32);  // a share of 2 per address
  const ConnectionId first = h.Connect(Player);
  h.Connect(Player);
  const ConnectionId third = h.Connect(Player);
  const ConnectionId punctual = h.Connect(Player);  // its greeting comes within the grace
  h.Wait(ShareGrace - 1ms);
  EXPECT_EQ("Greeting", h.StateOf(third)) << "closed before its grace was over";
  h.Receive(punctual, Hello);
  h.Wait(1ms);
  EXPECT_EQ("Closed", h.StateOf(third));
  EXPECT_EQ("Gap", h.StateOf(punctual)) << "a greeting in time is no silence";
  EXPECT_TRUE(h.Logged("dropped 127.0.0.1: silent connections from that address at the limit of 2"))
      << h.Log();
  // One whose greeting is waiting to be read is no silence either.
  const ConnectionId waiting = ++h.lastId;
  h.io.bytesWaiting.insert(waiting);
  Accepted(*h.engine, {0, waiting, Player});
  h.Wait(ShareGrace);
  EXPECT_EQ("Greeting", h.StateOf(waiting));
  EXPECT_EQ("Greeting", h.StateOf(h.Connect(Player + 1))) << "another address is taken";
  Harness proxied(Kind::Proxied, 4, 32);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ("Introducing", proxied.StateOf(proxied.Connect(Balancer)))
        << "a balancer speaks for many players";
  }

  Harness full(Kind::Solo, 4, 3);  // a share of 1
  std::vector<ConnectionId> silent;
  for (std::uint32_t i = 0; i < 4; ++i) {
    silent.push_back(full.Connect(Player + i));
  }
  EXPECT_FALSE(full.acceptMore) << "one over the budget, with nobody silent for long: wait";
  EXPECT_EQ("Greeting", full.StateOf(silent[0])) << "closed before its grace";
  full.io.actions.clear();
  full.Wait(SilentGrace - 1ms);
  EXPECT_TRUE(full.io.actions.empty()) << "resumed before the grace was over";
  full.io.bytesWaiting.insert(silent[0]);  // its greeting has come, not read yet
  full.Wait(1ms);
  EXPECT_EQ(std::vector<std::string>{"resume 0"}, full.io.actions);
  const ConnectionId newcomer = full.Connect(Player + 9);
  EXPECT_TRUE(full.acceptMore);
  EXPECT_EQ("Greeting", full.StateOf(silent[0])) << "a greeting waiting to be read is no silence";
  EXPECT_EQ("Closed", full.StateOf(silent[1]));
  EXPECT_EQ("Greeting", full.StateOf(newcomer));
  EXPECT_TRUE(full.Logged("no greeting yet, room made for a newcomer")) << full.Log();
  (void)first;
}

// Out of descriptors: the longest silent past its grace makes room; none younger is closed, and
// accepting rests instead, said once in the log.
TEST(EngineTest, OutOfDescriptorsRestsRatherThanCloseAClientInItsGrace) {
  Harness h(Kind::Solo);
  const ConnectionId young = h.Connect(Player);
  EXPECT_FALSE(AcceptFailed(*h.engine, 0, true));
  EXPECT_FALSE(AcceptFailed(*h.engine, 0, true));
  EXPECT_EQ("Greeting", h.StateOf(young));
  EXPECT_EQ(1, std::count_if(h.io.log.begin(), h.io.log.end(),
                             [](const std::string& line) {
                               return line.find("out of descriptors") != std::string::npos;
                             }))
      << h.Log();
  h.Wait(SilentGrace);
  EXPECT_TRUE(AcceptFailed(*h.engine, 0, true));
  EXPECT_EQ("Closed", h.StateOf(young));
}

// Scrapes: a newcomer takes the place of the scrape that has waited longest for its request;
// one with bytes to read is passed over, and one already answering keeps its place.
TEST(EngineTest, ASilentScrapeGivesWayToANewcomer) {
  Harness h(Kind::Solo);
  const std::size_t metrics = h.engine->rooms.size();
  h.engine->metricsListener = true;
  std::vector<ConnectionId> scrapes;
  for (std::size_t i = 0; i < MaxScrapers; ++i) {
    scrapes.push_back(++h.lastId);
    Accepted(*h.engine, {metrics, scrapes.back(), Player});
    h.engine->now += 1ms;
  }
  h.io.bytesWaiting.insert(scrapes[0]);
  h.io.nextSend[scrapes[1]] = SendResult::Pending;  // answering: its answer waits for room
  Received(*h.engine, scrapes[1], "GET /metrics HTTP/1.1\r\n\r\n", false);
  const ConnectionId scraper = ++h.lastId;
  Accepted(*h.engine, {metrics, scraper, Player});
  const auto closed = [&h](ConnectionId id) {
    return std::count(h.io.actions.begin(), h.io.actions.end(), "close " + std::to_string(id));
  };
  EXPECT_EQ(0, closed(scrapes[0])) << "its request is waiting to be read";
  EXPECT_EQ(0, closed(scrapes[1])) << "it is answering";
  EXPECT_EQ(1, closed(scrapes[2]));
  EXPECT_EQ(0, closed(scraper));
  Received(*h.engine, scraper, "GET /metrics HTTP/1.1\r\n\r\n", false);
  EXPECT_EQ(1U, h.io.sent[scraper].size());
  EXPECT_EQ(0U, h.io.sent[scraper].front().find("HTTP/1.1 200"));
  h.engine->now += std::chrono::seconds(ScrapeRequestSeconds);
  DeadlinesDue(*h.engine);
  EXPECT_EQ(1, closed(scrapes[3])) << "a request not whole in time";
}

// A restart in place, the old process's side: the clients in no game yet leave for the next
// process without a log line, a drop or a limit still held; the games play on until the drain
// ends, and then they are told goodbye.
TEST(EngineTest, AHandOverTakesTheClientsNotInAGameAndLeavesTheGamesToTheDrain) {
  Harness h(Kind::Relay);
  const auto [a, b] = h.Paired();
  h.Wait(MessageGap);
  const ConnectionId waiting = h.Connect(Player + 1);
  h.Receive(waiting, Hello);
  const ConnectionId silent = h.Connect(Player + 2);
  h.Wait(3s);
  h.io.actions.clear();

  const std::vector<HandedOver> leaving = BeginHandOver(*h.engine, {5000});
  ASSERT_EQ(2U, leaving.size());
  EXPECT_EQ(silent, leaving[0].id);
  EXPECT_EQ(State::Greeting, leaving[0].state);
  EXPECT_EQ(3s, leaving[0].waited);
  EXPECT_EQ(waiting, leaving[1].id);
  EXPECT_EQ(State::AwaitingPartner, leaving[1].state);
  EXPECT_EQ(Player + 1, leaving[1].address);
  EXPECT_EQ(3s, leaving[1].waited);
  EXPECT_EQ(std::vector<std::string>{"unlisten 0"}, h.io.actions);
  EXPECT_TRUE(BeginHandOver(*h.engine, {6000}).empty()) << "a room the next process lacks";
  for (const HandedOver& client : leaving) {
    HandedOff(*h.engine, client.id);
  }
  BeginDrain(*h.engine);
  EXPECT_EQ("Closed", h.StateOf(waiting));
  EXPECT_EQ("Closed", h.StateOf(silent));
  EXPECT_EQ("", h.Log()) << "a client handed over ended nothing here";
  const ServerMetrics counted = MetricsNow(*h.engine);
  EXPECT_EQ(0U, counted.playersWaiting);
  EXPECT_EQ(0U, counted.silentConnections);
  EXPECT_EQ(1U, h.engine->openGames) << "only the game in progress holds a place";
  EXPECT_TRUE(std::all_of(counted.drops.begin(), counted.drops.end(),
                          [](std::uint64_t count) { return count == 0; }));

  h.Receive(a, "C_LOVE");
  h.Receive(b, "C_DEATH");
  EXPECT_EQ("MVX 0.9|Let's go!\\0|C_DEATH", h.Sent(a)) << "the game plays on";
  h.Wait(std::chrono::seconds(h.settings.drainSeconds) - 1ms);
  EXPECT_EQ("Playing", h.StateOf(a)) << "told goodbye before the drain was over";
  h.Wait(1ms);
  h.Wait(MessageGap);
  EXPECT_EQ("MVX 0.9|Let's go!\\0|C_DEATH|Bye!", h.Sent(a));
  EXPECT_EQ("MVX 0.9|Let's go!\\0|C_LOVE|Bye!", h.Sent(b));
  h.End(a);
  h.End(b);
  EXPECT_TRUE(h.engine->done);
  EXPECT_TRUE(h.Logged("ended: server stopped")) << h.Log();
  EXPECT_EQ(
      "host ended after handing over: games 1, against the computer 0, stopped 1, "
      "refused 0, dropped 0",
      EndSummary(*h.engine));
}

// The next process's side: a client handed over goes on from where it was, the time it already
// waited counted, and a waiting one meets a partner as in the room it left; the game numbers and
// counts go on from the old process's.
TEST(EngineTest, AClientHandedOverGoesOnWhereItWas) {
  Harness h(Kind::Relay);
  h.engine->inherited.gamesBegun[static_cast<std::size_t>(GameKind::Pair)] = 5;
  h.engine->inherited.rounds = 40;
  const ConnectionId here = h.Connect(Player + 1);
  h.Receive(here, Hello);  // greeted in the new process while the hand-over was under way
  HandedOver waiting;
  waiting.id = ++h.lastId;
  waiting.state = State::AwaitingPartner;
  waiting.room = 5000;
  waiting.address = Player + 2;
  waiting.waited = 59s;
  ASSERT_TRUE(TakeHandedOver(*h.engine, waiting));
  EXPECT_EQ("Gap", h.StateOf(waiting.id)) << "paired at once with the one waiting here";
  h.Wait(MessageGap);
  EXPECT_EQ("Let's go!\\0", h.Sent(waiting.id)) << "it had our greeting already";
  EXPECT_EQ("MVX 0.9|Let's go!\\0", h.Sent(here));
  h.Receive(waiting.id, "Bye!");
  h.Wait(MessageGap);
  h.End(waiting.id);
  h.End(here);
  EXPECT_TRUE(h.Logged("game 6 room 5000: 127.0.0.3 vs 127.0.0.2 rounds 0")) << h.Log();
  EXPECT_EQ(40U, MetricsNow(*h.engine).rounds);

  HandedOver alone = waiting;
  alone.id = ++h.lastId;
  alone.unsent = 3;  // the end of our greeting had not left yet
  ASSERT_TRUE(TakeHandedOver(*h.engine, alone));
  EXPECT_EQ("0.9", h.Sent(alone.id));
  h.Wait(1s - 1ms);
  EXPECT_EQ("AwaitingPartner", h.StateOf(alone.id)) << "its wait began again here";
  h.Wait(1ms);
  EXPECT_EQ("Refusing", h.StateOf(alone.id)) << "its 59 s in the old process did not count";

  HandedOver silent;
  silent.id = ++h.lastId;
  silent.room = 5000;
  silent.address = Player;
  silent.waited = GreetingWait - 1ms;
  ASSERT_TRUE(TakeHandedOver(*h.engine, silent));
  h.Wait(1ms);
  EXPECT_EQ("Closed", h.StateOf(silent.id));
  EXPECT_TRUE(h.Logged("dropped 127.0.0.1: no greeting")) << h.Log();
  silent.room = 6000;
  EXPECT_FALSE(TakeHandedOver(*h.engine, silent)) << "no room here has its port";

  Harness proxied(Kind::Proxied);
  HandedOver introducing;
  introducing.id = ++proxied.lastId;
  introducing.state = State::Introducing;
  introducing.room = 5000;
  introducing.address = Balancer;
  introducing.received = ProxyLine.substr(0, 12);
  ASSERT_TRUE(TakeHandedOver(*proxied.engine, introducing));
  proxied.Receive(introducing.id, ProxyLine.substr(12) + Hello);
  proxied.Wait(MessageGap);
  EXPECT_EQ("MVX 0.9|Let's go!\\0", proxied.Sent(introducing.id))
      << "the PROXY header read before the hand-over was kept";
}

// Together the rows make every move the header draws.
TEST(EngineTest, TheRowsMakeEveryMoveDrawn) {
  MovesSeen().clear();
  for (const Row& row : Rows) {
    Play(row);
  }
  for (const EndRow& row : EndRows) {
    Play(row);
  }
  std::string missing;
  for (std::size_t from = 0; from < StateCount; ++from) {
    for (std::size_t to = 0; to < StateCount; ++to) {
      const State fromState = static_cast<State>(from);
      const State toState = static_cast<State>(to);
      if (Allowed(fromState, toState) && MovesSeen().count({fromState, toState}) == 0) {
        missing += std::string(StateNames[from]) + " -> " + StateNames[to] + "\n";
      }
    }
  }
  EXPECT_EQ("", missing);
}

}  // namespace
