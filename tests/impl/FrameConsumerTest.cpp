/*
 * Checks how frame times are moved onto the local clock and how frames travel from a source
 * through a consumer to playback. The time tests call the shift function directly and carry one
 * offset from call to call. The others run the fixture's video consumer, hand it frames by push or
 * feed, and look at what was played or logged. A push completes only a request that is already
 * pending, so startPlaying has to come first, and stopPlaying comes before the source is closed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/FramedSource.h"
#include "impl/ControllerFixture.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

// Delivers a frame only when the test pushes one.
class PushSource : public FramedSource {
public:
  explicit PushSource(UsageEnvironment& env) : FramedSource(env) {}
  ~PushSource() override {}

  // Completes the pending request with `bytes`, cut to the request's size.
  bool push(const std::string& bytes, struct timeval pt = {0, 0}) {
    // Without a pending request there is no valid buffer to fill. Tests push back to back, so they
    // also rely on the consumer having asked again by the time afterGetting returns.
    if (!isCurrentlyAwaitingData()) return false;
    unsigned size = static_cast<unsigned>(bytes.size());
    // With 13 bytes and room for 8, the frame size becomes 8 and the truncated count 5.
    fFrameSize = size > fMaxSize ? fMaxSize : size;
    fNumTruncatedBytes = size - fFrameSize;
    memcpy(fTo, bytes.data(), fFrameSize);
    fPresentationTime = pt;
    fDurationInMicroseconds = 0;
    FramedSource::afterGetting(this);
    return true;
  }

protected:
  // Does nothing, so a request stays pending until push completes it.
  void doGetNextFrame() override {}
};

class FrameConsumerTest : public ControllerFixture {};

struct timeval tv(long sec, long usec) { return {sec, usec}; }

}  // namespace

TEST(FrameTime, RtcpOffsetIsFixedAtTheFirstSynchronisedFrame) {
  struct Step {
    struct timeval pt, now, expected;
    bool computes;
  };
  // In each case the first step yields the local time and fixes the offset; the second applies
  // that offset and ignores its own clock. In the first case 1002.5 - 1000 gives 2.5 s to
  // subtract, so 1002.54 becomes 1000.04 although the clock reads 1000.09.
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool add;
    struct timeval offset;
  } cases[] = {
      {"sender 2.5 s ahead",
       {{tv(1002, 500000), tv(1000, 0), tv(1000, 0), true},
        {tv(1002, 540000), tv(1000, 90000), tv(1000, 40000), false}},
       false,
       tv(2, 500000)},
      {"sender behind: carry into the seconds",
       {{tv(10, 900000), tv(20, 950000), tv(20, 950000), true},
        {tv(11, 100000), tv(21, 0), tv(21, 150000), false}},
       true,
       tv(10, 50000)},
      {"subtract with a borrow",
       {{tv(50, 200000), tv(40, 700000), tv(40, 700000), true},
        {tv(50, 300000), tv(41, 0), tv(40, 800000), false}},
       false,
       tv(9, 500000)},
      {"subtract below zero gives zero",
       {{tv(100, 0), tv(10, 0), tv(10, 0), true}, {tv(5, 0), tv(11, 0), tv(0, 0), false}},
       false,
       tv(90, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Shared by the steps of one case and fresh for the next.
    FrameConsumer::RtpTimeOffset offset;
    for (const Step& s : c.steps) {
      struct timeval result;
      EXPECT_EQ(s.computes, FrameConsumer::shiftPresentationTime(s.pt, s.now, offset, result));
      EXPECT_EQ(s.expected.tv_sec, result.tv_sec);
      EXPECT_EQ(s.expected.tv_usec, result.tv_usec);
    }
    EXPECT_EQ(c.add, offset.add);
    EXPECT_EQ(c.offset.tv_sec, offset.offset.tv_sec);
    EXPECT_EQ(c.offset.tv_usec, offset.offset.tv_usec);
  }
}

// A zero offset counts as not yet computed. The first call leaves it at zero, the second therefore
// computes 1 s, and only the third reuses it.
TEST(FrameTime, OffsetOfExactlyZeroIsComputedAgain) {
  FrameConsumer::RtpTimeOffset offset;
  struct timeval result;
  EXPECT_TRUE(FrameConsumer::shiftPresentationTime(tv(10, 0), tv(10, 0), offset, result));
  EXPECT_TRUE(FrameConsumer::shiftPresentationTime(tv(11, 0), tv(12, 0), offset, result));
  EXPECT_FALSE(FrameConsumer::shiftPresentationTime(tv(12, 0), tv(13, 0), offset, result));
}

TEST_F(FrameConsumerTest, PulledFramesFromANonRtpSourceGetTheirArrivalTime) {
  PushSource* source = new PushSource(*env);
  ASSERT_TRUE(video->startPlaying(*source, nullptr, nullptr));
  EXPECT_EQ(nullptr, video->rtpSource());
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  ASSERT_TRUE(source->push("Kframe", tv(5, 0)));
  ASSERT_TRUE(source->push("Pframe", tv(6, 0)));
  gettimeofday(&after, nullptr);
  auto played = video->played();
  ASSERT_EQ(2u, played.size());
  for (const auto& p : played) {
    // The source's own times of 5 and 6 s would fail these bounds.
    EXPECT_GE(p.seconds, before.tv_sec);
    EXPECT_LE(p.seconds, after.tv_sec);
  }
  EXPECT_EQ(0, played[0].sequenceNumber);
  EXPECT_EQ(1, played[1].sequenceNumber);
  video->stopPlaying();
  Medium::close(source);
}

TEST_F(FrameConsumerTest, TruncatedFramesArePassedOnAndNotedOncePerStream) {
  destroy();
  build(1 << 20);
  // The controller must drop the old consumer before it is closed; its replacement has an 8-byte
  // receive buffer.
  controller->removeConsumer(video);
  Medium::close(video);
  video = FakeConsumer::createNew(*env, controller, 1, 8);
  controller->setConsumer(video, 1);
  PushSource* source = new PushSource(*env);
  ASSERT_TRUE(video->startPlaying(*source, nullptr, nullptr));
  handler.clear();
  ASSERT_TRUE(source->push("K123456789abc"));  // 13 bytes into 8
  ASSERT_TRUE(source->push("K123456789"));
  // Fits the buffer, while the 10-byte frame before it was cut by 2 bytes without adding a second
  // log line.
  ASSERT_TRUE(source->push("K1234"));
  auto played = video->played();
  ASSERT_EQ(3u, played.size());
  std::string line;
  // Joined first, since one message may reach the handler in several pieces.
  for (const std::string& piece : handler.logs()) line += piece;
  EXPECT_EQ("Frame truncated by 5 bytes (receive buffer of 8 bytes)\n", line);
  video->stopPlaying();
  Medium::close(source);
}

TEST_F(FrameConsumerTest, FramesAreCopiedWithZeroedPadding) {
  CPMediaFrame seen;
  video->playHook = [&](CPMediaFrame& f) { seen = f; };
  feed(video, true, 100, 0, 10);
  ASSERT_FALSE(seen.null());
  EXPECT_EQ(10u, seen->size);
  EXPECT_EQ('K', seen->data[0]);
  // The padding starts right after the 10 payload bytes and is not counted in the frame's size.
  for (size_t i = 0; i < MediaFrame::kPadding; ++i) ASSERT_EQ(0, seen->data[10 + i]);
  EXPECT_EQ(1, seen->mediaType);
  EXPECT_FALSE(seen->notKey);
  EXPECT_EQ(controller->memoryCounter(), seen->memoryCounter);
  // The hook refers to the local variable, so it must not outlive this test body.
  video->playHook = nullptr;
}
