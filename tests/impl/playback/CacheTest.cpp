/*
 * Checks which frames the cache keeps, where its cursor goes and when a replay must stop. Frames
 * are built against a shared byte counter and added to a fresh cache, then seeks and steps show
 * the cursor through the times and statuses they return. A forward step returns the frame under
 * the cursor and moves past it, which many of the expected values rely on. Byte counts are checked
 * beside frame counts because a frame stays counted until its last holder lets go.
 */
#include <gtest/gtest.h>

#include <vector>

#include "impl/playback/Cache.h"
#include "impl/frame/FrameMemoryCounter.h"
#include "impl/frame/FrameTestUtil.h"

using namespace kestrova::media;
using kestrova::media::test::makeFrame;

namespace {

class CacheTest : public ::testing::Test {
protected:
  void build(int64_t limit) { cache.reset(new Cache(nullptr, limit, &counter)); }
  // Adds frames at the given seconds, `perSecond` frames 100 ms apart each.
  void addSeconds(const std::vector<long>& seconds, int perSecond = 1, size_t size = 100) {
    // Keep `perSecond` at 10 or less: an eleventh frame would get tv_usec 1000000, which is no
    // valid timeval.
    for (long s : seconds)
      for (int i = 0; i < perSecond; ++i) cache->add(makeFrame(&counter, size, s, i * 100000), true);
  }
  // -1 stands for a null frame. A step can also return a frame with a status other than kFrame, so
  // callers check both.
  long stepSeconds(int direction, int& status) {
    CPMediaFrame f = cache->step(direction, status);
    return f.null() ? -1 : f->time.tv_sec;
  }
  // Declared before the cache so that it is destroyed after it: the cache's frames still lower the
  // count when they are freed.
  FrameMemoryCounter counter;
  std::unique_ptr<Cache> cache;
};

}  // namespace

TEST_F(CacheTest, LimitZeroKeepsNothing) {
  build(0);
  addSeconds({10, 11});
  timeval first, last;
  EXPECT_FALSE(cache->range(first, last));
  EXPECT_EQ(0, first.tv_sec);
  EXPECT_EQ(0, last.tv_usec);
  int status = -1;
  EXPECT_TRUE(cache->step(1, status).null());
  EXPECT_EQ(Cache::kNoFrame, status);
  EXPECT_EQ(0, counter.bytes());
}

TEST_F(CacheTest, EvictsOneOldestFramePerAddOverTheLimit) {
  build(1000000);
  for (int i = 0; i < 11; ++i) cache->add(makeFrame(&counter, 100000, 100 + i), true);
  // Ten frames reach the limit of 1000000 exactly, so the eleventh still goes in. From the twelfth
  // on each add drops one frame, and the total stays one frame above the limit.
  EXPECT_EQ(1100000, counter.bytes());
  EXPECT_EQ(11u, cache->frameCount());
  for (int i = 11; i < 30; ++i) {
    cache->add(makeFrame(&counter, 100000, 100 + i), true);
    ASSERT_EQ(11u, cache->frameCount());
    ASSERT_EQ(1100000, counter.bytes());
  }
  timeval first, last;
  ASSERT_TRUE(cache->range(first, last));
  EXPECT_EQ(119, first.tv_sec);
  EXPECT_EQ(129, last.tv_sec);
}

TEST_F(CacheTest, FrameHeldElsewhereKeepsItsBytesCountedAfterEviction) {
  build(150);
  CPMediaFrame held = makeFrame(&counter, 100, 1);
  cache->add(held, true);
  addSeconds({2, 3});  // the second add evicts `held`
  EXPECT_EQ(2u, cache->frameCount());
  // Two frames are cached, but `held` still owns its 100 bytes, so 300 are counted until the reset
  // below.
  EXPECT_EQ(300, counter.bytes());
  held.reset();
  EXPECT_EQ(200, counter.bytes());
  cache.reset();
  EXPECT_EQ(0, counter.bytes());
}

TEST_F(CacheTest, SeekToHeldSecondPutsCursorOnItsFirstFrame) {
  build(1 << 20);
  addSeconds({10, 11, 12, 13}, 5);  // 20 frames; second 11 is frames 5 to 9
  EXPECT_TRUE(cache->seek(11, false));
  int status;
  CPMediaFrame f = cache->step(1, status);
  EXPECT_EQ(Cache::kFrame, status);
  EXPECT_EQ(11, f->time.tv_sec);
  EXPECT_EQ(0, f->time.tv_usec);
  f = cache->step(1, status);
  EXPECT_EQ(100000, f->time.tv_usec);
}

TEST_F(CacheTest, SeekBeforeOldest) {
  struct Case {
    bool archive;
    size_t framesLeft;
    long nextForward;  // -1: nothing
  } cases[] = {{false, 3, 11}, {true, 0, -1}};
  for (const Case& c : cases) {
    build(1 << 20);
    addSeconds({10, 11, 12});
    // A live seek keeps the three frames, and the next forward step gives 11, not 10. An archive
    // seek empties the cache.
    EXPECT_FALSE(cache->seek(5, c.archive));
    EXPECT_EQ(c.framesLeft, cache->frameCount()) << c.archive;
    int status;
    EXPECT_EQ(c.nextForward, stepSeconds(1, status)) << c.archive;
  }
  // The comma operator frees the cache before the counter is read.
  EXPECT_EQ(0, (cache.reset(), counter.bytes()));
}

TEST_F(CacheTest, SeekIntoGapDropsEverythingAfterIt) {
  build(1 << 20);
  addSeconds({10, 11, 14, 15});
  // Second 12 lies between 11 and 14, so 14 and 15 go and the cursor ends up behind 11: nothing
  // forward, 11 backward.
  EXPECT_FALSE(cache->seek(12, false));
  EXPECT_EQ(2u, cache->frameCount());
  EXPECT_EQ(200, counter.bytes());
  int status;
  EXPECT_EQ(-1, stepSeconds(1, status));
  EXPECT_EQ(11, stepSeconds(-1, status));
}

TEST_F(CacheTest, ArchiveSeekPastNewestMarksNewestSecondAndReplayStopsThere) {
  build(1 << 20);
  addSeconds({10, 11, 12}, 2);
  EXPECT_TRUE(cache->seek(10, true));
  // The failed archive seek marks second 12, the newest one held. The mark outlives the seek back
  // to 10.
  EXPECT_FALSE(cache->seek(20, true));
  EXPECT_TRUE(cache->seek(10, true));
  int status;
  std::vector<long> played;
  for (;;) {
    long s = stepSeconds(1, status);
    if (status != Cache::kFrame) {
      EXPECT_EQ(Cache::kMarkedEnd, status);
      EXPECT_EQ(12, s);
      break;
    }
    played.push_back(s);
  }
  EXPECT_EQ((std::vector<long>{10, 10, 11, 11}), played);
  // Reaching the mark removed both frames of second 12, leaving four of six, so the next step
  // finds no frame at all.
  EXPECT_EQ(4u, cache->frameCount());
  EXPECT_EQ(-1, stepSeconds(1, status));
  EXPECT_EQ(Cache::kNoFrame, status);
}

TEST_F(CacheTest, LiveSeekPastNewestMarksNothing) {
  build(1 << 20);
  addSeconds({10, 11}, 2);
  EXPECT_FALSE(cache->seek(20, false));
  EXPECT_TRUE(cache->seek(10, false));
  int status;
  for (int i = 0; i < 4; ++i) {
    stepSeconds(1, status);
    ASSERT_EQ(Cache::kFrame, status);
  }
  EXPECT_EQ(-1, stepSeconds(1, status));
  EXPECT_EQ(Cache::kNoFrame, status);
}

TEST_F(CacheTest, MarkCoversTheCursorsWholeSecond) {
  build(1 << 20);
  addSeconds({10, 11, 12}, 3);
  ASSERT_TRUE(cache->seek(11, false));
  int status;
  stepSeconds(1, status);  // cursor on the second frame of 11
  // The cursor is on the second frame of 11, yet the replay must stop before the first: a mark
  // applies to whole seconds.
  cache->mark();
  ASSERT_TRUE(cache->seek(10, false));
  std::vector<long> played;
  while (true) {
    long s = stepSeconds(1, status);
    if (status != Cache::kFrame) {
      EXPECT_EQ(11, s);
      break;
    }
    played.push_back(s);
  }
  EXPECT_EQ((std::vector<long>{10, 10, 10}), played);
}

TEST_F(CacheTest, BackwardStepFromEndReturnsNewestAndStopsAtOldest) {
  build(1 << 20);
  addSeconds({10, 11, 12});
  ASSERT_FALSE(cache->seek(30, false));
  int status;
  EXPECT_EQ(12, stepSeconds(-1, status));
  EXPECT_EQ(11, stepSeconds(-1, status));
  EXPECT_EQ(10, stepSeconds(-1, status));
  EXPECT_EQ(-1, stepSeconds(-1, status));
  EXPECT_EQ(Cache::kNoFrame, status);
}

TEST_F(CacheTest, WithoutFollowTheCursorStaysWhereSteppingLeftIt) {
  build(1 << 20);
  addSeconds({10, 11});
  ASSERT_TRUE(cache->seek(10, false));
  // Passing false leaves the cursor on 10. The later add with true moves it to the new frame, so
  // 11 and 12 are skipped.
  cache->add(makeFrame(&counter, 100, 12), false);
  int status;
  EXPECT_EQ(10, stepSeconds(1, status));
  cache->add(makeFrame(&counter, 100, 13), true);
  EXPECT_EQ(13, stepSeconds(1, status));
}

TEST_F(CacheTest, FirstAndLast) {
  build(1 << 20);
  int status;
  EXPECT_TRUE(cache->first(status).null());
  EXPECT_EQ(Cache::kNoFrame, status);
  addSeconds({10, 11, 12});
  EXPECT_EQ(10, cache->first(status)->time.tv_sec);
  EXPECT_EQ(12, cache->last(status)->time.tv_sec);
  EXPECT_EQ(Cache::kFrame, status);
}
