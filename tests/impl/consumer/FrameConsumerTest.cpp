#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <arpa/inet.h>

#include <memory>

#include "transport/framework/FramedSource.h"
#include "transport/framework/Groupsock.h"
#include "impl/playback/ControllerFixture.h"
#include "transport/rtp/RTPSource.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

class PlainSourceBase : public FramedSource {
public:
  explicit PlainSourceBase(UsageEnvironment& env) : FramedSource(env) {}
};

// An RTP source that lets the test say whether RTCP has synchronised the
// next frame.
class RtpSourceBase : public RTPSource {
public:
  RtpSourceBase(UsageEnvironment& env, Groupsock* gs) : RTPSource(env, gs, 96, 90000) {}
  void setPacketReorderingThresholdTime(unsigned) override {}
  void setSynchronised(bool on) { fCurPacketHasBeenSynchronizedUsingRTCP = on; }
};

// Delivers a frame only when the test pushes one.
template <typename Base>
class Pushed : public Base {
public:
  using Base::Base;

  // Completes the pending request with `bytes`, cut to the request's size.
  bool push(const std::string& bytes, struct timeval pt = {0, 0}) {
    if (!this->isCurrentlyAwaitingData()) return false;
    unsigned size = static_cast<unsigned>(bytes.size());
    this->fFrameSize = size > this->fMaxSize ? this->fMaxSize : size;
    this->fNumTruncatedBytes = size - this->fFrameSize;
    memcpy(this->fTo, bytes.data(), this->fFrameSize);
    this->fPresentationTime = pt;
    this->fDurationInMicroseconds = 0;
    FramedSource::afterGetting(this);
    return true;
  }

protected:
  void doGetNextFrame() override {}
};

typedef Pushed<PlainSourceBase> PushSource;
typedef Pushed<RtpSourceBase> PushRtpSource;

class FrameConsumerTest : public ControllerFixture {};

int64_t micros(const struct timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; }

struct timeval tv(long sec, long usec) { return {sec, usec}; }

}  // namespace

TEST(FrameTime, RtcpOffsetIsFixedAtTheFirstSynchronisedFrame) {
  struct Step {
    struct timeval pt, now, expected;
    bool computes;
  };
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
  controller->removeConsumer(video);
  Medium::close(video);
  video = FakeConsumer::createNew(*env, controller, 1, 8);
  controller->setConsumer(video, 1);
  PushSource* source = new PushSource(*env);
  ASSERT_TRUE(video->startPlaying(*source, nullptr, nullptr));
  handler.clear();
  ASSERT_TRUE(source->push("K123456789abc"));  // 13 bytes into 8
  ASSERT_TRUE(source->push("K123456789"));
  ASSERT_TRUE(source->push("K1234"));
  auto played = video->played();
  ASSERT_EQ(3u, played.size());
  std::string line;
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
  for (size_t i = 0; i < MediaFrame::kPadding; ++i) ASSERT_EQ(0, seen->data[10 + i]);
  EXPECT_EQ(1, seen->mediaType);
  EXPECT_FALSE(seen->notKey);
  EXPECT_EQ(controller->memoryCounter(), seen->memoryCounter);
  video->playHook = nullptr;
}

TEST_F(FrameConsumerTest, SynchronisedRtpFramesKeepTheirSenderSpacingFromTheFirstArrival) {
  struct in_addr loopback;
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  auto gs = std::make_unique<Groupsock>(*env, loopback, Port(0), 255);
  PushRtpSource* source = new PushRtpSource(*env, gs.get());
  ASSERT_TRUE(video->startPlaying(*source, nullptr, nullptr));
  EXPECT_EQ(source, video->rtpSource());
  std::vector<CPMediaFrame> frames;
  video->playHook = [&](CPMediaFrame& f) { frames.push_back(f); };

  struct timeval now;
  gettimeofday(&now, nullptr);
  // Before RTCP: the presentation time as it is.
  source->setSynchronised(false);
  ASSERT_TRUE(source->push("Kunsynced", {77, 5}));
  // The sender's clock runs 2.5 seconds ahead of ours.
  struct timeval ahead = {now.tv_sec + 2, now.tv_usec + 500000};
  if (ahead.tv_usec > 999999) {
    ahead.tv_usec -= 1000000;
    ++ahead.tv_sec;
  }
  testing::internal::CaptureStderr();
  source->setSynchronised(true);
  ASSERT_TRUE(source->push("Kfirst", ahead));
  struct timeval later = {ahead.tv_sec, ahead.tv_usec + 40000};
  if (later.tv_usec > 999999) {
    later.tv_usec -= 1000000;
    ++later.tv_sec;
  }
  ASSERT_TRUE(source->push("Psecond", later));
  std::string err = testing::internal::GetCapturedStderr();

  ASSERT_EQ(3u, frames.size());
  EXPECT_EQ(77, frames[0]->time.tv_sec);
  EXPECT_EQ(5, frames[0]->time.tv_usec);
  int64_t arrival = micros(frames[1]->time) - micros(now);
  EXPECT_GE(arrival, 0);
  EXPECT_LT(arrival, 2000000);  // the wall clock, not the sender's time
  EXPECT_EQ(40000, micros(frames[2]->time) - micros(frames[1]->time));
  EXPECT_EQ(0u, err.find("RTP time diff: -2."));
  EXPECT_EQ(err.find("RTP time diff"), err.rfind("RTP time diff"));
  video->playHook = nullptr;
  video->stopPlaying();
  Medium::close(source);
}
