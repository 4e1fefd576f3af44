#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <vector>

// Deadlines of many items, each item waiting for at most one at a time, in lanes: every item in
// one lane waits the same length of time from when it was put there, so a lane is kept in due
// order simply by putting each item at its end. Setting an item's deadline again moves it to the
// end of its new lane without allocating, and the earliest deadline of all is the earliest of the
// lanes' first ones.
//
// The queue holds its items by plain pointer and owns none of them: whoever owns an item takes it
// out (Leave) before it goes.

using Clock = std::chrono::steady_clock;

template <typename Item>
struct DeadlineQueue {
  struct Entry {
    Item* item = nullptr;
    Clock::time_point due;
    std::size_t lane = 0;
  };
  using Lane = std::list<Entry>;
  using Place = typename Lane::iterator;

  explicit DeadlineQueue(std::size_t laneCount) : lanes(laneCount + 1) {}
  // The last lane holds the items that wait for nothing.
  std::vector<Lane> lanes;
};

template <typename Item>
std::size_t IdleLane(const DeadlineQueue<Item>& queue) {
  return queue.lanes.size() - 1;
}

// Takes `item` into the queue, waiting for nothing yet; its place is kept by the caller.
template <typename Item>
typename DeadlineQueue<Item>::Place Join(DeadlineQueue<Item>& queue, Item* item) {
  auto& idle = queue.lanes[IdleLane(queue)];
  idle.push_back({item, {}, IdleLane(queue)});
  return std::prev(idle.end());
}

// Sets the item at `place` to wait in `lane` until `due`, at the lane's end. A due earlier than
// the lane's last (a clock that stepped back) still lands in order.
template <typename Item>
void Schedule(DeadlineQueue<Item>& queue, typename DeadlineQueue<Item>::Place place,
              std::size_t lane, Clock::time_point due) {
  auto& to = queue.lanes[lane];
  auto before = to.end();
  while (before != to.begin() && std::prev(before)->due > due) {
    --before;
  }
  to.splice(before, queue.lanes[place->lane], place);
  place->due = due;
  place->lane = lane;
}

// The item at `place` waits for nothing until scheduled again.
template <typename Item>
void Unschedule(DeadlineQueue<Item>& queue, typename DeadlineQueue<Item>::Place place) {
  auto& idle = queue.lanes[IdleLane(queue)];
  idle.splice(idle.end(), queue.lanes[place->lane], place);
  place->lane = IdleLane(queue);
}

// Takes the item out of the queue.
template <typename Item>
void Leave(DeadlineQueue<Item>& queue, typename DeadlineQueue<Item>::Place place) {
  queue.lanes[place->lane].erase(place);
}

// The earliest deadline of any item; empty when none waits.
template <typename Item>
std::optional<Clock::time_point> Earliest(const DeadlineQueue<Item>& queue) {
  std::optional<Clock::time_point> earliest;
  for (std::size_t lane = 0; lane < IdleLane(queue); ++lane) {
    if (!queue.lanes[lane].empty() && (!earliest || queue.lanes[lane].front().due < *earliest)) {
      earliest = queue.lanes[lane].front().due;
    }
  }
  return earliest;
}

// An item whose deadline is `now` or earlier, moved off its lane to wait for nothing; null when
// none is due. Items of one lane come in due order.
template <typename Item>
Item* PopDue(DeadlineQueue<Item>& queue, Clock::time_point now) {
  for (std::size_t lane = 0; lane < IdleLane(queue); ++lane) {
    auto& from = queue.lanes[lane];
    if (!from.empty() && from.front().due <= now) {
      const auto place = from.begin();
      Unschedule(queue, place);
      return place->item;
    }
  }
  return nullptr;
}

// The items waiting in `lane`, first due first; null when it is empty.
template <typename Item>
Item* FirstIn(const DeadlineQueue<Item>& queue, std::size_t lane) {
  const auto& in = queue.lanes[lane];
  return in.empty() ? nullptr : in.front().item;
}

// Every item in the queue, whatever it waits for.
template <typename Item>
std::vector<Item*> AllItems(const DeadlineQueue<Item>& queue) {
  std::vector<Item*> items;
  for (const auto& lane : queue.lanes) {
    for (const auto& entry : lane) {
      items.push_back(entry.item);
    }
  }
  return items;
}
