// What each client is to the engine: its greeting decides whether it is dropped, refused, paired,
// left waiting in its room or given a game of its own; the limits count it until it is closed,
// and its end is logged and counted.

#include <algorithm>
#include <limits>
#include <string>

#include "serve/engine.h"

namespace serving {

namespace {

std::string RefusalText(const Engine& engine, const Connection& connection) {
  switch (connection.refusal) {
    case RefusalReason::GameLimit:
      return "games in progress at the limit of " + std::to_string(engine.settings.maxGames);
    case RefusalReason::AddressLimit:
      return std::string(engine.makePair ? "players" : "games") +
             " from that address at the limit of " + std::to_string(engine.settings.maxPerAddress);
    case RefusalReason::AllGamesBegun:
      return "all " + std::to_string(engine.settings.gamesToPlay) + " games have begun";
    case RefusalReason::NoPartner:
      return "no partner in room " + std::to_string(connection.room->port) + " within " +
             std::to_string(DeadlineOf(engine, State::AwaitingPartner) / std::chrono::seconds(1)) +
             " s";
    case RefusalReason::Stopping:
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

// Logs how the connection ended and counts it in the metrics. A relayed game is logged once, with
// its last connection.
void RecordEnd(Engine& engine, const Connection& connection) {
  if (connection.handedOver) {
    return;  // it goes on in the next process
  }
  const std::string address = AddressText(connection.address);
  switch (connection.standing) {
    case Standing::Silent:
      if (connection.drop.quiet) {
        ++engine.metrics.healthChecks;
        return;
      }
      CountDrop(engine.metrics, connection.drop.cause);
      Log(engine, "dropped " + address + ": " + std::string(connection.drop.text));
      return;
    case Standing::Waiting:
      CountDrop(engine.metrics, connection.drop.cause);
      Log(engine,
          "dropped " + address + ": " +
              (connection.drop.text.empty()
                   ? "left room " + std::to_string(connection.room->port) + " before a partner came"
                   : std::string(connection.drop.text)));
      return;
    case Standing::Player:
      if (Find(engine, connection.partner) == nullptr) {
        Log(engine, connection.game->EndLine(address));
        CountEnding(engine.metrics, connection.game->Ending());
        --engine.metrics.gamesInProgress[static_cast<std::size_t>(connection.kind)];
      }
      return;
    case Standing::Refused:
      // A refused client was told so once its refusal has left and our side is shut.
      if (connection.told) {
        CountRefusal(engine.metrics, connection.refusal);
        Log(engine,
            "refused " + address + ": " + RefusalText(engine, connection) + ", ended: told so");
      } else {
        CountDrop(engine.metrics, DropReason::ConnectionFailed);
        Log(engine, "dropped " + address + ": " + RefusalText(engine, connection) +
                        ", the refusal could not be sent");
      }
      return;
  }
}

// The client greeted or is closed: it no longer holds a silent slot.
void EndSilence(Engine& engine, const Connection& connection) {
  UncountSilent(engine, connection.address);
  engine.resumeDue = true;  // once it has left the silent lane, after the wake
}

// Frees what the connection holds of the limits. A relayed game holds its place until its last
// connection closes.
void FreeLimits(Engine& engine, Connection& connection) {
  switch (connection.standing) {
    case Standing::Silent:
      EndSilence(engine, connection);
      return;
    case Standing::Waiting:
      --engine.openGames;
      Uncount(engine.playersFrom, connection.address);
      return;
    case Standing::Player:
      Uncount(engine.playersFrom, connection.address);
      if (Connection* const partner = Find(engine, connection.partner)) {
        partner->partner = 0;
      } else {
        --engine.openGames;
      }
      connection.partner = 0;
      return;
    case Standing::Refused:
      --engine.refusing;
      return;
  }
}

// Sends our greeting now and `answer` after a pause.
void Answer(Engine& engine, Connection& connection, const Messages& answer) {
  Push(connection.outbox, {Greeting});
  SendAfterPause(engine, connection, answer);
  Send(engine, connection);
}

// Makes `connection` a player of `game`, of `kind`; returns the game's opening, still to be sent.
Messages BeginGame(Connection& connection, std::unique_ptr<ServedGame> game, GameKind kind) {
  connection.standing = Standing::Player;
  connection.game = std::move(game);
  connection.kind = kind;
  return connection.game->Open().send;
}

// A game of `kind` begins, whether with one seat or two; it takes the next number.
std::uint64_t CountBegun(Engine& engine, GameKind kind) {
  CountGameBegun(engine.metrics, kind);
  ++engine.metrics.gamesInProgress[static_cast<std::size_t>(kind)];
  return GamesBegun(engine);
}

// Makes `connection` a client to be refused for `why`: it counts as one until it is closed.
void BeginRefusal(Engine& engine, Connection& connection, RefusalReason why) {
  connection.standing = Standing::Refused;
  ++engine.refusing;
  connection.refusal = why;
}

// What a greeted client becomes.
enum class Verdict : std::uint8_t { Drop, Refuse, Pair, Wait, PlayAlone };

struct Decision {
  Verdict verdict = Verdict::Drop;
  Drop drop;                                         // for Drop
  RefusalReason refusal = RefusalReason::GameLimit;  // for Refuse
  Connection* partner = nullptr;                     // for Pair
};

// The drop reason for a refusal that cannot wait its turn.
std::string_view RefusalsFullReason() {
  static const std::string reason =
      "clients waiting for their refusal at the limit of " + std::to_string(RefusalsAtOnce);
  return reason;
}

// `joining`: the client would join a partner's game rather than open one.
std::optional<RefusalReason> RefusalFor(const Engine& engine, std::uint32_t address, bool joining) {
  if (AllGamesBegun(engine) || engine.stopping) {
    return RefusalReason::AllGamesBegun;
  }
  if (!joining && engine.openGames >= engine.settings.maxGames) {
    return RefusalReason::GameLimit;
  }
  const auto from = engine.playersFrom.find(address);
  if (from != engine.playersFrom.end() && from->second >= engine.settings.maxPerAddress) {
    return RefusalReason::AddressLimit;
  }
  return std::nullopt;
}

Decision Dropped(DropReason cause, std::string_view reason) {
  Decision decision;
  decision.drop = {cause, reason, false};
  return decision;
}

// Pure: what the greeting makes of the client, given the limits as they stand.
Decision Decide(Engine& engine, const Connection& connection, std::string_view greeting) {
  const GreetingVerdict greetingVerdict = CheckGreeting(greeting).verdict;
  if (greetingVerdict == GreetingVerdict::ForeignPeer) {
    return Dropped(DropReason::ForeignPeer, EndText(GameEnd::ForeignPeer));
  }
  if (greetingVerdict != GreetingVerdict::Valid) {
    return Dropped(DropReason::WrongVersion, EndText(GameEnd::WrongVersion));
  }
  if (engine.makePair && connection.handedOn < connection.received) {
    // A relayed player's pick before its game began: whichever seat it would take.
    return Dropped(DropReason::EarlyMessage, EarlyMessageReason);
  }
  Connection* const partner = engine.makePair ? Find(engine, connection.room->waiter) : nullptr;
  const std::optional<RefusalReason> refusal =
      RefusalFor(engine, connection.address, partner != nullptr);
  Decision decision;
  if (refusal && engine.refusing >= RefusalsAtOnce) {
    return Dropped(DropReason::RefusalsFull, RefusalsFullReason());
  }
  if (refusal) {
    decision.verdict = Verdict::Refuse;
    decision.refusal = *refusal;
  } else if (partner != nullptr) {
    decision.verdict = Verdict::Pair;
    decision.partner = partner;
  } else {
    decision.verdict = engine.makePair ? Verdict::Wait : Verdict::PlayAlone;
  }
  return decision;
}

// `second` greeted where `first` waited: the two play one relayed game. The first was greeted
// long ago; the second has our greeting now (unless `secondGreeted`: it was greeted long ago
// too) and, like the first, the acceptance a moment later.
void Pair(Engine& engine, Connection& first, Connection& second, bool secondGreeted) {
  const std::uint64_t number = CountBegun(engine, GameKind::Pair);
  SeatPair seats = engine.makePair({number, first.room->port, {first.address, second.address}});
  first.partner = second.id;
  second.partner = first.id;
  SendAfterPause(engine, first, BeginGame(first, std::move(seats[0]), GameKind::Pair));
  const Messages opening = BeginGame(second, std::move(seats[1]), GameKind::Pair);
  if (secondGreeted) {
    SendAfterPause(engine, second, opening);
  } else {
    Answer(engine, second, opening);
  }
}

// A greeted client waits in its room for a partner; it has our greeting at once.
void AwaitPartner(Engine& engine, Connection& connection) {
  connection.standing = Standing::Waiting;
  Push(connection.outbox, {Greeting});
  Move(engine, connection, State::AwaitingPartner);
  Send(engine, connection);
}

// A client that waited long enough for a partner plays the computer: its place among the games
// and its address's count carry over from its wait.
void PlayComputer(Engine& engine, Connection& connection) {
  const std::uint64_t number = CountBegun(engine, GameKind::Computer);
  SendAfterPause(
      engine, connection,
      BeginGame(connection, engine.makeSolo(number, connection.room->port), GameKind::Computer));
}

}  // namespace

std::uint64_t GamesBegun(const Engine& engine) {
  return Total(engine.metrics.gamesBegun) + Total(engine.inherited.gamesBegun);
}

std::uint64_t GamesInProgress(const Engine& engine) {
  return Total(engine.metrics.gamesInProgress);
}

bool AllGamesBegun(const Engine& engine) {
  return engine.settings.gamesToPlay != 0 && GamesBegun(engine) >= engine.settings.gamesToPlay;
}

void CountSilent(Engine& engine, std::uint32_t address) { ++engine.silentFrom[address]; }

void UncountSilent(Engine& engine, std::uint32_t address) { Uncount(engine.silentFrom, address); }

void DropAllSilent(Engine& engine, DropReason cause, std::string_view reason) {
  for (const State silent : {State::Introducing, State::Greeting}) {
    while (Connection* const connection = FirstIn(engine.deadlines, LaneOf(silent))) {
      connection->drop = {cause, reason, false};
      Close(engine, *connection);
    }
  }
}

void Release(Engine& engine, Connection& connection) {
  RecordEnd(engine, connection);
  FreeLimits(engine, connection);
}

void TellPartner(Engine& engine, const Connection& connection, const Messages& messages) {
  Connection* const partner = Find(engine, connection.partner);
  if (partner == nullptr || messages.empty()) {
    return;
  }
  if (partner->game->IsOver()) {
    SendAfterPause(engine, *partner, messages);
    return;
  }
  Push(partner->outbox, messages);
  if (partner->state == State::Playing) {
    Move(engine, *partner, State::Playing);  // its next pick is awaited from now
  }
  if (partner->state != State::Gap) {
    Send(engine, *partner);
  }
}

void Admit(Engine& engine, Connection& connection, std::string_view greeting) {
  const Decision decision = Decide(engine, connection, greeting);
  if (decision.verdict == Verdict::Drop) {
    connection.drop = decision.drop;
    Close(engine, connection);
    return;
  }
  EndSilence(engine, connection);
  if (decision.verdict == Verdict::Refuse) {
    BeginRefusal(engine, connection, decision.refusal);
    Answer(engine, connection, {RefusalAnswer});
    return;
  }
  ++engine.playersFrom[connection.address];
  switch (decision.verdict) {
    case Verdict::Pair:
      if (decision.partner != nullptr) {
        Pair(engine, *decision.partner, connection, false);
      }
      return;
    case Verdict::Wait:
      ++engine.openGames;
      AwaitPartner(engine, connection);
      return;
    default: {
      ++engine.openGames;
      const std::uint64_t number = CountBegun(engine, GameKind::Bot);
      Answer(engine, connection,
             BeginGame(connection, engine.makeSolo(number, connection.room->port), GameKind::Bot));
      return;
    }
  }
}

void TakeWaiting(Engine& engine, Connection& connection, std::string_view unsent,
                 Clock::duration waited) {
  EndSilence(engine, connection);
  connection.standing = Standing::Waiting;
  ++engine.playersFrom[connection.address];
  if (!unsent.empty()) {
    Push(connection.outbox, {unsent});
  }
  // One who greeted here while the hand-over was under way: the one handed over greeted first.
  Connection* const partner = Find(engine, connection.room->waiter);
  Move(engine, connection, State::AwaitingPartner);
  Send(engine, connection);
  if (partner != nullptr) {
    Pair(engine, connection, *partner, true);  // the partner's waiting game becomes theirs
    return;
  }
  ++engine.openGames;
  Backdate(engine, connection, waited);
}

void EndPartnerWait(Engine& engine, Connection& connection) {
  if (engine.settings.botAfterSeconds &&
      *engine.settings.botAfterSeconds <= engine.settings.partnerWaitSeconds) {
    PlayComputer(engine, connection);
  } else {
    Refuse(engine, connection, RefusalReason::NoPartner);
  }
}

void Refuse(Engine& engine, Connection& connection, RefusalReason why) {
  FreeLimits(engine, connection);  // as a waiting player, the same way as any end
  BeginRefusal(engine, connection, why);
  SendAfterPause(engine, connection, {RefusalAnswer});
}

namespace {

// When the connection at `entry` of a silent lane became silent: its deadline less the wait.
Clock::time_point SilentSince(const Deadlines::Entry& entry) { return entry.due - GreetingWait; }

// The silent connection that has been silent longest, past its grace and with nothing waiting
// to be read (its greeting may be there already); null when there is none.
Connection* LongestSilent(Engine& engine) {
  Connection* chosen = nullptr;
  Clock::time_point since{};
  for (const State silent : {State::Introducing, State::Greeting}) {
    for (const auto& entry : engine.deadlines.lanes[LaneOf(silent)]) {
      if (SilentSince(entry) > engine.now - SilentGrace ||
          (chosen != nullptr && SilentSince(entry) >= since)) {
        break;  // the rest of the lane are younger still
      }
      if (!engine.io.BytesWaiting(entry.item->id)) {
        chosen = entry.item;
        since = SilentSince(entry);
        break;
      }
    }
  }
  return chosen;
}

// When the longest silent of all will have had its grace.
std::optional<Clock::time_point> GraceEnds(const Engine& engine) {
  std::optional<Clock::time_point> first;
  for (const State silent : {State::Introducing, State::Greeting}) {
    const auto& lane = engine.deadlines.lanes[LaneOf(silent)];
    if (!lane.empty() && (!first || SilentSince(lane.front()) + SilentGrace < *first)) {
      first = SilentSince(lane.front()) + SilentGrace;
    }
  }
  return first;
}

}  // namespace

std::uint32_t SilentShare(const Engine& engine) {
  return std::max<std::uint32_t>(1, engine.silentBudget / SilentShares);
}

namespace {

bool OverShare(const Engine& engine, std::uint32_t address) {
  const auto from = engine.silentFrom.find(address);
  return from != engine.silentFrom.end() && from->second > SilentShare(engine);
}

}  // namespace

void TakeSilent(Engine& engine, const Connection& connection, bool trusted) {
  // Counted already, with the others from its address. A punctual client's greeting follows its
  // connect at once, but may not have come yet: it has ShareGrace to greet, and accepting goes
  // on meanwhile, so that one address slows no one else down.
  if (trusted || !OverShare(engine, connection.address) || engine.io.BytesWaiting(connection.id)) {
    return;
  }
  engine.overShare.push_back({connection.id, engine.now + ShareGrace});
}

void CloseOverShare(Engine& engine) {
  while (!engine.overShare.empty() && engine.overShare.front().due <= engine.now) {
    const ConnectionId id = engine.overShare.front().id;
    engine.overShare.pop_front();
    Connection* const connection = Find(engine, id);
    if (connection != nullptr && connection->standing == Standing::Silent &&
        OverShare(engine, connection->address) && !engine.io.BytesWaiting(id)) {
      connection->drop = {DropReason::AddressSilent, SilentShareReason(engine), false};
      Close(engine, *connection);
    }
  }
}

bool RoomForSilent(Engine& engine, Room& room) {
  if (SilentConnections(engine) <= engine.silentBudget || CloseOneSilent(engine)) {
    return true;
  }
  room.paused = true;
  // Accepting goes on when one greets or leaves, or once the longest silent has had its grace.
  const std::optional<Clock::time_point> graceEnds = GraceEnds(engine);
  if (graceEnds && (!engine.silentCheckAt || *graceEnds < *engine.silentCheckAt)) {
    engine.silentCheckAt = std::max(*graceEnds, engine.now);
  }
  return false;
}

bool CloseOneSilent(Engine& engine) {
  Connection* const chosen = LongestSilent(engine);
  if (chosen == nullptr) {
    return false;
  }
  chosen->drop = {DropReason::MadeRoom, "no greeting yet, room made for a newcomer", false};
  Close(engine, *chosen);
  return true;
}

void ResumeAccepting(Engine& engine) {
  engine.resumeDue = false;
  if (!engine.accepting) {
    return;
  }
  const bool room =
      SilentConnections(engine) < engine.silentBudget || LongestSilent(engine) != nullptr;
  for (std::size_t listener = 0; listener < engine.rooms.size(); ++listener) {
    Room& paused = engine.rooms[listener];
    if (paused.paused && room) {
      paused.paused = false;
      engine.io.Accepting(listener, true);
    }
  }
  if (!room) {
    const std::optional<Clock::time_point> graceEnds = GraceEnds(engine);
    if (graceEnds && std::any_of(engine.rooms.begin(), engine.rooms.end(),
                                 [](const Room& each) { return each.paused; })) {
      engine.silentCheckAt = std::max(*graceEnds, engine.now);
    }
  }
}

std::uint32_t SilentBudget(const ServerSettings& settings, std::optional<std::uint64_t> files) {
  if (settings.maxSilent != 0) {
    return settings.maxSilent;
  }
  if (!files) {
    return SilentWithoutFileLimit;
  }
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      *files / SilentFilesShare, 1, std::numeric_limits<std::uint32_t>::max()));
}

std::string_view SilentShareReason(Engine& engine) {
  if (engine.silentShareReason.empty()) {
    engine.silentShareReason = "silent connections from that address at the limit of " +
                               std::to_string(SilentShare(engine));
  }
  return engine.silentShareReason;
}

void CheckOpenFiles(Engine& engine) {
  const ServerSettings& settings = engine.settings;
  const std::optional<std::uint64_t> files = engine.openFilesLimit;
  const std::uint64_t players = engine.makePair ? 2 : 1;
  const std::uint64_t wanted = players * settings.maxGames + RefusalsAtOnce + engine.silentBudget +
                               SpareFiles + engine.rooms.size();
  if (files && *files < wanted) {
    Log(engine, "open files limited to " + std::to_string(*files) + ", fewer than the " +
                    std::to_string(wanted) + " that --max-games " +
                    std::to_string(settings.maxGames) + " and --max-silent " +
                    std::to_string(engine.silentBudget) + " need");
  }
}

}  // namespace serving
