/*
 * Checks the life of a frame and the memory accounting tied to it. A frame enters its size in a
 * FrameMemoryCounter only through countIn and gives it back when the last CPMediaFrame handle lets
 * go, so the tests read the counter to see whether a frame is still alive.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "impl/frame/CPMediaFrame.h"
#include "impl/frame/FrameMemoryCounter.h"
#include "impl/frame/FrameTestUtil.h"

using namespace kestrova::media;
using kestrova::media::test::makeFrame;

TEST(MediaFrame, DataIsFollowedByZeroedPadding) {
  FrameMemoryCounter counter;
  MediaFrame frame(&counter);
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(frame.assign(bytes, sizeof bytes));
  EXPECT_EQ(5u, frame.size);
  EXPECT_EQ(0, memcmp(bytes, frame.data, 5));
  for (size_t i = 0; i < MediaFrame::kPadding; ++i) ASSERT_EQ(0, frame.data[5 + i]) << i;
  EXPECT_FALSE(frame.notKey);
  EXPECT_FALSE(frame.marked);
  EXPECT_EQ(0, frame.sequenceNumber);
}

// The counter starts at 600, so a frame that wrongly gave back its 1000 bytes would show as a
// changed total.
TEST(MediaFrame, UncountedFrameLeavesCounterAlone) {
  FrameMemoryCounter counter;
  counter.add(600);
  { CPMediaFrame f = makeFrame(&counter, 1000, 1); }
  EXPECT_EQ(600, counter.bytes());
}

// The second countIn returns false and adds nothing; otherwise the total would be 2000 here and
// 1000 would stay behind after the release.
TEST(MediaFrame, CountedFrameGivesBackItsSizeOnce) {
  FrameMemoryCounter counter;
  {
    CPMediaFrame f = makeFrame(&counter, 1000, 1);
    EXPECT_TRUE(f->countIn(&counter));
    EXPECT_FALSE(f->countIn(&counter));
    EXPECT_EQ(1000, counter.bytes());
  }
  EXPECT_EQ(0, counter.bytes());
}

TEST(FrameMemoryCounter, NeverGoesBelowZero) {
  FrameMemoryCounter counter;
  counter.add(600);
  counter.subtract(1000);
  EXPECT_EQ(0, counter.bytes());
}

TEST(CPMediaFrame, FrameLivesUntilLastHandleIsReleased) {
  FrameMemoryCounter counter;
  CPMediaFrame a = makeFrame(&counter, 100, 1);
  a->countIn(&counter);
  CPMediaFrame b = a;
  EXPECT_EQ(2, a.count());
  a.reset();
  EXPECT_TRUE(a.null());
  EXPECT_EQ(100, counter.bytes());
  EXPECT_EQ(1, b.count());
  b = CPMediaFrame();
  EXPECT_EQ(0, counter.bytes());
}

TEST(CPMediaFrame, EmptyHandleHoldsNothing) {
  CPMediaFrame empty;
  EXPECT_TRUE(empty.null());
  EXPECT_FALSE(empty);
  EXPECT_EQ(0, empty.count());
  CPMediaFrame alsoEmpty(nullptr);
  EXPECT_TRUE(alsoEmpty.null());
}

TEST(CPMediaFrame, CopiesOnManyThreadsReleaseTheFrameOnce) {
  FrameMemoryCounter counter;
  CPMediaFrame frame = makeFrame(&counter, 64, 1);
  frame->countIn(&counter);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The handle is copied on the main thread, so each worker owns a reference before the original
    // is reset.
    threads.emplace_back([copy = frame]() mutable {
      for (int i = 0; i < 1000; ++i) {
        CPMediaFrame inner = copy;
        inner->data[i % 64] ^= 0;  // touch it while shared
      }
    });
  }
  // Workers may still be running, so the last release can fall on any thread. Joining comes before
  // the counter is read.
  frame.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, counter.bytes());
}
