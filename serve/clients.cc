// What each client is to the server: its greeting, the limits, a refusal, a wait in its room, a
// pair or a game of its own; and the log line of how it ended.

#include <algorithm>
#include <string>

#include <SFML/Network/IpAddress.hpp>

#include "serve/state.h"
#include "serve/system.h"

namespace serving {

bool AllGamesBegun(const Server& server) {
  return server.settings.games != 0 && server.numbered >= server.settings.games;
}

// Drops every client that has not greeted; `reason` goes to the log.
void DropSilent(Server& server, std::string_view reason) {
  while (Connection* const first = ListOf(server, Stage::Greeting).first) {
    first->dropReason = reason;
    Close(server, *first);
  }
}

std::string RefusalReason(const Server& server, const Connection& connection) {
  switch (connection.refusal) {
    case Refusal::Full:
      return "games in progress at the limit of " + std::to_string(server.settings.maxGames);
    case Refusal::Crowded:
      return std::string(server.makePair ? "players" : "games") +
             " from that address at the limit of " + std::to_string(server.settings.maxPerAddress);
    case Refusal::Done:
      return "all " + std::to_string(server.settings.games) + " games have begun";
    case Refusal::NoPartner:
      return "no partner in room " + std::to_string(connection.room->port) + " within " +
             std::to_string(WaitOf(server, Stage::Waiting) / std::chrono::seconds(1)) + " s";
    case Refusal::Stopping:
      return "the server stops";
  }
  return {};
}

void UncountAddress(Server& server, std::uint32_t address) {
  const auto from = server.gamesFrom.find(address);
  if (from != server.gamesFrom.end() && --from->second == 0) {
    server.gamesFrom.erase(from);
  }
}

// Logs how the connection ends and stops counting it towards the limits. A relayed game ends
// with its last connection.
void Uncount(Server& server, Connection& connection) {
  const std::string address = AddressText(connection.address);
  switch (connection.kind) {
    case Kind::Silent:
      --server.silent;
      ++server.dropped;
      Log(server, "dropped " + address + ": " + std::string(connection.dropReason));
      return;
    case Kind::Waiting:
      connection.room->waiting = nullptr;
      --server.games;
      UncountAddress(server, connection.address);
      ++server.dropped;
      Log(server,
          "dropped " + address + ": " +
              (connection.dropReason.empty()
                   ? "left room " + std::to_string(connection.room->port) + " before a partner came"
                   : std::string(connection.dropReason)));
      return;
    case Kind::Game:
      UncountAddress(server, connection.address);
      if (connection.partner != nullptr) {
        connection.partner->partner = nullptr;
        connection.partner = nullptr;
        return;
      }
      Log(server, connection.game->EndLine(address));
      --server.games;
      return;
    case Kind::Refusal:
      --server.refusing;
      if (connection.told) {
        ++server.refused;
        Log(server,
            "refused " + address + ": " + RefusalReason(server, connection) + ", ended: told so");
      } else {
        ++server.dropped;
        Log(server, "dropped " + address + ": " + RefusalReason(server, connection) +
                        ", the refusal could not be sent");
      }
      return;
  }
}

// Hands what one player's step has for the other player of a relayed game to that player's
// connection: the first player's pick once both are in, at once; a goodbye after a pause.
void TellPartner(Server& server, Connection& connection,
                 const std::vector<std::string_view>& messages) {
  Connection* const partner = connection.partner;
  if (partner == nullptr || messages.empty()) {
    return;
  }
  if (partner->game->IsOver()) {
    Hold(server, *partner, messages);
    return;
  }
  Push(partner->outbox, messages);
  if (partner->stage == Stage::Playing) {
    Schedule(server, *partner, Stage::Playing);  // its next pick is awaited from now
  }
  if (!partner->writing && partner->stage != Stage::Pause) {
    StartWrite(server, *partner);
  }
}

// Sends our greeting now and `answer` after a pause.
void Answer(Server& server, Connection& connection, const std::vector<std::string_view>& answer) {
  Push(connection.outbox, {Greeting});
  Hold(server, connection, answer);
  StartWrite(server, connection);
}

// Makes `connection` a client of game `number`; returns the game's opening, still to be sent.
std::vector<std::string_view> BeginGame(Connection& connection, std::uint64_t number,
                                        std::unique_ptr<ServedGame> game) {
  connection.kind = Kind::Game;
  connection.number = number;
  connection.game = std::move(game);
  return connection.game->Open().send;
}

// Makes `connection` a client to be refused for `why`; it counts as one until it is closed.
void BeginRefusal(Server& server, Connection& connection, Refusal why) {
  ++server.refusing;
  connection.kind = Kind::Refusal;
  connection.refusal = why;
}

// `joining`: the client would join a partner's game rather than open one.
std::optional<Refusal> RefusalFor(const Server& server, std::uint32_t address, bool joining) {
  if (AllGamesBegun(server) || server.stopping) {
    return Refusal::Done;
  }
  if (!joining && server.games >= server.settings.maxGames) {
    return Refusal::Full;
  }
  const auto from = server.gamesFrom.find(address);
  if (from != server.gamesFrom.end() && from->second >= server.settings.maxPerAddress) {
    return Refusal::Crowded;
  }
  return std::nullopt;
}

// A client that greeted waits in its room for a partner; it has our greeting at once.
void WaitForPartner(Server& server, Connection& connection) {
  connection.kind = Kind::Waiting;
  connection.room->waiting = &connection;
  Push(connection.outbox, {Greeting});
  Schedule(server, connection, Stage::Waiting);
  StartWrite(server, connection);
}

// `second` greeted where `first` waited: the two play one relayed game. The first was greeted
// long ago; the second has our greeting now and, like the first, the acceptance a moment later.
void Pair(Server& server, Connection& first, Connection& second) {
  first.room->waiting = nullptr;
  const std::uint64_t number = ++server.numbered;
  SeatPair seats = server.makePair({number, first.room->port, {first.address, second.address}});
  first.partner = &second;
  second.partner = &first;
  Hold(server, first, BeginGame(first, number, std::move(seats[0])));
  Answer(server, second, BeginGame(second, number, std::move(seats[1])));
}

// A client that waited long enough for a partner plays the computer.
void PlayComputer(Server& server, Connection& connection) {
  connection.room->waiting = nullptr;
  ++server.computerGames;
  const std::uint64_t number = ++server.numbered;
  Hold(server, connection,
       BeginGame(connection, number, server.makeGame(number, connection.room->port)));
}

// A client that waited for a partner is refused after all.
void RefuseWaiting(Server& server, Connection& connection, Refusal why) {
  connection.room->waiting = nullptr;
  --server.games;
  UncountAddress(server, connection.address);
  BeginRefusal(server, connection, why);
  Hold(server, connection, {RefusalAnswer});
}

// A client's first message: a valid greeting begins a game or a refusal; anything else ends it.
void TakeGreeting(Server& server, Connection& connection, std::string_view message) {
  const GreetingVerdict verdict = CheckGreeting(message).verdict;
  if (verdict != GreetingVerdict::Valid) {
    connection.dropReason = EndText(
        verdict == GreetingVerdict::ForeignPeer ? GameEnd::ForeignPeer : GameEnd::WrongVersion);
    Close(server, connection);
    return;
  }
  Room& room = *connection.room;
  Connection* const partner = server.makePair ? room.waiting : nullptr;
  const std::optional<Refusal> refusal = RefusalFor(server, connection.address, partner != nullptr);
  if (refusal && server.refusing >= RefusalsAtOnce) {
    connection.dropReason = "clients waiting for their refusal at the limit of 64";
    Close(server, connection);
    return;
  }
  --server.silent;
  if (refusal) {
    BeginRefusal(server, connection, *refusal);
    Answer(server, connection, {RefusalAnswer});
    return;
  }
  ++server.gamesFrom[connection.address];
  if (partner != nullptr) {
    Pair(server, *partner, connection);
    return;
  }
  ++server.games;
  if (server.makePair) {
    WaitForPartner(server, connection);
    return;
  }
  const std::uint64_t number = ++server.numbered;
  Answer(server, connection, BeginGame(connection, number, server.makeGame(number, room.port)));
}

// The longest-waiting client that has not greeted makes room for a newcomer.
void MakeRoomForSilent(Server& server) {
  while (server.silent > server.settings.maxSilent) {
    Connection* const oldest = ListOf(server, Stage::Greeting).first;
    oldest->dropReason = "no greeting yet, room made for a newcomer";
    Close(server, *oldest);
  }
}

std::string EndSummary(Server& server) {
  const std::uint64_t lost = DroppedLines(server.log);
  return std::string(server.settings.summary) + ": games " + std::to_string(server.numbered) +
         (server.makePair ? ", against the computer " + std::to_string(server.computerGames)
                          : std::string()) +
         ", stopped " + std::to_string(server.stoppedGames) + ", refused " +
         std::to_string(server.refused) + ", dropped " + std::to_string(server.dropped) +
         (lost == 0 ? std::string() : ", log lines dropped " + std::to_string(lost));
}

// Says when the open-files limit is below what the limits may hold open.
void CheckOpenFiles(Server& server) {
  const ServerSettings& settings = server.settings;
  const std::optional<std::uint64_t> files = RaiseOpenFilesLimit();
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
