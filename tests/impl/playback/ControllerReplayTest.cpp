// Replays of the frame cache through the controller: the server hand-over
// at a marked frame after a jump, the window rule backward, live frames
// while a replay plays or they are held, and a pause, the session's end or
// the controller's destruction from another thread ending a replay that
// waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "impl/playback/Cache.h"
#include "impl/playback/ControllerFixture.h"
#include "impl/frame/FrameTestUtil.h"
#include "ks_player.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

struct PlayedFrame {
  int mediaType;
  long sec;
  bool play;
};

// Every video play takes this long on the fake clock.
const int64_t kPlayMicros = 5000;

class ControllerReplay : public ControllerFixture {
protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    controller->setReplayClock([this] { return now.load(); },
                               [this](int64_t micros) {
                                 waits.push_back(micros);
                                 now += micros;
                               });
    video->playHook = [this](CPMediaFrame&) { now += kPlayMicros; };
  }

  // Plays the frames live, then pauses as a jump into the cache does and
  // puts the cursor on the first frame of `from`.
  void cacheLive(const std::vector<Frame>& frames, long from) {
    for (const Frame& f : frames) feed(f.mediaType == 0 ? audio : video, f.key, f.sec, f.usec);
    controller->setReceiving(false);
    controller->setPaused(true);
    if (from != 0) {
      ASSERT_TRUE(controller->seekCache(from, false));
    }
    controller->setPaused(false);
    audioPlayed = audio->played().size();
    videoPlayed = video->played().size();
    handler.clear();
    waits.clear();
  }

  // What the replay played, in order of the consumers' records (audio and
  // video apart, since each consumer keeps its own list).
  std::vector<PlayedFrame> replayed(FakeConsumer* consumer, size_t before) {
    std::vector<PlayedFrame> out;
    std::vector<FakeConsumer::Played> all = consumer->played();
    for (size_t i = before; i < all.size(); ++i) out.push_back({all[i].mediaType, all[i].seconds, all[i].play});
    return out;
  }
  std::vector<long> replayedSeconds(FakeConsumer* consumer, size_t before) {
    std::vector<long> out;
    for (const PlayedFrame& f : replayed(consumer, before)) out.push_back(f.sec);
    return out;
  }

  std::atomic<int64_t> now{1000000};
  std::vector<int64_t> waits;
  size_t audioPlayed = 0;
  size_t videoPlayed = 0;
};

}  // namespace

// The replay plays at the controller's speed into its consumers and reports
// PLAY_FROM_BUFFER: at 2.0, 40 ms of video take 20 less the 5 ms play, and
// audio stays silent.
TEST_F(ControllerReplay, ForwardPlaysAtTheControllersSpeedIntoItsConsumers) {
  ASSERT_TRUE(controller->setSpeed(2.0f));
  cacheLive({{1, true, 100, 0}, {0, true, 100, 10000}, {1, false, 100, 40000}, {1, false, 100, 80000}}, 100);
  EXPECT_TRUE(controller->playFromBuffer(1));
  EXPECT_EQ((std::vector<int64_t>{15000, 15000}), waits);
  EXPECT_TRUE(replayed(audio, audioPlayed).empty());
  std::vector<PlayedFrame> videoFrames = replayed(video, videoPlayed);
  EXPECT_EQ(3u, videoFrames.size());
  for (const PlayedFrame& f : videoFrames) EXPECT_TRUE(f.play);
  EXPECT_EQ((std::vector<int>{::PLAY_FROM_BUFFER}), handler.stateValues());
  EXPECT_EQ(1, controller->direction());
  EXPECT_FALSE(controller->isReplaying());
}

TEST_F(ControllerReplay, ForwardAfterAJumpStartsAtAKeyFrameAndHandsOverAtTheMark) {
  // An archive stream jumps back into its cache: what it played is marked,
  // so the replay ends where the server has to go on.
  cacheLive({{1, true, 100, 0}, {1, false, 100, 500000}, {1, false, 101, 0}, {1, true, 101, 500000},
             {1, true, 102, 0}, {1, false, 102, 500000}},
            0);
  controller->markCache();
  ASSERT_TRUE(controller->seekCache(101, true));
  // A live key frame arriving before the host resumes must not let the
  // replay start at a frame that needs an earlier one.
  controller->setPaused(true);
  feed(video, true, 103);
  controller->setPaused(false);
  videoPlayed = video->played().size();
  handler.clear();
  EXPECT_TRUE(controller->playFromBuffer(1));
  EXPECT_EQ((std::vector<long>{101}), replayedSeconds(video, videoPlayed));
  EXPECT_EQ((std::vector<FakeProducer::Jump>{{102, false}}), producer.jumps());
  EXPECT_EQ(4u, controller->cache()->frameCount());  // the marked second is gone
  EXPECT_EQ((std::vector<int>{::PLAY_FROM_BUFFER}), handler.stateValues());
}

TEST_F(ControllerReplay, BackwardWindowRuleDecidesWhatTheHostSees) {
  producer.setWindow(101, 100);  // backward from 101 down to 100
  cacheLive({{1, true, 99, 0}, {1, true, 100, 0}, {1, true, 101, 0}, {1, true, 102, 0}, {1, true, 103, 0}}, 0);
  EXPECT_TRUE(controller->playFromBuffer(-1));
  std::vector<PlayedFrame> got = replayed(video, videoPlayed);
  ASSERT_EQ(4u, got.size());  // from the one before the cursor's newest
  EXPECT_EQ(102, got[0].sec);
  EXPECT_FALSE(got[0].play);
  EXPECT_TRUE(got[1].play);
  EXPECT_TRUE(got[2].play);
  EXPECT_FALSE(got[3].play);
  EXPECT_EQ(-1, controller->direction());
}

TEST_F(ControllerReplay, LiveFramesWaitWhileAReplayPlaysAndResumeAtAKeyFrame) {
  cacheLive({{1, true, 100, 0}, {1, false, 100, 40000}, {1, false, 100, 80000}}, 100);
  size_t cached = controller->cache()->frameCount();
  bool fed = false;
  video->playHook = [&](CPMediaFrame&) {
    now += kPlayMicros;
    if (fed) return;
    fed = true;
    // The server's frames meanwhile: neither played nor cached.
    feed(video, true, 200);
    feed(audio, true, 200);
    feed(video, false, 200, 40000);
  };
  EXPECT_TRUE(controller->playFromBuffer(1));
  EXPECT_EQ((std::vector<long>{100, 100, 100}), replayedSeconds(video, videoPlayed));
  EXPECT_TRUE(replayed(audio, audioPlayed).empty());
  EXPECT_EQ(cached, controller->cache()->frameCount());
  // The live stream takes over at its next key frame.
  controller->setReceiving(true);
  videoPlayed = video->played().size();
  feed(video, false, 201);
  feed(video, true, 202);
  feed(video, false, 202, 40000);
  EXPECT_EQ((std::vector<long>{202, 202}), replayedSeconds(video, videoPlayed));
}

// A resume that replays holds live frames from before its unpause: one that
// arrives between the unpause and the replay's start neither plays nor
// reports PLAY_FROM_SERVER ahead of the replay, and the decoder that missed
// it waits for a key frame once the hold ends.
TEST_F(ControllerReplay, LiveFramesHeldFromTheUnpauseNeverPlayAheadOfTheReplay) {
  for (long sec = 100; sec < 103; ++sec) feed(video, true, sec);
  controller->setReceiving(false);
  controller->setPaused(true);
  ASSERT_TRUE(controller->seekCache(101, false));
  videoPlayed = video->played().size();
  audioPlayed = audio->played().size();
  handler.clear();

  controller->holdLive(true);
  controller->setPaused(false);
  feed(video, true, 200);
  feed(audio, true, 200);
  EXPECT_EQ(videoPlayed, video->played().size());
  EXPECT_EQ(audioPlayed, audio->played().size());
  EXPECT_TRUE(controller->playFromBuffer(1));
  controller->holdLive(false);
  EXPECT_EQ((std::vector<long>{101, 102}), replayedSeconds(video, videoPlayed));
  EXPECT_EQ((std::vector<int>{PLAY_FROM_BUFFER}), handler.stateValues());

  // Only the hold dropped video here (nothing replayed): still a key-frame wait.
  controller->setReceiving(false);
  controller->setPaused(true);
  handler.clear();
  controller->holdLive(true);
  controller->setPaused(false);
  feed(video, true, 203);
  controller->holdLive(false);
  videoPlayed = video->played().size();
  feed(video, false, 203, 40000);
  feed(video, true, 204);
  EXPECT_EQ((std::vector<long>{204}), replayedSeconds(video, videoPlayed));
  EXPECT_EQ((std::vector<int>{PLAY_FROM_SERVER}), handler.stateValues());
}

TEST_F(ControllerReplay, ForwardWhileLivePlaysReplaysNothingBackwardStillDoes) {
  for (long sec = 100; sec < 103; ++sec) feed(video, true, sec);
  videoPlayed = video->played().size();
  handler.clear();
  EXPECT_TRUE(controller->playFromBuffer(1));
  EXPECT_TRUE(replayed(video, videoPlayed).empty());
  EXPECT_TRUE(handler.stateValues().empty());
  // Nothing changed for the live stream: no key-frame wait, still cached.
  feed(video, false, 103);
  EXPECT_EQ((std::vector<long>{103}), replayedSeconds(video, videoPlayed));
  EXPECT_EQ(4u, controller->cache()->frameCount());
  videoPlayed = video->played().size();
  EXPECT_TRUE(controller->playFromBuffer(-1));
  EXPECT_EQ((std::vector<long>{102, 101, 100}), replayedSeconds(video, videoPlayed));
}

// A pause or the session's end, from another thread, ends a replay in the
// middle of a long paced wait (100 s of stream time at 0.01 each).
TEST_F(ControllerReplay, PauseOrEndFromAnotherThreadEndsAWaitingReplay) {
  for (bool pause : {true, false}) {
    SCOPED_TRACE(pause ? "pause" : "end");
    destroy();
    ControllerFixture::SetUp();  // on the real clock
    for (long sec = 100; sec < 103; ++sec) feed(video, true, sec);
    controller->setReceiving(false);
    controller->setPaused(true);
    ASSERT_TRUE(controller->seekCache(100, false));
    controller->setPaused(false);
    ASSERT_TRUE(controller->setSpeed(0.01f));
    handler.clear();
    std::promise<void> first;
    std::atomic<int> plays{0};
    video->playHook = [&](CPMediaFrame&) {
      if (plays.fetch_add(1) == 0) first.set_value();
    };
    auto started = std::chrono::steady_clock::now();
    std::future<bool> replay = std::async(std::launch::async, [this] { return controller->playFromBuffer(1); });
    ASSERT_EQ(std::future_status::ready, first.get_future().wait_for(std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the wait
    if (pause)
      controller->setPaused(true);
    else
      controller->endReplays();
    ASSERT_EQ(std::future_status::ready, replay.wait_for(std::chrono::seconds(30)));
    EXPECT_FALSE(replay.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
    EXPECT_EQ(1, plays.load());
    if (pause) {
      EXPECT_EQ((std::vector<int>{::PLAY_FROM_BUFFER, ::IDLE}), handler.stateValues());
    } else {
      // Once ended, no replay starts any more.
      EXPECT_FALSE(controller->playFromBuffer(1));
      EXPECT_EQ(1, plays.load());
    }
  }
}

// Destroying the controller ends a replay that waits on another thread,
// and waits for it before anything goes.
TEST_F(ControllerReplay, DestructionEndsAWaitingReplay) {
  destroy();
  ControllerFixture::SetUp();
  for (long sec = 100; sec < 103; ++sec) feed(video, true, sec);
  controller->setReceiving(false);
  ASSERT_TRUE(controller->seekCache(100, false));
  ASSERT_TRUE(controller->setSpeed(0.01f));
  std::promise<void> first;
  std::atomic<int> plays{0};
  video->playHook = [&](CPMediaFrame&) {
    if (plays.fetch_add(1) == 0) first.set_value();
  };
  std::future<bool> replay = std::async(std::launch::async, [this] { return controller->playFromBuffer(1); });
  ASSERT_EQ(std::future_status::ready, first.get_future().wait_for(std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The consumers stay until the replay is over: the controller goes first.
  Medium::close(controller);
  ASSERT_EQ(std::future_status::ready, replay.wait_for(std::chrono::seconds(30)));
  EXPECT_FALSE(replay.get());
  controller = nullptr;
  producer.controller = nullptr;
  Medium::close(audio);
  Medium::close(video);
  env->forceReclaim();
  env = nullptr;
}
