// Log lines produced under an engine lock wait in the thread's queue until
// its last lock is released; a thread that logs without end under a lock
// (a server flooding a request with junk) must not grow the host without
// bound: past the queue's bound lines are counted, and the count told.

#include "transport/eventloop/HeldLocks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// text followed by the line's number in six digits and a line break.
std::string numbered(std::string const& text, size_t i) {
  char number[16];
  std::snprintf(number, sizeof number, "%06zu\n", i);
  return text + number;
}

struct Delivered {
  std::vector<std::string> lines;
  size_t bytes = 0;
};

void logUnderALock(Delivered& to, size_t lines, std::string const& text) {
  HeldLocks::Scope held;
  for (size_t i = 0; i < lines; ++i)
    HeldLocks::logWhenFree(
        [&to](char const* line) {
          to.lines.emplace_back(line);
          to.bytes += to.lines.back().size();
        },
        numbered(text, i));
  EXPECT_TRUE(to.lines.empty()) << "delivered while the lock was held";
}

}  // namespace

TEST(HeldLocksTest, QueuedLogLinesAreBoundedAndTheDroppedOnesCounted) {
  struct Case {
    char const* name;
    size_t lines;
    std::string text;
    size_t kept;  // lines delivered before the count
  };
  std::string const long_(1017, 'x');  // 1024-byte lines
  std::vector<Case> const cases = {
      {"within the bound every line, in order", 500, "line ", 500},
      {"past the count bound", 200000, "line ", HeldLocks::kMaxQueuedLogLines},
      {"past the byte bound", 5000, long_, HeldLocks::kMaxQueuedLogBytes / 1024},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Delivered got;
    logUnderALock(got, c.lines, c.text);
    bool dropped = c.kept < c.lines;
    ASSERT_EQ(got.lines.size(), c.kept + (dropped ? 1 : 0));
    for (size_t i = 0; i < c.kept; ++i) ASSERT_EQ(got.lines[i], numbered(c.text, i));
    if (dropped) {
      EXPECT_EQ(got.lines.back(), std::to_string(c.lines - c.kept) +
                                      " log lines were dropped: too many came while an engine "
                                      "lock was held\n");
    }
    EXPECT_LE(got.bytes, HeldLocks::kMaxQueuedLogBytes + 200);
    // The bound is the queue's, not the thread's for good: the next hold
    // queues again.
    Delivered next;
    logUnderALock(next, 3, "again ");
    EXPECT_EQ(next.lines, (std::vector<std::string>{numbered("again ", 0), numbered("again ", 1),
                                         numbered("again ", 2)}));
  }
  // Without a lock a line goes out at once.
  Delivered now;
  HeldLocks::logWhenFree([&now](char const* line) { now.lines.emplace_back(line); }, "now\n");
  EXPECT_EQ(now.lines, std::vector<std::string>{"now\n"});
}
