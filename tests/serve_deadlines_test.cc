/*
 * Exercises the deadline queue with made-up times, so nothing sleeps. An item first joins the
 * queue, is then scheduled into a lane with a deadline, and is popped once that deadline is
 * reached; popping, like unscheduling, leaves it in the queue until it is told to leave. Each test
 * builds its own Fixture and reads the order of pops as a string of names.
 */
#include "serve/deadlines.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Item {
  std::string name;
  // Names the queue's Place while Item is still incomplete, so DeadlineQueue must not need the
  // size of its item type at that point.
  DeadlineQueue<Item>::Place place;
};

using Queue = DeadlineQueue<Item>;
// Lane indexes, valid because the Fixture's queue is made with two lanes.
constexpr std::size_t Short = 0;
constexpr std::size_t Long = 1;

struct Fixture {
  Queue queue{2};
  Clock::time_point start = Clock::now();
  // Held by pointer because the queue keeps each item's address: growth of the vector must not
  // move the items.
  std::vector<std::unique_ptr<Item>> items;

  // Joins the queue without a deadline, so the item is not due until a test schedules it.
  Item& Add(const std::string& name) {
    items.push_back(std::make_unique<Item>(Item{name, {}}));
    items.back()->place = Join(queue, items.back().get());
    return *items.back();
  }
  Clock::time_point At(int seconds) const { return start + std::chrono::seconds(seconds); }

  // The names of the items due by `seconds`, in the order they come.
  std::string DueBy(int seconds) {
    std::string names;
    // PopDue gives null once nothing more is due, which ends the loop.
    while (const Item* due = PopDue(queue, At(seconds))) {
      names += due->name;
    }
    return names;
  }
};

TEST(DeadlineQueueTest, ItemsComeDueInDeadlineOrderAcrossLanes) {
  Fixture f;
  Schedule(f.queue, f.Add("a").place, Long, f.At(10));
  Schedule(f.queue, f.Add("b").place, Short, f.At(2));
  Schedule(f.queue, f.Add("c").place, Long, f.At(11));
  Schedule(f.queue, f.Add("d").place, Short, f.At(3));
  EXPECT_EQ(f.At(2), Earliest(f.queue));
  EXPECT_EQ("", f.DueBy(1));
  EXPECT_EQ("bd", f.DueBy(5));
  EXPECT_EQ(f.At(10), Earliest(f.queue));
  EXPECT_EQ("ac", f.DueBy(20));
  EXPECT_FALSE(Earliest(f.queue).has_value());
}

TEST(DeadlineQueueTest, ScheduledAgainAnItemMovesToItsNewPlaceOnly) {
  Fixture f;
  Item& a = f.Add("a");
  Schedule(f.queue, a.place, Short, f.At(1));
  Schedule(f.queue, f.Add("b").place, Short, f.At(2));
  Schedule(f.queue, a.place, Short, f.At(3));  // its deadline set again: now after b
  Schedule(f.queue, f.Add("c").place, Long, f.At(1));
  // items[2] is c, the third one added. With c now at 0, b at 2 and a at 3, the order is "cba",
  // and no item comes up twice.
  Schedule(f.queue, f.items[2]->place, Short, f.At(0));  // c from the long lane to the short one
  EXPECT_EQ("cba", f.DueBy(10));
  EXPECT_EQ(3U, AllItems(f.queue).size()) << "due items wait for nothing but stay in the queue";
}

TEST(DeadlineQueueTest, AnUnscheduledItemIsNeverDueAndALeftOneIsGone) {
  Fixture f;
  Item& a = f.Add("a");
  Item& b = f.Add("b");
  Schedule(f.queue, a.place, Short, f.At(1));
  Schedule(f.queue, b.place, Short, f.At(2));
  // Takes away a's deadline but not its membership, whereas Leave below removes b altogether;
  // hence a alone remains in AllItems.
  Unschedule(f.queue, a.place);
  EXPECT_EQ(f.items[1].get(), FirstIn(f.queue, Short));
  Leave(f.queue, b.place);
  EXPECT_EQ("", f.DueBy(10));
  ASSERT_EQ(1U, AllItems(f.queue).size());
  EXPECT_EQ("a", AllItems(f.queue).front()->name);
  EXPECT_EQ(nullptr, FirstIn(f.queue, Short));
}

TEST(DeadlineQueueTest, AnEarlierDeadlineInALaneStillComesFirst) {
  Fixture f;
  Schedule(f.queue, f.Add("a").place, Short, f.At(5));
  Schedule(f.queue, f.Add("b").place, Short, f.At(4));  // a clock that stepped back
  EXPECT_EQ(f.At(4), Earliest(f.queue));
  // A lane sorts by deadline, not by order of arrival. That a is due at exactly 5 also shows that
  // a deadline equal to the current time counts as reached.
  EXPECT_EQ("ba", f.DueBy(5));
}

}  // namespace
