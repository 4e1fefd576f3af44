// The engine's side of a restart in place. The process that hands over stops accepting, lets its
// clients that are in no game yet go to the next process without a word in its log or its counts,
// and finishes its games; the next process takes those clients in as if they had come to it.

#include <algorithm>
#include <memory>
#include <string>

#include "serve/engine.h"

namespace serving {

namespace {

Room* RoomOf(Engine& engine, std::uint16_t port) {
  const auto found = std::find_if(engine.rooms.begin(), engine.rooms.end(),
                                  [port](const Room& room) { return room.port == port; });
  return found == engine.rooms.end() ? nullptr : &*found;
}

}  // namespace

std::vector<HandedOver> BeginHandOver(Engine& engine, const std::vector<std::uint16_t>& rooms) {
  std::vector<HandedOver> leaving;
  InTurn(engine, [&] {
    StopAccepting(engine);
    for (const State state : {State::Introducing, State::Greeting, State::AwaitingPartner}) {
      for (const auto& entry : engine.deadlines.lanes[LaneOf(state)]) {
        const Connection& connection = *entry.item;
        if (std::find(rooms.begin(), rooms.end(), connection.room->port) == rooms.end()) {
          continue;  // a room the next process does not serve: the client is finished here
        }
        HandedOver client;
        client.id = connection.id;
        client.state = state;
        client.room = connection.room->port;
        client.address = connection.address;
        client.waited = engine.now - (entry.due - DeadlineOf(engine, state));
        client.received = connection.introduction;
        leaving.push_back(std::move(client));
      }
    }
  });
  return leaving;
}

void HandedOff(Engine& engine, ConnectionId id) {
  InTurn(engine, [&] {
    if (Connection* const connection = Find(engine, id)) {
      connection->handedOver = true;
      Close(engine, *connection);
    }
  });
}

void BeginDrain(Engine& engine) {
  InTurn(engine, [&engine] {
    engine.handedOver = true;
    engine.drainEnds = engine.now + std::chrono::seconds(engine.settings.drainSeconds);
    if (engine.metricsListener) {
      engine.io.CloseListener(engine.rooms.size());
      engine.metricsListener = false;
    }
    EndIfDone(engine);
  });
}

bool TakeHandedOver(Engine& engine, const HandedOver& client) {
  Room* const room = RoomOf(engine, client.room);
  if (room == nullptr) {
    return false;
  }
  InTurn(engine, [&] {
    auto owned = std::make_unique<Connection>();
    Connection& connection = *owned;
    connection.id = client.id;
    connection.room = room;
    connection.address = client.address;
    engine.connections.emplace(client.id, std::move(owned));
    Start(engine, connection, client.state == State::Introducing);
    if (client.state == State::AwaitingPartner) {
      const std::string_view greeting = Greeting;
      const std::size_t unsent = std::min(client.unsent, greeting.size());
      TakeWaiting(engine, connection, greeting.substr(greeting.size() - unsent), client.waited);
      return;
    }
    connection.introduction = client.received;
    Backdate(engine, connection, client.waited);
  });
  return true;
}

}  // namespace serving
