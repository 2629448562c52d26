// The jitter buffer: on a clock the test moves (releases, waits, jumps,
// overflow, pause), and on its own thread with the controller (length
// changes while frames flow, from a frame callback, past descriptor 1023).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "impl/Microseconds.h"
#include "impl/playback/ControllerFixture.h"
#include "impl/playback/PlayoutBuffer.h"
#include "impl/playback/PlayoutList.h"
#include "ks_player.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

const long kBase = 1700000000;

CPMediaFrame makeFrame(FrameMemoryCounter* counter, int type, bool key, int64_t micros, int64_t number = 0) {
  MediaFrame* f = new MediaFrame(counter);
  uint8_t byte = key ? 'K' : 'P';
  f->assign(&byte, 1);
  f->mediaType = type;
  f->notKey = !key;
  f->time = {static_cast<time_t>(kBase + micros / kMicrosPerSecond), static_cast<suseconds_t>(micros % kMicrosPerSecond)};
  f->sequenceNumber = number;
  return CPMediaFrame(f);
}

int64_t relative(const CPMediaFrame& f) { return microsOf(f->time) - kBase * kMicrosPerSecond; }

// A buffer on a clock the test moves, releasing into the fixture's
// controller.
class PlayoutClock : public ControllerFixture {
protected:
  struct Release {
    int64_t at;     // clock
    int64_t frame;  // frame time, relative
    int type;
  };

  void make(unsigned ms) {
    buffer.reset(new PlayoutBuffer(controller, ms, [this] { return now; }, false));
    for (FakeConsumer* c : {audio, video}) {
      c->playHook = [this](CPMediaFrame& f) { releases.push_back({now, relative(f), f->mediaType}); };
    }
  }
  void TearDown() override {
    buffer.reset();
    ControllerFixture::TearDown();
  }
  // Runs every release due up to t, each at its own time.
  void advanceTo(int64_t t) {
    for (int64_t due = buffer->dueAt(); due >= 0 && due <= t; due = buffer->dueAt()) {
      now = std::max(now, due);
      buffer->runDue();
    }
    now = t;
  }
  // As the controller does; then runs what is due now unless told not to.
  void add(int type, bool key, int64_t micros, bool run = true) {
    CPMediaFrame f = makeFrame(controller->memoryCounter(), type, key, micros, ++number);
    if (buffer->addFrame(f)) controller->setState(::BUFFERING, 0);
    if (run) advanceTo(now);
  }
  int buffering() {
    int n = 0;
    for (int s : handler.stateValues()) n += s == ::BUFFERING;
    return n;
  }

  int64_t now = 0;
  int64_t number = 0;
  std::unique_ptr<PlayoutBuffer> buffer;
  std::vector<Release> releases;
};

}  // namespace

TEST_F(PlayoutClock, FillsToItsLengthThenReleasesOnTheFramesOwnSpacing) {
  make(500);
  for (int i = 0; i < 40; ++i) {
    advanceTo(i * 40000);
    add(1, i % 10 == 0, i * 40000);
    if (i == 0) {
      EXPECT_EQ(buffering(), 1);
    }
    if (i == 12) {
      EXPECT_TRUE(releases.empty());  // span 480 ms
    }
  }
  EXPECT_EQ(buffering(), 1);
  // The 14th frame makes 520 ms: from then on one frame every 40 ms.
  ASSERT_GE(releases.size(), 20u);
  for (size_t k = 0; k < releases.size(); ++k) {
    EXPECT_EQ(releases[k].frame, static_cast<int64_t>(k) * 40000);
    EXPECT_EQ(releases[k].at, 520000 + static_cast<int64_t>(k) * 40000) << k;
  }
  EXPECT_EQ(handler.stateValues().back(), ::PLAY_FROM_SERVER);
}

TEST_F(PlayoutClock, PauseStopsTheReleasesAndResumeGoesOnAtOnceFromNow) {
  make(500);
  for (int i = 0; i < 20; ++i) {
    advanceTo(i * 40000);
    add(1, true, i * 40000);
  }
  size_t before = releases.size();
  ASSERT_GT(before, 0u);
  buffer->setPaused(true);
  EXPECT_EQ(buffer->dueAt(), -1);
  advanceTo(2000000);
  EXPECT_EQ(releases.size(), before);
  buffer->setPaused(false);
  EXPECT_EQ(buffer->dueAt(), 2000000);
  advanceTo(2000000 + 80000);
  ASSERT_EQ(releases.size(), before + 3);
  EXPECT_EQ(releases[before].at, 2000000);
  EXPECT_EQ(releases[before + 1].at, 2040000);
  EXPECT_EQ(releases[before + 2].at, 2080000);
}

TEST_F(PlayoutClock, OverflowDiscardsTheEarliestThenWaitsForAKeyFrame) {
  make(1000);
  // 2.2 s arrive before the first release runs (a late timer): frames every
  // 40 ms, key frames at 0 and 1.2 s.
  for (int i = 0; i <= 55; ++i) add(1, i == 0 || i == 30, i * 40000, false);
  testing::internal::CaptureStderr();
  advanceTo(now);
  std::string notices = testing::internal::GetCapturedStderr();
  // The first step finds 2.16 s after its frame: it discards frames 1 to 4
  // (down to 2 s) and its own, then everything up to the next key frame.
  size_t first = notices.find("WARNING! Buffer overfull: 2.160000. Size: 55 frames\n");
  EXPECT_NE(first, std::string::npos) << notices;
  EXPECT_EQ(notices.find("WARNING!", first + 1), std::string::npos);
  ASSERT_FALSE(releases.empty());
  EXPECT_EQ(releases[0].frame, 30 * 40000);
}

TEST_F(PlayoutClock, ListOrderWaitsAndJumps) {
  FrameMemoryCounter* counter = controller->memoryCounter();
  struct Push {
    int type;
    int64_t micros;
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    int popsBefore;
    int firstType;
    int64_t wait;
  } cases[] = {
      {"equal heads: video first", {{0, 1000000}, {1, 1000000}}, 0, 1, 0},
      {"audio strictly earlier goes first", {{0, 999999}, {1, 1000000}}, 0, 0, 1},
      {"gap of 3.5 s not waited for", {{1, 0}, {1, 3500000}}, 0, 1, 0},
      {"gap of 2.9 s waited for", {{1, 0}, {1, 2900000}}, 0, 1, 2900000},
      {"half a second back kept", {{1, 0}, {1, 1000000}, {1, 500000}}, 1, 1, -500000},
      {"a second back not waited for", {{1, 0}, {1, 1000000}, {1, 0}}, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayoutList list;
    for (const Push& p : c.pushes) {
      CPMediaFrame f = makeFrame(counter, p.type, true, p.micros);
      list.push(f);
    }
    for (int i = 0; i < c.popsBefore; ++i) list.pop();
    int64_t wait = 12345;
    CPMediaFrame got = list.pop(&wait);
    ASSERT_FALSE(got.null());
    EXPECT_EQ(got->mediaType, c.firstType);
    EXPECT_EQ(wait, c.wait);
  }
  // A video frame earlier than the oldest held empties the video list only.
  PlayoutList list;
  for (int64_t t : {10000000, 10040000}) {
    CPMediaFrame f = makeFrame(counter, 1, true, t);
    list.push(f);
  }
  CPMediaFrame sound = makeFrame(counter, 0, true, 10000000);
  list.push(sound);
  testing::internal::CaptureStderr();
  CPMediaFrame back = makeFrame(counter, 1, true, 9000000);
  list.push(back);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "V Jump detected. Clear jitter buffer\n");
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.span(), 0);
  EXPECT_EQ(relative(list.pop()), 9000000);
  EXPECT_EQ(list.pop()->mediaType, 0);
  EXPECT_TRUE(list.pop().null());
}

// ---- On the buffer's own thread -------------------------------------------

namespace {

// Feeds a controller with a jitter buffer from a thread of its own, the way
// a producer's loop does, and checks what its consumers were given.
class PlayoutThreads : public ControllerFixture {
protected:
  void SetUp() override {}
  void start(unsigned ms) {
    build(1 << 20);
    controller->setJitterBufferLen(ms);
    for (FakeConsumer* c : {audio, video}) {
      c->playHook = [this](CPMediaFrame&) {
        enter();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        leave();
      };
    }
  }
  // A play on another thread while one runs is an overlap; a play nested
  // on the same thread (a drain from inside a callback) is not.
  void enter() {
    if (depth()++ == 0 && inPlay.fetch_add(1) != 0) overlaps.fetch_add(1);
  }
  void leave() {
    if (--depth() == 0) inPlay.fetch_sub(1);
  }
  static int& depth() {
    thread_local int d = 0;
    return d;
  }
  // Frames 40 ms apart in their own times, arriving every `spacing`.
  void feed(int count, std::chrono::microseconds spacing) {
    for (int i = 0; i < count; ++i) {
      ControllerFixture::feed(video, i % 5 == 0, kBase + (fed * 40) / 1000, ((fed * 40) % 1000) * 1000);
      ++fed;
      std::this_thread::sleep_for(spacing);
    }
  }
  // Every frame played at most once; with `ordered`, frames played without
  // showing (a drained buffer) come earliest first within each run. (Changes
  // made from frame callbacks may drain two buffers at once: the old one's
  // thread and a drain nested in a callback take turns frame by frame.)
  void checkPlayed(bool ordered = true) {
    std::map<int64_t, int> times;
    int64_t previousDrained = -1;
    bool inRun = false;
    for (const FakeConsumer::Played& p : video->played()) {
      ++times[p.sequenceNumber];
      if (!p.play) {
        if (inRun && ordered) {
          EXPECT_GT(p.sequenceNumber, previousDrained);
        }
        previousDrained = p.sequenceNumber;
        inRun = true;
      } else {
        inRun = false;
      }
    }
    for (const auto& entry : times) EXPECT_EQ(entry.second, 1) << "frame " << entry.first;
    EXPECT_EQ(overlaps.load(), 0);
  }

  long fed = 0;
  std::atomic<int> inPlay{0};
  std::atomic<int> overlaps{0};
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

TEST_F(PlayoutThreads, BufferingIsReportedThenFramesPlayFromTheBuffersThread) {
  start(100);
  std::thread feeder([this] { feed(20, std::chrono::milliseconds(10)); });
  feeder.join();
  EXPECT_TRUE(waitFor([&] { return video->played().size() >= 10; }));
  std::vector<int> states = handler.stateValues();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], ::BUFFERING);
  EXPECT_NE(std::find(states.begin(), states.end(), ::PLAY_FROM_SERVER), states.end());
  checkPlayed();
}

TEST_F(PlayoutThreads, LengthChangesAndRemovalWhileFramesFlowPlayEachHeldFrameOnce) {
  start(200);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    feed(300, std::chrono::milliseconds(2));
    done = true;
  });
  unsigned lengths[] = {100, 300, 0, 150, 0, 250, 50};
  for (int round = 0; !done; ++round) {
    controller->setJitterBufferLen(lengths[round % 7]);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  feeder.join();
  controller->setJitterBufferLen(0);  // drains what is left
  checkPlayed();
  size_t drained = 0;
  for (const FakeConsumer::Played& p : video->played()) drained += !p.play;
  EXPECT_GT(drained, 0u);
}

TEST_F(PlayoutThreads, ChangeFromAFrameCallbackNeitherJoinsItselfNorDeadlocks) {
  start(60);
  const int kChanges = 24;
  std::atomic<int> changes{0};
  std::atomic<int> fromDrain{0};
  int plays = 0;  // under the play lock
  video->playHook = [&](CPMediaFrame&) {
    enter();
    // Replace or remove the buffer from inside a play, as a host callback
    // may: on a buffer's own thread, inside a drain, or on the feeding
    // thread while no buffer is set.
    if (++plays % 3 == 0 && changes < kChanges) {
      int n = ++changes;
      if (!video->played().back().play) ++fromDrain;
      controller->setJitterBufferLen(n % 4 == 0 ? 0 : 40 + 20 * (n % 3));
    }
    leave();
  };
  std::thread feeder([&] {
    for (int i = 0; i < 3000 && changes < kChanges; ++i) feed(1, std::chrono::milliseconds(2));
  });
  feeder.join();
  EXPECT_EQ(changes.load(), kChanges);
  EXPECT_GT(fromDrain.load(), 0);
  controller->setJitterBufferLen(0);
  checkPlayed(false);
}

// What the road from the buffer's thread through the consumers throws (a
// decoder out of memory, say) ends the session with the reason instead of
// the process.
TEST_F(PlayoutThreads, AThrowOnTheBuffersThreadIsStoppedWithTheReason) {
  start(40);
  video->playHook = [](CPMediaFrame&) { throw std::runtime_error("no room for the picture"); };
  std::thread feeder([this] { feed(20, std::chrono::milliseconds(5)); });
  feeder.join();
  ASSERT_TRUE(waitFor([&] {
    for (const RecordingHandler::State& s : handler.states())
      if (s.state == ::STOPPED) return true;
    return false;
  })) << ::testing::PrintToString(handler.stateValues());
  for (const RecordingHandler::State& s : handler.states()) {
    if (s.state != ::STOPPED) continue;
    EXPECT_EQ(s.code, KS_RESULT_FAILURE);
    EXPECT_EQ(s.message, "The stream failed: no room for the picture");
  }
  EXPECT_GT(producer.stops.load(), 0);
}

TEST_F(PlayoutThreads, ReleasesGoOnWithDescriptorsAbove1023InUse) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1100) GTEST_SKIP() << "open-file limit below 1100";
  struct rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(limit.rlim_max, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  std::vector<int> held;
  for (int fd = dup(0); fd >= 0 && fd < 1030; fd = dup(0)) held.push_back(fd);
  ASSERT_FALSE(held.empty());
  ASSERT_GE(held.back(), 1023);
  start(80);
  std::thread feeder([this] { feed(30, std::chrono::milliseconds(5)); });
  feeder.join();
  EXPECT_TRUE(waitFor([&] { return video->played().size() >= 20; }));
  destroy();
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &limit);
}
