#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <arpa/inet.h>

#include <memory>

#include "transport/framework/FramedSource.h"
#include "transport/framework/Groupsock.h"
#include "impl/playback/ControllerFixture.h"
#include "transport/rtp/RTPSource.h"
#include "impl/consumer/PushedSource.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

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

TEST(FrameTime, ContinuedTimeFollowsTheRtpClockAcrossTheWrap) {
  struct Case {
    const char* what;
    struct timeval time;
    uint32_t from, to;
    unsigned frequency;
    struct timeval expected;
  } cases[] = {
      {"one video frame on", tv(77, 5), 1000, 4600, 90000, tv(77, 40005)},
      {"a second and a half on", tv(10, 900000), 0, 135000, 90000, tv(12, 400000)},
      {"across the 32-bit wrap", tv(50, 0), 0xFFFFF000u, 0x00000F00u, 8000, tv(50, 992000)},
      {"backwards, with a borrow", tv(20, 100000), 9000, 0, 90000, tv(20, 0)},
      {"backwards before zero", tv(0, 500000), 90000, 0, 90000, tv(0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct timeval t = FrameConsumer::continuedTime(c.time, c.from, c.to, c.frequency);
    EXPECT_EQ(c.expected.tv_sec, t.tv_sec);
    EXPECT_EQ(c.expected.tv_usec, t.tv_usec);
  }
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

// A source whose frame does not fit asks for more room: the receive buffer
// grows for it, up to the most an access unit holds; past that the frame is
// cut, and the log tells by how much.
TEST_F(FrameConsumerTest, TheReceiveBufferGrowsForAFrameUpToTheCap) {
  destroy();
  build(64 << 20);
  controller->removeConsumer(video);
  Medium::close(video);
  video = FakeConsumer::createNew(*env, controller, 1, 1000);
  controller->setConsumer(video, 1);
  std::vector<size_t> sizes;
  video->playHook = [&](CPMediaFrame& f) { sizes.push_back(static_cast<size_t>(f->size)); };
  PushSource* source = new PushSource(*env);
  ASSERT_TRUE(video->startPlaying(*source, nullptr, nullptr));
  handler.clear();
  const size_t cap = FrameConsumer::kMaxBufferSize;
  ASSERT_TRUE(source->push("K" + std::string(2499, 'k'), {0, 0}, true));
  ASSERT_TRUE(source->push("K" + std::string(cap + 9, 'k'), {0, 0}, true));
  ASSERT_TRUE(source->push("K1234", {0, 0}, true));
  EXPECT_EQ(sizes, (std::vector<size_t>{2500, cap, 5}));
  std::string line;
  for (const std::string& piece : handler.logs()) line += piece;
  EXPECT_EQ("Frame truncated by 10 bytes (receive buffer of " + std::to_string(cap) + " bytes)\n", line);
  video->playHook = nullptr;
  video->stopPlaying();
  Medium::close(source);
}

// What the RTP source says of the frame it delivers reaches the frame.
TEST_F(FrameConsumerTest, DamagedRtpFramesAreMarked) {
  struct in_addr loopback;
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  auto gs = std::make_unique<Groupsock>(*env, loopback, Port(0), 255);
  PushRtpSource* source = new PushRtpSource(*env, gs.get());
  ASSERT_TRUE(video->startPlaying(*source, nullptr, nullptr));
  std::vector<bool> damaged;
  video->playHook = [&](CPMediaFrame& f) { damaged.push_back(f->damaged); };
  source->setDamaged(true);
  ASSERT_TRUE(source->push("Kdamaged"));
  source->setDamaged(false);
  ASSERT_TRUE(source->push("Pwhole"));
  EXPECT_EQ(damaged, (std::vector<bool>{true, false}));
  video->playHook = nullptr;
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

// The first frame that a sender report synchronises keeps the time it would
// have had without the report (however late it is handled, as with a backlog
// at that moment, or up to a second early), or, with no frame before it or a
// timeline far ahead of the clock, its arrival; later frames keep their
// sender spacing from it.
TEST_F(FrameConsumerTest, SynchronisedRtpFramesGoOnFromTheStreamsTimeline) {
  struct Case {
    const char* what;
    bool unsynchronisedFirst;
    // The unsynchronised frame's time: 0 for 77.000005 s (far behind the
    // clock, as for a frame read long after its stream began), else this
    // many microseconds ahead of the clock.
    int64_t ahead;
    bool kept;  // the first synchronised frame keeps the timeline's time
  } cases[] = {{"frames before the first report", true, 0, true},
               {"synchronised from the first frame", false, 0, false},
               {"a timeline half a second ahead of the clock goes on", true, 500000, true},
               {"a timeline a minute ahead of the clock starts at the arrival", true, 60000000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    destroy();
    build(1 << 20);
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
    uint32_t rtp = 0xFFFFFA00u;  // the frames cross the RTP clock's wrap
    if (c.unsynchronisedFirst) {
      // Before RTCP: the presentation time as it is.
      source->setSynchronised(false);
      source->setRtpTimestamp(rtp);
      int64_t at = c.ahead == 0 ? 77000005 : micros(now) + c.ahead;
      ASSERT_TRUE(source->push("Kunsynced", {static_cast<time_t>(at / 1000000), static_cast<suseconds_t>(at % 1000000)}));
      rtp += 3600;
    }
    // The sender's clock runs 2.5 seconds ahead of ours.
    struct timeval ahead = {now.tv_sec + 2, now.tv_usec + 500000};
    if (ahead.tv_usec > 999999) {
      ahead.tv_usec -= 1000000;
      ++ahead.tv_sec;
    }
    testing::internal::CaptureStderr();
    source->setSynchronised(true);
    source->setRtpTimestamp(rtp);
    ASSERT_TRUE(source->push("Kfirst", ahead));
    struct timeval later = {ahead.tv_sec, ahead.tv_usec + 40000};
    if (later.tv_usec > 999999) {
      later.tv_usec -= 1000000;
      ++later.tv_sec;
    }
    source->setRtpTimestamp(rtp + 3600);
    ASSERT_TRUE(source->push("Psecond", later));
    std::string err = testing::internal::GetCapturedStderr();

    size_t first = c.unsynchronisedFirst ? 1 : 0;
    ASSERT_EQ(first + 2, frames.size());
    if (c.kept) {
      EXPECT_EQ(40000, micros(frames[1]->time) - micros(frames[0]->time));
      if (c.ahead == 0) {
        EXPECT_EQ(77040005, micros(frames[1]->time));
      }
    } else {
      int64_t arrival = micros(frames[first]->time) - micros(now);
      EXPECT_GE(arrival, 0);
      EXPECT_LT(arrival, 2000000);  // the wall clock, not the sender's time
      EXPECT_EQ(0u, err.find("RTP time diff: -2."));
    }
    EXPECT_EQ(40000, micros(frames[first + 1]->time) - micros(frames[first]->time));
    EXPECT_NE(std::string::npos, err.find("RTP time diff"));
    EXPECT_EQ(err.find("RTP time diff"), err.rfind("RTP time diff"));
    video->playHook = nullptr;
    video->stopPlaying();
    Medium::close(source);
  }
}

// A player's streams share the offset the first synchronised one fixes: the
// second keeps its distance to the first in sender time, whatever its own
// timeline said before the report (here 400 seconds apart, as for streams
// whose first packets were handled at very different moments).
TEST_F(FrameConsumerTest, ThePlayersStreamsShareTheSenderOffsetOfTheFirstSynchronised) {
  struct in_addr loopback;
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  auto videoSocket = std::make_unique<Groupsock>(*env, loopback, Port(0), 255);
  auto audioSocket = std::make_unique<Groupsock>(*env, loopback, Port(0), 255);
  PushRtpSource* videoSource = new PushRtpSource(*env, videoSocket.get());
  PushRtpSource* audioSource = new PushRtpSource(*env, audioSocket.get());
  ASSERT_TRUE(video->startPlaying(*videoSource, nullptr, nullptr));
  ASSERT_TRUE(audio->startPlaying(*audioSource, nullptr, nullptr));
  std::vector<CPMediaFrame> videoFrames, audioFrames;
  video->playHook = [&](CPMediaFrame& f) { videoFrames.push_back(f); };
  audio->playHook = [&](CPMediaFrame& f) { audioFrames.push_back(f); };

  videoSource->setSynchronised(false);
  videoSource->setRtpTimestamp(1000);
  ASSERT_TRUE(videoSource->push("Kunsynced", {77, 5}));
  audioSource->setSynchronised(false);
  audioSource->setRtpTimestamp(50000);
  ASSERT_TRUE(audioSource->push("unsynced", {477, 0}));

  testing::internal::CaptureStderr();
  // Sender time: video at 5000.0, audio 100 ms after it.
  videoSource->setSynchronised(true);
  videoSource->setRtpTimestamp(4600);
  ASSERT_TRUE(videoSource->push("Kfirst", {5000, 0}));
  audioSource->setSynchronised(true);
  audioSource->setRtpTimestamp(59000);
  ASSERT_TRUE(audioSource->push("first", {5000, 100000}));
  std::string err = testing::internal::GetCapturedStderr();

  ASSERT_EQ(2u, videoFrames.size());
  ASSERT_EQ(2u, audioFrames.size());
  EXPECT_EQ(77040005, micros(videoFrames[1]->time));
  EXPECT_EQ(477000000, micros(audioFrames[0]->time));
  EXPECT_EQ(77140005, micros(audioFrames[1]->time));
  // Written once per stream, with the one offset.
  size_t firstLine = err.find("RTP time diff: -4922.959995\n");
  ASSERT_NE(std::string::npos, firstLine) << err;
  EXPECT_NE(std::string::npos, err.find("RTP time diff: -4922.959995\n", firstLine + 1)) << err;

  video->playHook = nullptr;
  audio->playHook = nullptr;
  video->stopPlaying();
  audio->stopPlaying();
  Medium::close(videoSource);
  Medium::close(audioSource);
}
