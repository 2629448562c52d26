/*
 * Checks the interval arithmetic and the order in which a delay queue fires its entries. A test
 * entry appends its id to the shared gFired when it times out, so each queue test clears that list
 * first and then compares it after calling handleAlarm().
 */
#include "transport/eventloop/DelayQueue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> gFired;

class Entry : public DelayQueueEntry {
 public:
  // Splits microseconds into seconds and a rest: 10000000 becomes 10 s and 0 us.
  Entry(int id, int64_t us) : DelayQueueEntry(DelayInterval(us / 1000000, us % 1000000)), fId(id) {}

 private:
  void handleTimeout() override {
    gFired.push_back(fId);
    DelayQueueEntry::handleTimeout();
  }
  int fId;
};

TEST(TimevalTest, ArithmeticCarriesAndNeverGoesNegative) {
  DelayInterval a(1, 700000);
  // 1.7 s plus 0.6 s: the 1300000 us carry one second over, giving 2 s and 300000 us.
  a += DelayInterval(0, 600000);
  EXPECT_EQ(a.seconds(), 2);
  EXPECT_EQ(a.useconds(), 300000);
  DelayInterval d = DelayInterval(1, 0) - DelayInterval(0, 250000);
  EXPECT_EQ(d.seconds(), 0);
  EXPECT_EQ(d.useconds(), 750000);
  EXPECT_EQ(DelayInterval(0, 5) - DelayInterval(1, 0), DelayInterval::zero());
  EXPECT_TRUE(DelayInterval(1, 0) > DelayInterval(0, 999999));
  EXPECT_EQ(3 * DelayInterval(0, 500000), DelayInterval(1, 500000));
}

TEST(DelayQueueTest, EntriesFireInDueOrderOnePerCall) {
  gFired.clear();
  DelayQueue queue;
  EXPECT_EQ(queue.timeToNextAlarm(), DelayInterval::eternity());
  queue.addEntry(new Entry(2, 0));
  queue.addEntry(new Entry(1, 0));
  auto* removed = new Entry(9, 0);
  queue.addEntry(removed);
  auto* unqueued = new Entry(3, 0);
  EXPECT_EQ(queue.removeEntry(unqueued->token()), nullptr);
  delete unqueued;
  // Taken out by pointer before it is due, so 9 is never recorded, and the test deletes the entry
  // itself.
  queue.removeEntry(removed);
  delete removed;
  EXPECT_EQ(queue.timeToNextAlarm(), DelayInterval::zero());
  queue.handleAlarm();
  EXPECT_EQ(gFired, (std::vector<int>{2}));  // equal times keep their order
  // Two entries were left for three calls, so the last call finds nothing to fire.
  queue.handleAlarm();
  queue.handleAlarm();
  EXPECT_EQ(gFired, (std::vector<int>{2, 1}));
  EXPECT_TRUE(queue.isEmpty());
}

TEST(DelayQueueTest, UpdatedEntryMovesAndTheQueueDeletesWhatIsLeft) {
  gFired.clear();
  DelayQueue queue;
  auto* a = new Entry(1, 10000000);
  auto* b = new Entry(2, 20000000);
  queue.addEntry(a);
  queue.addEntry(b);
  DelayInterval next = queue.timeToNextAlarm();
  // A little time has passed since the entry was added, so the wait is a range and not exactly 10
  // s.
  EXPECT_GT(next, DelayInterval(9, 0));
  EXPECT_LE(next, DelayInterval(10, 0));
  // Moves b from 20 s to due now, ahead of a.
  queue.updateEntry(b->token(), DelayInterval::zero());
  queue.handleAlarm();
  EXPECT_EQ(gFired, (std::vector<int>{2}));
  next = queue.timeToNextAlarm();
  EXPECT_GT(next, DelayInterval(9, 0));  // a keeps its own due time
}

}  // namespace
