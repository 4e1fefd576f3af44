// What each client is to the engine: its greeting decides whether it is dropped, refused, paired,
// left waiting in its room or given a game of its own; the limits count it until it is closed,
// and its end is logged.

#include <algorithm>
#include <string>

#include <SFML/Network/IpAddress.hpp>

#include "serve/engine.h"
#include "serve/system.h"

namespace serving {

namespace {

std::string RefusalReason(const Server& server, const Connection& connection) {
  switch (connection.refusal) {
    case Refusal::GameLimit:
      return "games in progress at the limit of " + std::to_string(server.settings.maxGames);
    case Refusal::AddressLimit:
      return std::string(server.makePair ? "players" : "games") +
             " from that address at the limit of " + std::to_string(server.settings.maxPerAddress);
    case Refusal::AllGamesBegun:
      return "all " + std::to_string(server.settings.gamesToPlay) + " games have begun";
    case Refusal::NoPartner:
      return "no partner in room " + std::to_string(connection.room->port) + " within " +
             std::to_string(DeadlineOf(server, State::AwaitingPartner) / std::chrono::seconds(1)) +
             " s";
    case Refusal::Stopping:
      return "the server stops";
  }
  return {};
}

// One fewer from `address` in a count by address; an address that counts none is forgotten.
void Uncount(std::unordered_map<std::uint32_t, std::uint32_t>& counts, std::uint32_t address) {
  const auto from = counts.find(address);
  if (from != counts.end() && --from->second == 0) {
    counts.erase(from);
  }
}

void UncountAddress(Server& server, std::uint32_t address) { Uncount(server.playersFrom, address); }

// A refused client was told so once its refusal has left and our side is shut.
bool WasTold(const Connection& connection) { return connection.saidAll; }

// Logs how the connection ends. A relayed game is logged once, with its last connection.
void LogEnd(Server& server, const Connection& connection) {
  const std::string address = AddressText(connection.address);
  switch (StandingOf(connection)) {
    case Standing::Silent:
      if (connection.quiet) {
        ++server.metrics.healthChecks;
        return;
      }
      ++server.tally.dropped;
      CountDrop(server.metrics, connection.dropCause);
      Log(server, "dropped " + address + ": " + std::string(connection.dropReason));
      return;
    case Standing::Waiting:
      ++server.tally.dropped;
      CountDrop(server.metrics, connection.dropCause);
      Log(server,
          "dropped " + address + ": " +
              (connection.dropReason.empty()
                   ? "left room " + std::to_string(connection.room->port) + " before a partner came"
                   : std::string(connection.dropReason)));
      return;
    case Standing::Player:
      if (connection.partner == nullptr) {
        Log(server, connection.game->EndLine(address));
        CountEnding(server.metrics, connection.game->Ending());
        --server.metrics.gamesInProgress[static_cast<std::size_t>(connection.kind)];
      }
      return;
    case Standing::Refused:
      if (WasTold(connection)) {
        ++server.tally.refused;
        CountRefusal(server.metrics, connection.refusal);
        Log(server,
            "refused " + address + ": " + RefusalReason(server, connection) + ", ended: told so");
      } else {
        ++server.tally.dropped;
        CountDrop(server.metrics, DropReason::ConnectionFailed);
        Log(server, "dropped " + address + ": " + RefusalReason(server, connection) +
                        ", the refusal could not be sent");
      }
      return;
  }
}

// The client greeted or is closed: it no longer holds a silent slot.
void EndSilence(Server& server, const Connection& connection) {
  --server.silent;
  Uncount(server.silentFrom, connection.address);
  if (!server.silentCheckPosted) {
    ResumeAccepting(server);
  }
}

// Frees what the connection holds of the limits. A relayed game holds its place until its last
// connection closes.
void FreeLimits(Server& server, Connection& connection) {
  switch (StandingOf(connection)) {
    case Standing::Silent:
      EndSilence(server, connection);
      return;
    case Standing::Waiting:
      connection.room->awaiting = nullptr;
      --server.openGames;
      UncountAddress(server, connection.address);
      return;
    case Standing::Player:
      UncountAddress(server, connection.address);
      if (connection.partner != nullptr) {
        connection.partner->partner = nullptr;
        connection.partner = nullptr;
      } else {
        --server.openGames;
      }
      return;
    case Standing::Refused:
      --server.refusing;
      return;
  }
}

// Sends our greeting now and `answer` after a pause.
void Answer(Server& server, Connection& connection, const Messages& answer) {
  Push(connection.outbox, {Greeting});
  SendAfterPause(server, connection, answer);
  Send(server, connection);
}

// Makes `connection` a player of `game`, of `kind`; returns the game's opening, still to be sent.
Messages BeginGame(Connection& connection, std::unique_ptr<ServedGame> game, GameKind kind) {
  connection.game = std::move(game);
  connection.kind = kind;
  return connection.game->Open().send;
}

// A game of `kind` begins, whether with one seat or two.
void CountBegun(Server& server, GameKind kind) {
  CountGameBegun(server.metrics, kind);
  ++server.metrics.gamesInProgress[static_cast<std::size_t>(kind)];
}

// Makes `connection` a client to be refused for `why`: it counts as one until it is closed.
void BeginRefusal(Server& server, Connection& connection, Refusal why) {
  ++server.refusing;
  connection.refusal = why;
}

std::unique_ptr<ServedGame> NewSoloGame(Server& server, const Room& room) {
  const std::uint64_t number = ++server.tally.begun;
  return server.makeSolo(number, room.port);
}

// What a greeted client becomes.
enum class Verdict : std::uint8_t { Drop, Refuse, Pair, Wait, PlayAlone };

struct Decision {
  Verdict verdict = Verdict::Drop;
  std::string_view dropReason;  // for Drop
  DropReason dropCause = DropReason::ForeignPeer;
  Refusal refusal = Refusal::GameLimit;  // for Refuse
  Connection* partner = nullptr;         // for Pair
};

// The drop reason for a refusal that cannot wait its turn.
std::string_view RefusalsFullReason() {
  static const std::string reason =
      "clients waiting for their refusal at the limit of " + std::to_string(RefusalsAtOnce);
  return reason;
}

// `joining`: the client would join a partner's game rather than open one.
std::optional<Refusal> RefusalFor(const Server& server, std::uint32_t address, bool joining) {
  if (AllGamesBegun(server) || server.stopping) {
    return Refusal::AllGamesBegun;
  }
  if (!joining && server.openGames >= server.settings.maxGames) {
    return Refusal::GameLimit;
  }
  const auto from = server.playersFrom.find(address);
  if (from != server.playersFrom.end() && from->second >= server.settings.maxPerAddress) {
    return Refusal::AddressLimit;
  }
  return std::nullopt;
}

Decision Dropped(DropReason cause, std::string_view reason) {
  Decision decision;
  decision.dropCause = cause;
  decision.dropReason = reason;
  return decision;
}

Decision Decide(const Server& server, const Connection& connection, std::string_view greeting) {
  const GreetingVerdict greetingVerdict = CheckGreeting(greeting).verdict;
  if (greetingVerdict == GreetingVerdict::ForeignPeer) {
    return Dropped(DropReason::ForeignPeer, EndText(GameEnd::ForeignPeer));
  }
  if (greetingVerdict != GreetingVerdict::Valid) {
    return Dropped(DropReason::WrongVersion, EndText(GameEnd::WrongVersion));
  }
  if (server.makePair && connection.handedOn < connection.received) {
    // A relayed player's pick before its game began: whichever seat it would take.
    return Dropped(DropReason::EarlyMessage, EarlyMessageReason);
  }
  Connection* const partner = server.makePair ? connection.room->awaiting : nullptr;
  const std::optional<Refusal> refusal = RefusalFor(server, connection.address, partner != nullptr);
  Decision decision;
  if (refusal && server.refusing >= RefusalsAtOnce) {
    return Dropped(DropReason::RefusalsFull, RefusalsFullReason());
  }
  if (refusal) {
    decision.verdict = Verdict::Refuse;
    decision.refusal = *refusal;
  } else if (partner != nullptr) {
    decision.verdict = Verdict::Pair;
    decision.partner = partner;
  } else {
    decision.verdict = server.makePair ? Verdict::Wait : Verdict::PlayAlone;
  }
  return decision;
}

// `second` greeted where `first` waited: the two play one relayed game. The first was greeted
// long ago; the second has our greeting now and, like the first, the acceptance a moment later.
void Pair(Server& server, Connection& first, Connection& second) {
  first.room->awaiting = nullptr;
  const std::uint64_t number = ++server.tally.begun;
  SeatPair seats = server.makePair({number, first.room->port, {first.address, second.address}});
  first.partner = &second;
  second.partner = &first;
  CountBegun(server, GameKind::Pair);
  SendAfterPause(server, first, BeginGame(first, std::move(seats[0]), GameKind::Pair));
  Answer(server, second, BeginGame(second, std::move(seats[1]), GameKind::Pair));
}

// A greeted client waits in its room for a partner; it has our greeting at once.
void AwaitPartner(Server& server, Connection& connection) {
  connection.room->awaiting = &connection;
  Push(connection.outbox, {Greeting});
  Enter(server, connection, State::AwaitingPartner);
  Send(server, connection);
}

// A client that waited long enough for a partner plays the computer.
void PlayComputer(Server& server, Connection& connection) {
  connection.room->awaiting = nullptr;
  ++server.tally.computer;
  CountBegun(server, GameKind::Computer);
  SendAfterPause(server, connection,
                 BeginGame(connection, NewSoloGame(server, *connection.room), GameKind::Computer));
}

}  // namespace

Standing StandingOf(const Connection& connection) {
  switch (connection.state) {
    case State::Greeting:
      return Standing::Silent;
    case State::AwaitingPartner:
      return Standing::Waiting;
    default:
      return connection.game != nullptr ? Standing::Player : Standing::Refused;
  }
}

void Reattribute(Server& server, Connection& connection, std::uint32_t address) {
  Uncount(server.silentFrom, connection.address);
  connection.address = address;
  ++server.silentFrom[address];
}

ServerMetrics MetricsNow(Server& server) {
  ServerMetrics now = server.metrics;
  now.playersWaiting =
      server.deadlines.lanes[static_cast<std::size_t>(State::AwaitingPartner)].size();
  now.silentConnections = server.silent;
  // The sockets the engine holds: connections, listeners and scrapes.
  now.openDescriptors = server.open + server.rooms.size() + server.scrapers.size() +
                        (server.metricsAcceptor.is_open() ? 1 : 0);
  now.logLinesDropped = DroppedLines(server.log);
  return now;
}

bool AllGamesBegun(const Server& server) {
  return server.settings.gamesToPlay != 0 && server.tally.begun >= server.settings.gamesToPlay;
}

void DropAllSilent(Server& server, DropReason cause, std::string_view reason) {
  while (const auto silent = FirstIn(server.deadlines, static_cast<std::size_t>(State::Greeting))) {
    SetDrop(*silent, cause, reason);
    Close(server, *silent);
  }
}

void Release(Server& server, Connection& connection) {
  LogEnd(server, connection);
  FreeLimits(server, connection);
}

// Hands what one player's step has for the other player of a relayed game to that player's
// connection: the first player's pick once both are in, at once; a goodbye after a pause.
void TellPartner(Server& server, Connection& connection, const Messages& messages) {
  Connection* const partner = connection.partner;
  if (partner == nullptr || messages.empty()) {
    return;
  }
  if (partner->game->IsOver()) {
    SendAfterPause(server, *partner, messages);
    return;
  }
  Push(partner->outbox, messages);
  if (partner->state == State::Playing) {
    Enter(server, *partner, State::Playing);  // its next pick is awaited from now
  }
  if (partner->state != State::Gap) {
    Send(server, *partner);
  }
}

// A client's first message: a valid greeting begins a game, a wait or a refusal; anything else
// ends it.
void Admit(Server& server, Connection& connection, std::string_view greeting) {
  const Decision decision = Decide(server, connection, greeting);
  if (decision.verdict == Verdict::Drop) {
    SetDrop(connection, decision.dropCause, decision.dropReason);
    Close(server, connection);
    return;
  }
  EndSilence(server, connection);
  if (decision.verdict == Verdict::Refuse) {
    BeginRefusal(server, connection, decision.refusal);
    Answer(server, connection, {RefusalAnswer});
    return;
  }
  ++server.playersFrom[connection.address];
  if (decision.partner != nullptr) {
    Pair(server, *decision.partner, connection);
    return;
  }
  switch (decision.verdict) {
    case Verdict::Wait:
      ++server.openGames;
      AwaitPartner(server, connection);
      return;
    default:
      ++server.openGames;
      CountBegun(server, GameKind::Bot);
      Answer(server, connection,
             BeginGame(connection, NewSoloGame(server, *connection.room), GameKind::Bot));
      return;
  }
}

void EndPartnerWait(Server& server, Connection& connection) {
  if (server.settings.botAfterSeconds &&
      *server.settings.botAfterSeconds <= server.settings.partnerWaitSeconds) {
    PlayComputer(server, connection);
  } else {
    Refuse(server, connection, Refusal::NoPartner);
  }
}

// A client that waited for a partner is refused after all.
void Refuse(Server& server, Connection& connection, Refusal why) {
  connection.room->awaiting = nullptr;
  --server.openGames;
  UncountAddress(server, connection.address);
  BeginRefusal(server, connection, why);
  SendAfterPause(server, connection, {RefusalAnswer});
}

std::optional<std::uint32_t> SilentHog(const Server& server) {
  std::optional<std::uint32_t> hog;
  std::uint32_t most = 0;
  for (const auto& [address, count] : server.silentFrom) {
    if (count > most) {
      most = count;
      hog = address;
    }
  }
  const std::size_t share = std::max<std::size_t>(1, server.settings.maxSilent / SilentShares);
  return most > share ? hog : std::nullopt;
}

void MakeRoomForSilent(Server& server) {
  server.silentCheckPosted = false;
  while (server.silent > server.settings.maxSilent && CloseOneSilent(server, true)) {
  }
  if (server.silent > server.settings.maxSilent && SilentHog(server)) {
    server.silentCheck.expires_after(SilentGrace / 4);
    server.silentCheck.async_wait([&server](const asio::error_code& error) {
      if (!error && server.accepting) {
        MakeRoomForSilent(server);
      }
    });
  }
  ResumeAccepting(server);
}

bool CloseOneSilent(Server& server, bool hogOnly) {
  const std::optional<std::uint32_t> hog = SilentHog(server);
  if (hogOnly && !hog) {
    return false;
  }
  // Accepted before this, when its greeting deadline was set.
  const Clock::time_point agedBefore = Clock::now() - SilentGrace + GreetingWait;
  // The longest waiting of the hog, or of the address holding the most; else of any address.
  std::shared_ptr<Connection> chosen;
  for (const bool anyAddress : {false, !hogOnly}) {
    for (const auto& entry : server.deadlines.lanes[static_cast<std::size_t>(State::Greeting)]) {
      if (hogOnly && entry.due > agedBefore) {
        break;  // the rest are younger still
      }
      const Connection& silent = *entry.item;
      if ((anyAddress || !hog || silent.address == *hog) && !HasBytesWaiting(silent)) {
        chosen = entry.item;
        break;
      }
    }
    if (chosen) {
      break;
    }
  }
  if (!chosen) {
    return false;
  }
  SetDrop(*chosen, DropReason::MadeRoom, "no greeting yet, room made for a newcomer");
  Close(server, *chosen);
  return true;
}

std::string EndSummary(Server& server) {
  const std::uint64_t lost = DroppedLines(server.log);
  const Tally& tally = server.tally;
  return std::string(server.settings.summary) + ": games " + std::to_string(tally.begun) +
         (server.makePair ? ", against the computer " + std::to_string(tally.computer)
                          : std::string()) +
         ", stopped " + std::to_string(tally.stopped) + ", refused " +
         std::to_string(tally.refused) + ", dropped " + std::to_string(tally.dropped) +
         (lost == 0 ? std::string() : ", log lines dropped " + std::to_string(lost));
}

void CheckOpenFiles(Server& server) {
  const ServerSettings& settings = server.settings;
  const std::optional<std::uint64_t> files = server.openFilesLimit;
  const std::uint64_t players = server.makePair ? 2 : 1;
  const std::uint64_t wanted = players * settings.maxGames + RefusalsAtOnce + settings.maxSilent +
                               SpareFiles + server.rooms.size();
  if (files && *files < wanted) {
    Log(server, "open files limited to " + std::to_string(*files) + ", fewer than the " +
                    std::to_string(wanted) + " that --max-games " +
                    std::to_string(settings.maxGames) + " and --max-silent " +
                    std::to_string(settings.maxSilent) + " need");
  }
}

}  // namespace serving
