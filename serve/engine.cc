/*
 * Takes what the back end reports about its sockets and the clock, and works through it in turns
 * of the engine. An event's id is offered to the metrics scrapes first and then looked up among
 * the connections, whose own functions decide what follows. The lanes of the deadline queue do
 * double duty: they time each state, and their sizes give the counts of open, silent and waiting
 * connections. Begin has to make the rooms before the first accept. A stop, a drain's end and the
 * end of the last game asked for lead through StopAccepting, and EndIfDone sets `done` once no
 * connection is left.
 */
#include "serve/engine.h"

#include <algorithm>
#include <string>

#include "serve/address_ranges.h"

namespace serving {

namespace {

// With two rooms, listeners 0 and 1 are rooms and 2 is the metrics listener.
bool IsRoom(const Engine& engine, std::size_t listener) { return listener < engine.rooms.size(); }

// The first stop: no more clients, a goodbye to every game, the rest in order.
void Stop(Engine& engine) {
  engine.stopping = true;
  StopAccepting(engine);
  DropAllSilent(engine, DropReason::Stopped, EndText(GameEnd::Stopped));
  // The lane's first item is read afresh each time, because a refusal changes the lane; the loop
  // ends only if each call takes its client out of this lane.
  while (Connection* const waiting = FirstIn(engine.deadlines, LaneOf(State::AwaitingPartner))) {
    Refuse(engine, *waiting, RefusalReason::Stopping);
  }
  // Ending a game takes both its players out of the lane.
  while (Connection* const playing = FirstIn(engine.deadlines, LaneOf(State::Playing))) {
    EndGameForStop(engine, *playing);
  }
  EndIfDone(engine);
}

}  // namespace

// A closed connection stays in the map until its turn is over, so it is treated here as gone
// already. The pointer must not be kept beyond the turn, whose end frees what was closed.
Connection* Find(Engine& engine, ConnectionId id) {
  const auto found = engine.connections.find(id);
  if (found == engine.connections.end() || found->second->state == State::Closed) {
    return nullptr;
  }
  return found->second.get();
}

void Log(Engine& engine, std::string_view line) { engine.io.Log(line); }

// The enum's value is the lane's number. `Closed`, the last, has the number of the queue's idle
// lane, so a new state must go before it and raise StateCount.
std::size_t LaneOf(State state) { return static_cast<std::size_t>(state); }

// The idle lane counts too: a connection whose deadline was just popped rests there and is still
// open. The size of `connections` would not do, as it includes those closed in this turn.
std::size_t OpenConnections(const Engine& engine) {
  std::size_t open = 0;
  for (const auto& lane : engine.deadlines.lanes) {
    open += lane.size();
  }
  return open;
}

std::size_t SilentConnections(const Engine& engine) {
  return engine.deadlines.lanes[LaneOf(State::Introducing)].size() +
         engine.deadlines.lanes[LaneOf(State::Greeting)].size();
}

Clock::duration DeadlineOf(const Engine& engine, State state) {
  switch (state) {
    case State::Introducing:
    case State::Greeting:
      return GreetingWait;
    case State::AwaitingPartner:
      // One deadline covers both the wait for a partner and the move to the computer, whichever is
      // shorter: 600 and 30 seconds give 30, and without `botAfterSeconds` the 600 stands.
      return std::chrono::seconds(std::min(
          {engine.settings.partnerWaitSeconds,
           engine.settings.botAfterSeconds.value_or(LongestWaitSeconds), LongestWaitSeconds}));
    case State::Gap:
    case State::Refusing:
      return MessageGap;
    case State::Playing:
      return std::chrono::seconds(engine.settings.idleSeconds);
    case State::Lingering:
    case State::Closed:
      return FlushWait;
  }
  return FlushWait;
}

// `Sent` is recorded as no failure, `Closing` as a failure by the client's close, `Failed` as a
// plain failure. `Pending` must not come here, as it would count as failed; its end is reported
// later.
void FinishWrite(Engine& engine, const Connection& connection, SendResult result) {
  engine.finished.push_back(
      {connection.id, result != SendResult::Sent, result == SendResult::Closing});
}

// A greeting awaited for 4 of its 10 seconds before the restart is left 6 here. Schedule puts the
// earlier deadline at its ordered place in the lane, and one already past comes due at the next
// DeadlinesDue.
void Backdate(Engine& engine, Connection& connection, Clock::duration waited) {
  connection.due -= waited;
  Schedule(engine.deadlines, connection.place, LaneOf(connection.state), connection.due);
}

void StopAccepting(Engine& engine) {
  if (!engine.accepting) {
    return;
  }
  engine.accepting = false;
  for (std::size_t listener = 0; listener < engine.rooms.size(); ++listener) {
    engine.io.CloseListener(listener);
  }
  // No room will accept again, so a check left set would only wake the back end for nothing.
  engine.silentCheckAt.reset();
}

// Once all the games asked for have begun and are over, no more clients are taken; then the
// loop ends when nothing is left open.
void EndIfDone(Engine& engine) {
  // A player waiting for a partner counts in `openGames`, so the server stays open for that
  // player.
  if (engine.accepting && AllGamesBegun(engine) && engine.openGames == 0) {
    StopAccepting(engine);
    DropAllSilent(engine, DropReason::Stopped, "the host's games are over");
  }
  if (engine.done || engine.accepting || OpenConnections(engine) > 0) {
    return;
  }
  engine.done = true;
  CloseScrapes(engine);
  if (engine.metricsListener) {
    engine.io.CloseListener(engine.rooms.size());
  }
}

bool Accepted(Engine& engine, const Arrival& arrival) {
  const std::size_t listener = arrival.listener;
  const ConnectionId id = arrival.id;
  const std::uint32_t address = arrival.address;
  bool more = true;
  InTurn(engine, [&] {
    if (!IsRoom(engine, listener)) {
      TakeScraper(engine, id);
      more = !engine.done;  // scrapes are served until the end, a stop's drain included
      return;
    }
    engine.outOfFiles = false;
    Room& room = engine.rooms[listener];
    auto owned = std::make_unique<Connection>();
    Connection& connection = *owned;
    connection.id = id;
    // This points into the `rooms` vector, so no room may be added once a connection exists.
    connection.room = &room;
    connection.address = address;
    engine.connections.emplace(id, std::move(owned));
    const bool trusted = InAnyRange(engine.settings.network.proxyFrom, address);
    Start(engine, connection, trusted);
    TakeSilent(engine, connection, trusted);
    // RoomForSilent comes first because it may close a silent client or pause the room;
    // `accepting` is read after it, as the turn may have ended accepting by then.
    more = RoomForSilent(engine, room) && engine.accepting;
  });
  return more;
}

bool AcceptFailed(Engine& engine, std::size_t listener, bool outOfDescriptors) {
  if (!IsRoom(engine, listener)) {
    return false;
  }
  bool again = false;
  InTurn(engine, [&] {
    // A silent client makes room first, so that one address holding all it can get keeps no
    // newcomer out.
    if (outOfDescriptors && CloseOneSilent(engine)) {
      again = true;
      return;
    }
    if (!engine.outOfFiles && outOfDescriptors) {
      Log(engine, "out of descriptors with " + std::to_string(OpenConnections(engine)) +
                      " connections: accepting rests for a moment at a time");
    }
    engine.outOfFiles = outOfDescriptors;
  });
  return again && engine.accepting;
}

void Received(Engine& engine, ConnectionId id, std::string_view bytes, bool last) {
  InTurn(engine, [&] {
    if (ScrapeReceived(engine, id, bytes)) {
      return;
    }
    // An event for a connection already closed finds nothing and is dropped.
    if (Connection* const connection = Find(engine, id)) {
      TakeBytes(engine, *connection, bytes, last);
    }
  });
}

void Ended(Engine& engine, ConnectionId id, bool failed) {
  InTurn(engine, [&] {
    if (ScrapeEnded(engine, id)) {
      return;
    }
    if (Connection* const connection = Find(engine, id)) {
      TakeEnd(engine, *connection, failed);
    }
  });
}

void Written(Engine& engine, ConnectionId id) {
  InTurn(engine, [&] {
    if (ScrapeWritten(engine, id)) {
      return;
    }
    if (Connection* const connection = Find(engine, id)) {
      TakeWriteEnd(engine, *connection, false, false);
    }
  });
}

void WriteFailed(Engine& engine, ConnectionId id, bool closing) {
  InTurn(engine, [&] {
    if (ScrapeWritten(engine, id)) {
      return;  // our side is done either way
    }
    if (Connection* const connection = Find(engine, id)) {
      TakeWriteEnd(engine, *connection, true, closing);
    }
  });
}

void DeadlinesDue(Engine& engine) {
  InTurn(engine, [&engine] {
    const Clock::time_point now = engine.now;
    while (Connection* const due = PopDue(engine.deadlines, now)) {
      // A player's pick moves `due` but not the place in the lane. With 60 seconds of idling
      // allowed and a pick at second 50, the place comes due at 60 and is then set to 110.
      if (due->due > now) {
        Schedule(engine.deadlines, due->place, LaneOf(due->state), due->due);  // moved later
      } else {
        // PopDue has left the connection in the idle lane: unless it is moved or closed now, no
        // deadline would ever come for it again.
        Expire(engine, *due);
      }
    }
    ExpireScrapes(engine);
    CloseOverShare(engine);
    if (engine.drainEnds && *engine.drainEnds <= now) {
      // Left set, the past time would wake the back end again and again and repeat the stop. Since
      // this is a first stop, a stop signal after it aborts at once.
      engine.drainEnds.reset();
      Log(engine, "drain over: the games still going here are told goodbye");
      Stop(engine);
    }
    if (engine.silentCheckAt && *engine.silentCheckAt <= now) {
      // Cleared beforehand, so that a new time set while resuming stands.
      engine.silentCheckAt.reset();
      ResumeAccepting(engine);
    }
  });
}

void StopSignal(Engine& engine) {
  InTurn(engine, [&engine] {
    if (!engine.stopping) {
      Stop(engine);
      return;
    }
    // AllItems gives a copy, as an abort takes connections out of the lanes being walked. Its
    // pointers stay good even for those closed on the way, since they are freed only after the
    // turn.
    for (Connection* const connection : AllItems(engine.deadlines)) {
      Abort(engine, *connection);
    }
  });
}

void AfterWake(Engine& engine) {
  if (engine.resumeDue) {
    InTurn(engine, [&engine] { ResumeAccepting(engine); });
  }
}

// Whatever DeadlinesDue acts on by time must be included here, or it waits for some other wake.
// The front of `overShare` is enough, as its entries come in order with equal grace. A wake may
// come early for a player whose deadline moved; DeadlinesDue then just reschedules.
std::optional<Clock::time_point> NextDeadline(const Engine& engine) {
  std::optional<Clock::time_point> next = Earliest(engine.deadlines);
  const std::optional<Clock::time_point> overShare =
      engine.overShare.empty() ? std::nullopt
                               : std::optional<Clock::time_point>(engine.overShare.front().due);
  for (const std::optional<Clock::time_point> other :
       {NextScrapeDeadline(engine), engine.silentCheckAt, overShare, engine.drainEnds}) {
    if (other && (!next || *other < *next)) {
      next = other;
    }
  }
  return next;
}

void Begin(Engine& engine, const std::vector<std::uint16_t>& ports, bool withMetrics) {
  // `openFilesLimit` must be set before this.
  engine.silentBudget = SilentBudget(engine.settings, engine.openFilesLimit);
  for (const std::uint16_t port : ports) {
    // The order of `ports` fixes the listeners' numbers, so the back end must number its listeners
    // the same way.
    engine.rooms.push_back({port, 0, false});
    Log(engine, "listening on port " + std::to_string(port));
  }
  engine.metricsListener = withMetrics;
}

ServerMetrics OwnMetricsNow(Engine& engine) {
  // The gauges are filled into a copy; the running counts in `engine.metrics` stay untouched.
  ServerMetrics now = engine.metrics;
  now.playersWaiting = engine.deadlines.lanes[LaneOf(State::AwaitingPartner)].size();
  now.silentConnections = SilentConnections(engine);
  // The sockets the engine holds: connections, listeners and scrapes.
  now.openDescriptors = OpenConnections(engine) + engine.rooms.size() + engine.scrapes.size() +
                        (engine.metricsListener && !engine.done ? 1 : 0);
  now.logLinesDropped = engine.io.DroppedLogLines();
  return now;
}

ServerMetrics MetricsNow(Engine& engine) {
  ServerMetrics now = OwnMetricsNow(engine);
  AddChange(now, ServerMetrics{}, engine.inherited);
  return now;
}

// Inherited counts are included. The computer's games are part of the total, as in "games 12,
// against the computer 3", and are named only when there is a pair maker; lost log lines appear
// only when there are some.
std::string EndSummary(Engine& engine) {
  const ServerMetrics counted = MetricsNow(engine);
  const std::uint64_t lost = counted.logLinesDropped;
  return std::string(engine.settings.summary) + (engine.handedOver ? " after handing over" : "") +
         ": games " + std::to_string(Total(counted.gamesBegun)) +
         (engine.makePair
              ? ", against the computer " +
                    std::to_string(counted.gamesBegun[static_cast<std::size_t>(GameKind::Computer)])
              : std::string()) +
         ", stopped " +
         std::to_string(counted.endings[static_cast<std::size_t>(GameEnd::Stopped)]) +
         ", refused " + std::to_string(Total(counted.refusals)) + ", dropped " +
         std::to_string(Total(counted.drops)) +
         (lost == 0 ? std::string() : ", log lines dropped " + std::to_string(lost));
}

}  // namespace serving
