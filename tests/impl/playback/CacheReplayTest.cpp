// The replay of the frame cache on its own, with a player that records what
// the replay asks of it: pacing on a fake clock forward and backward, where
// a forward replay starts and ends, the key-frame wait it leaves behind,
// one replay at a time, and a pause, end or finish from another thread (or
// from inside a play) ending a replay that waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "impl/playback/Cache.h"
#include "impl/playback/CacheReplay.h"
#include "impl/frame/FrameMemoryCounter.h"
#include "impl/frame/FrameTestUtil.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

struct Played {
  int mediaType;
  long sec;
  long usec;
  bool replaying;  // CacheReplay::playingReplay() during the play
  bool operator==(const Played& o) const {
    return mediaType == o.mediaType && sec == o.sec && usec == o.usec && replaying == o.replaying;
  }
};

struct Start {
  int direction;
  bool fromCache;
  bool operator==(const Start& o) const { return direction == o.direction && fromCache == o.fromCache; }
};

class FakePlayer : public CacheReplay::Player {
public:
  bool replayPaused() const override { return paused.load(); }
  bool playingLive() const override { return live.load(); }
  float replaySpeed() const override { return speed.load(); }
  bool replayStepMode() const override { return stepMode.load(); }
  bool replayHasVideo() const override { return hasVideo.load(); }
  bool replayWaitsForKeyFrame() const override { return waitingForKeyFrame.load(); }
  void setReplayWaitsForKeyFrame(bool on) override { waitingForKeyFrame.store(on); }
  void replayStarts(int direction, bool fromCache) override {
    std::lock_guard<std::mutex> lock(mutex);
    starts.push_back({direction, fromCache});
  }
  void replayReported() override {
    reports.fetch_add(1);
    if (reportHook) reportHook();
  }
  bool playReplayed(CPMediaFrame& frame) override {
    int type = frame->mediaType;
    if (!(type == 0 ? hasAudio.load() : hasVideo.load())) return false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      played.push_back({type, static_cast<long>(frame->time.tv_sec), static_cast<long>(frame->time.tv_usec),
                        CacheReplay::playingReplay()});
    }
    if (playHook) playHook(frame);
    return true;
  }
  void replayReachedMark(int64_t seconds) override {
    std::lock_guard<std::mutex> lock(mutex);
    marks.push_back(seconds);
  }

  std::vector<long> playedSeconds(int mediaType) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<long> out;
    for (const Played& p : played)
      if (p.mediaType == mediaType) out.push_back(p.sec);
    return out;
  }

  std::atomic<bool> paused{false};
  std::atomic<bool> live{false};
  std::atomic<float> speed{1.0f};
  std::atomic<bool> stepMode{false};
  std::atomic<bool> hasAudio{true};
  std::atomic<bool> hasVideo{true};
  std::atomic<bool> waitingForKeyFrame{false};
  std::atomic<int> reports{0};
  std::function<void(CPMediaFrame&)> playHook;
  std::function<void()> reportHook;
  std::mutex mutex;
  std::vector<Start> starts;
  std::vector<Played> played;
  std::vector<int64_t> marks;
};

// Every video play takes this long on the fake clock.
const int64_t kPlayMicros = 5000;

class CacheReplayTest : public ::testing::Test {
protected:
  void SetUp() override { build(true); }

  // A fresh cache, player and replay; `fakeClock`: paced waits only move the
  // test's clock (and are recorded), otherwise they really wait.
  void build(bool fakeClock) {
    replay.reset();
    player.reset(new FakePlayer());
    cache.reset(new Cache(nullptr, 1 << 20, &counter));
    replay.reset(new CacheReplay(player.get(), cache.get()));
    waits.clear();
    now = 1000000;
    if (!fakeClock) return;
    replay->setClock([this] { return now.load(); },
                     [this](int64_t micros) {
                       waits.push_back(micros);
                       now += micros;
                     });
    player->playHook = [this](CPMediaFrame& frame) {
      if (frame->mediaType == 1) now += kPlayMicros;
    };
  }

  // Caches the frames as live play does (the cursor following the newest),
  // then puts the cursor on the first frame of `from` as a jump into the
  // cache does; 0 leaves it on the newest frame.
  void cacheFrames(const std::vector<Frame>& frames, long from) {
    for (const Frame& f : frames) cache->add(makeFrame(&counter, 100, f.sec, f.usec, f.mediaType, !f.key), true);
    if (from != 0) {
      ASSERT_TRUE(cache->seek(from, false));
      replay->startAtKeyFrame();
    }
  }

  FrameMemoryCounter counter;
  std::unique_ptr<FakePlayer> player;
  std::unique_ptr<Cache> cache;
  std::unique_ptr<CacheReplay> replay;
  std::atomic<int64_t> now{1000000};
  std::vector<int64_t> waits;
};

}  // namespace

TEST_F(CacheReplayTest, ForwardPacingTable) {
  struct Case {
    const char* name;
    float speed;
    std::vector<Frame> frames;
    std::vector<int64_t> waits;
    size_t audioFrames;  // replayed audio frames
    size_t videoFrames;
  } cases[] = {
      // 40 ms apart at 2.0: 20 ms of stream time each, less the 5 ms play.
      {"40ms_at_2",
       2.0f,
       {{1, true, 100, 0}, {1, false, 100, 40000}, {1, false, 100, 80000}, {1, false, 100, 120000}},
       {15000, 15000, 15000},
       0,
       4},
      // A gap of 3 s is crossed at once, one of 1.5 s at 2.0 waits 0.75 s.
      {"gaps_at_2",
       2.0f,
       {{1, true, 100, 0}, {1, false, 103, 0}, {1, false, 104, 500000}},
       {745000},
       0,
       3},
      // At 1.0 audio plays as it comes; video sets the pace.
      {"audio_at_1",
       1.0f,
       {{1, true, 100, 0}, {0, true, 100, 10000}, {1, false, 100, 40000}, {0, true, 100, 50000},
        {1, false, 100, 80000}},
       {35000, 35000},
       2,
       3},
      // At 0.5 no audio plays, and 40 ms take 80.
      {"audio_at_half",
       0.5f,
       {{1, true, 100, 0}, {0, true, 100, 10000}, {1, false, 100, 40000}, {0, true, 100, 50000},
        {1, false, 100, 80000}},
       {75000, 75000},
       0,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build(true);
    player->speed = c.speed;
    cacheFrames(c.frames, 100);
    EXPECT_TRUE(replay->run(1));
    EXPECT_EQ(c.waits, waits);
    EXPECT_EQ(c.audioFrames, player->playedSeconds(0).size());
    EXPECT_EQ(c.videoFrames, player->playedSeconds(1).size());
    EXPECT_EQ(1, player->reports.load());
    EXPECT_EQ((std::vector<Start>{{1, true}}), player->starts);
    EXPECT_FALSE(replay->isReplaying());
  }
}

TEST_F(CacheReplayTest, AudioBesideNoVideoSetsThePaceItself) {
  player->hasVideo = false;
  cacheFrames({{0, true, 100, 0}, {0, true, 100, 20000}, {0, true, 100, 40000}}, 100);
  EXPECT_TRUE(replay->run(1));
  EXPECT_EQ((std::vector<int64_t>{20000, 20000}), waits);  // audio plays take no fake time
  EXPECT_EQ(3u, player->playedSeconds(0).size());
}

TEST_F(CacheReplayTest, BackwardPlaysKeyFramesToTheOldest) {
  player->speed = 2.0f;
  cacheFrames({{1, true, 100, 0}, {0, true, 100, 20000}, {1, false, 100, 40000}, {1, true, 101, 0},
               {1, false, 101, 40000}, {1, true, 102, 0}, {0, true, 102, 20000}, {1, false, 102, 40000}},
              0);
  EXPECT_TRUE(replay->run(-1));
  EXPECT_EQ((std::vector<long>{102, 101, 100}), player->playedSeconds(1));
  EXPECT_TRUE(player->playedSeconds(0).empty());
  // 1 s between key frames at 2.0, less the play.
  EXPECT_EQ((std::vector<int64_t>{495000, 495000}), waits);
  EXPECT_EQ(1, player->reports.load());
  EXPECT_EQ((std::vector<Start>{{-1, true}}), player->starts);
  // At the oldest frame there is nothing more to go back to.
  EXPECT_TRUE(replay->run(-1));
  EXPECT_EQ(3u, player->playedSeconds(1).size());
  EXPECT_EQ(1, player->reports.load());
}

// Where a forward replay starts, and the key-frame wait it leaves for live
// video: set once it played anything or dropped a live video frame.
TEST_F(CacheReplayTest, ForwardStartAndTheKeyFrameWaitItLeaves) {
  struct Case {
    const char* name;
    bool fromKey;  // a jump landed in the cache
    bool waiting;  // live video waited for a key frame before
    std::vector<long> video;
  } cases[] = {
      {"from the cursor", false, false, {100, 100, 101}},
      {"a jump skips to a key frame", true, false, {101}},
      {"a key-frame wait skips to one", false, true, {101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build(true);
    cacheFrames({{1, true, 100, 0}, {1, false, 100, 40000}, {1, false, 100, 80000}, {1, true, 101, 0}}, 0);
    // The cursor on the second frame, not a key frame.
    ASSERT_TRUE(cache->seek(100, false));
    int status = Cache::kNoFrame;
    cache->step(0, status);
    if (c.fromKey) replay->startAtKeyFrame();
    player->waitingForKeyFrame = c.waiting;
    EXPECT_TRUE(replay->run(1));
    EXPECT_EQ(c.video, player->playedSeconds(1));
    EXPECT_TRUE(player->waitingForKeyFrame.load());
  }
}

// Live frames while a replay runs are dropped; a dropped video frame alone
// (the replay played nothing: audio off the normal speed) leaves the wait.
TEST_F(CacheReplayTest, LiveFramesDroppedWhileReplaying) {
  for (int liveType : {0, 1}) {
    SCOPED_TRACE(liveType);
    build(true);
    player->speed = 2.0f;
    cacheFrames({{0, true, 100, 0}, {0, true, 100, 20000}}, 100);
    std::vector<bool> dropped;
    player->reportHook = [&] { dropped.push_back(replay->dropsLive(liveType)); };
    EXPECT_TRUE(replay->run(1));
    EXPECT_TRUE(player->played.empty());
    EXPECT_EQ((std::vector<bool>{true}), dropped);
    EXPECT_EQ(liveType == 1, player->waitingForKeyFrame.load());
    // Outside a replay live frames pass.
    EXPECT_FALSE(replay->dropsLive(liveType));
  }
}

TEST_F(CacheReplayTest, NothingPlayedLeavesTheKeyFrameWaitAsItWas) {
  // The cursor at the end: nothing to replay, nothing reported.
  cacheFrames({{1, true, 100, 0}}, 0);
  int status = Cache::kNoFrame;
  cache->step(0, status);
  EXPECT_TRUE(replay->run(1));
  EXPECT_TRUE(player->played.empty());
  EXPECT_EQ(0, player->reports.load());
  EXPECT_FALSE(player->waitingForKeyFrame.load());
  // Without a video consumer the replay ends at its first video frame.
  build(true);
  player->hasVideo = false;
  cacheFrames({{1, true, 100, 0}, {1, true, 101, 0}}, 100);
  EXPECT_TRUE(replay->run(1));
  EXPECT_TRUE(player->played.empty());
  EXPECT_EQ(1, player->reports.load());
  EXPECT_FALSE(player->waitingForKeyFrame.load());
}

TEST_F(CacheReplayTest, ForwardHandsOverToTheServerAtTheMark) {
  cacheFrames({{1, true, 100, 0}, {1, false, 100, 500000}, {1, true, 101, 0}, {1, true, 102, 0},
               {1, false, 102, 500000}},
              0);
  ASSERT_TRUE(cache->seek(102, false));
  cache->mark();
  ASSERT_TRUE(cache->seek(100, false));
  EXPECT_TRUE(replay->run(1));
  EXPECT_EQ((std::vector<long>{100, 100, 101}), player->playedSeconds(1));
  EXPECT_EQ((std::vector<int64_t>{102}), player->marks);
}

TEST_F(CacheReplayTest, ForwardWhileLivePlaysReplaysNothingBackwardStillDoes) {
  cacheFrames({{1, true, 100, 0}, {1, true, 101, 0}, {1, true, 102, 0}}, 0);
  player->live = true;
  EXPECT_TRUE(replay->run(1));
  EXPECT_TRUE(player->played.empty());
  EXPECT_EQ(0, player->reports.load());
  EXPECT_FALSE(player->waitingForKeyFrame.load());
  // Backward from the newest frame, which live play has shown already.
  EXPECT_TRUE(replay->run(-1));
  EXPECT_EQ((std::vector<long>{101, 100}), player->playedSeconds(1));
  EXPECT_EQ((std::vector<Start>{{1, false}, {-1, true}}), player->starts);
}

TEST_F(CacheReplayTest, ReplaysNeverOverlapAndOnlyReplayedPlaysCountAsReplaying) {
  cacheFrames({{1, true, 100, 0}, {1, false, 100, 40000}}, 100);
  bool nested = true;
  player->playHook = [&](CPMediaFrame&) {
    if (replay->isReplaying()) nested = replay->run(1);
  };
  EXPECT_FALSE(CacheReplay::playingReplay());
  EXPECT_TRUE(replay->run(1));
  EXPECT_FALSE(nested);
  ASSERT_EQ(2u, player->played.size());
  for (const Played& p : player->played) EXPECT_TRUE(p.replaying);
  EXPECT_FALSE(CacheReplay::playingReplay());
  EXPECT_FALSE(replay->isReplaying());
  EXPECT_EQ((std::vector<Start>{{1, true}}), player->starts);
}

// A pause, the session's end or a finish, from another thread, ends a
// replay in the middle of a long paced wait (100 s of stream time at 0.01
// each); a finish from inside the replay's own play does not wait for it.
TEST_F(CacheReplayTest, PauseEndOrFinishEndsAWaitingReplay) {
  enum How { kPause, kEnd, kFinish, kFinishInside };
  for (How how : {kPause, kEnd, kFinish, kFinishInside}) {
    SCOPED_TRACE(how);
    build(false);  // on the real clock
    cacheFrames({{1, true, 100, 0}, {1, true, 101, 0}, {1, true, 102, 0}}, 100);
    player->speed = 0.01f;
    std::promise<void> first;
    std::atomic<int> plays{0};
    player->playHook = [&](CPMediaFrame&) {
      if (plays.fetch_add(1) != 0) return;
      if (how == kFinishInside) replay->finish();
      first.set_value();
    };
    auto started = std::chrono::steady_clock::now();
    std::future<bool> result = std::async(std::launch::async, [this] { return replay->run(1); });
    ASSERT_EQ(std::future_status::ready, first.get_future().wait_for(std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the wait
    switch (how) {
      case kPause:
        player->paused = true;
        replay->wake();
        break;
      case kEnd:
        replay->end();
        break;
      case kFinish:
        replay->finish();
        // The replay is over by then; its thread may still be on its way out of run().
        EXPECT_FALSE(replay->isReplaying());
        EXPECT_EQ(1, plays.load());
        break;
      case kFinishInside:
        break;
    }
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(30)));
    EXPECT_FALSE(result.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
    EXPECT_EQ(1, plays.load());
    EXPECT_FALSE(replay->isReplaying());
    if (how != kPause) {
      // Once ended, no replay starts any more.
      EXPECT_FALSE(replay->run(1));
      EXPECT_EQ(1, plays.load());
      EXPECT_EQ(1u, player->starts.size());
    }
  }
}
