#include "server/relay.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "game/protocol.h"
#include "game/rules.h"

namespace {

constexpr std::array<std::string_view, 2> SeatNames{"first", "second"};

// What both seats of one game share.
struct Relay {
  std::uint64_t number = 0;
  std::uint16_t room = 0;
  std::array<std::string, 2> addresses;
  bool verbose = false;
  std::array<std::optional<Choice>, 2> picks;         // this round's, until both are in
  std::chrono::steady_clock::time_point firstPickAt;  // when this round's first pick came
  std::array<std::uint32_t, 2> points{};
  std::uint32_t rounds = 0;
  GameEnd end = GameEnd::Playing;  // the game is over once it is anything else
  std::size_t ender = 0;           // the seat whose doing the end was
};

std::string_view EndWords(GameEnd end) {
  switch (end) {
    case GameEnd::PeerLeft:
      return "left";
    case GameEnd::PeerClosed:
      return "closed the connection";
    case GameEnd::Idle:
      return "was idle";
    case GameEnd::InvalidMessage:
      return "sent an invalid message";
    default:
      return "lost its connection";
  }
}

std::string_view WinnerText(Outcome firstsOutcome) {
  switch (firstsOutcome) {
    case Outcome::Victory:
      return "first won";
    case Outcome::Defeat:
      return "second won";
    case Outcome::Draw:
      return "draw";
  }
  return {};
}

struct Seat : ServedGame {
  Seat(std::shared_ptr<Relay> shared, std::size_t index) : relay(std::move(shared)), seat(index) {}
  std::shared_ptr<Relay> relay;
  std::size_t seat;

  [[nodiscard]] std::size_t Other() const { return 1 - seat; }

  // Ends the game by `who`'s doing. The other player is told "Bye!"; this one too with
  // `tellSelf`, when it neither left nor went away itself.
  ServedStep Finish(GameEnd end, std::size_t who, bool tellSelf) {
    relay->end = end;
    relay->ender = who;
    ServedStep step;
    if (tellSelf) {
      step.send.Add(LeaveMessage);
    }
    step.toPartner.Add(LeaveMessage);
    return step;
  }

  ServedStep Open() override { return {{AcceptanceAnswer}, {}, {}, false, {}}; }

  ServedStep Receive(std::string_view message) override {
    if (IsOver()) {
      return {};
    }
    const RoundMessageRead read = ReadRoundMessage(message);
    if (read.verdict == RoundVerdict::PeerLeft) {
      return Finish(GameEnd::PeerLeft, seat, false);
    }
    if (read.verdict == RoundVerdict::Invalid || relay->picks[seat]) {
      // A second pick before the round is over breaks the protocol as much as junk does.
      return Finish(GameEnd::InvalidMessage, seat, false);
    }
    relay->picks[seat] = read.choice;
    if (!relay->picks[Other()]) {
      relay->firstPickAt = std::chrono::steady_clock::now();
      return {};  // held until the other's pick is in
    }
    return Deliver();
  }

  // Both picks are in: each player gets the other's, and the round is counted.
  ServedStep Deliver() {
    const Choice mine = *relay->picks[seat];
    const Choice theirs = *relay->picks[Other()];
    relay->picks = {};
    ++relay->rounds;
    const Choice first = seat == 0 ? mine : theirs;
    const Choice second = seat == 0 ? theirs : mine;
    const Outcome outcome = ResolveRound(first, second).outcome;
    if (outcome == Outcome::Victory) {
      ++relay->points[0];
    } else if (outcome == Outcome::Defeat) {
      ++relay->points[1];
    }
    ServedStep step{{MessageFor(theirs)},
                    {MessageFor(mine)},
                    {},
                    true,
                    std::chrono::steady_clock::now() - relay->firstPickAt};
    if (relay->verbose) {
      step.logLine =
          "game " + std::to_string(relay->number) + " round " + std::to_string(relay->rounds) +
          ": first " + std::string(PickName(first)) + " second " + std::string(PickName(second)) +
          " " + std::string(WinnerText(outcome)) + ", first " + std::to_string(relay->points[0]) +
          " second " + std::to_string(relay->points[1]);
    }
    return step;
  }

  ServedStep End(GameEnd end) override {
    if (IsOver()) {
      return {};
    }
    switch (end) {
      case GameEnd::Stopped:
        return Finish(GameEnd::Stopped, seat, true);
      case GameEnd::Idle:
        // A player whose pick is in waits for the other: the other is the idle one.
        return Finish(GameEnd::Idle, relay->picks[seat] ? Other() : seat, true);
      default:
        return Finish(end, seat, false);  // this connection is gone
    }
  }

  [[nodiscard]] bool IsOver() const override { return relay->end != GameEnd::Playing; }
  [[nodiscard]] GameEnd Ending() const override { return relay->end; }

  [[nodiscard]] std::string EndLine(std::string_view /*address*/) const override {
    const std::string how =
        relay->end == GameEnd::Stopped
            ? std::string("server stopped")
            : std::string(SeatNames[relay->ender]) + " " + std::string(EndWords(relay->end));
    return GameTitle(relay->number, relay->room) + ": " + relay->addresses[0] + " vs " +
           relay->addresses[1] + " rounds " + std::to_string(relay->rounds) + " score " +
           std::to_string(relay->points[0]) + ":" + std::to_string(relay->points[1]) +
           " ended: " + how;
  }
};

}  // namespace

SeatPair NewRelayedGame(const PairOpening& opening, bool verbose) {
  auto relay = std::make_shared<Relay>();
  relay->number = opening.number;
  relay->room = opening.room;
  relay->verbose = verbose;
  for (std::size_t seat = 0; seat < opening.addresses.size(); ++seat) {
    relay->addresses[seat] = AddressText(opening.addresses[seat]);
  }
  return {std::make_unique<Seat>(relay, 0), std::make_unique<Seat>(relay, 1)};
}
