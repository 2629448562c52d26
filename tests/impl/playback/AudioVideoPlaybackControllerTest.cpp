/*
 * Drives a playback controller with a recording host handler, a producer that counts calls, and a
 * video and an audio consumer. Frames fed in are looked for in what the consumers played and in
 * the controller's cache; states set on the controller are looked for in what the handler heard.
 * Many tests run code inside a callback, through stateHook or playHook, to pin down which calls
 * may wait for which. States are decided under a strict order: the host hears them in the order
 * they were decided, one callback at a time, and STOPPED ends the sequence.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include "impl/playback/Cache.h"
#include "impl/playback/ControllerFixture.h"
#include "impl/frame/FrameMemoryCounter.h"
#include "ks_player.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

// Adds nothing to the fixture; it only gives the tests their suite name.
class Controller : public ControllerFixture {};

const char* name(int state) {
  switch (state) {
    case ::IDLE: return "IDLE";
    case ::PLAY_FROM_SERVER: return "PLAY_FROM_SERVER";
    case ::PLAY_FROM_BUFFER: return "PLAY_FROM_BUFFER";
    case ::STOPPED: return "STOPPED";
    case ::OPENING: return "OPENING";
    case ::BUFFERING: return "BUFFERING";
    case ::OPENED: return "OPENED";
  }
  return "UNKNOWN";
}

}  // namespace

// Each row puts the controller in `from`, calls setState and checks the report, the stored state
// and the producer's stops. Repeating PLAY_FROM_SERVER or STOPPED is silent, while repeating IDLE,
// OPENED or BUFFERING is reported again. OPENING is stored without a report.
TEST_F(Controller, StateTransitionTable) {
  struct Case {
    int from;
    int to;
    int code;
    bool reported;
    // Equals `to` except in the rows that try to leave STOPPED, where the state stays as it was.
    int stateAfter;
    // 1 only when STOPPED is entered from another state; a second STOPPED must not stop the
    // producer again.
    int stops;
  } cases[] = {
      {::PLAY_FROM_SERVER, ::PLAY_FROM_SERVER, 0, false, ::PLAY_FROM_SERVER, 0},
      {::PLAY_FROM_SERVER, ::OPENING, 0, false, ::OPENING, 0},
      {::PLAY_FROM_SERVER, ::IDLE, 0, true, ::IDLE, 0},
      {::PLAY_FROM_SERVER, ::BUFFERING, 0, true, ::BUFFERING, 0},
      {::PLAY_FROM_SERVER, ::STOPPED, KS_RESULT_FAILURE, true, ::STOPPED, 1},
      {::STOPPED, ::STOPPED, KS_RESULT_FAILURE, false, ::STOPPED, 0},
      {::IDLE, ::STOPPED, 0, true, ::STOPPED, 1},
      {::OPENED, ::STOPPED, KS_RESULT_FAILURE, true, ::STOPPED, 1},
      {::IDLE, ::IDLE, KS_RESULT_RTCP_TIMEOUT, true, ::IDLE, 0},
      {::OPENED, ::OPENED, 0, true, ::OPENED, 0},
      {::BUFFERING, ::BUFFERING, 0, true, ::BUFFERING, 0},
      {::OPENING, ::OPENED, 0, true, ::OPENED, 0},
      {::OPENED, ::PLAY_FROM_SERVER, 0, true, ::PLAY_FROM_SERVER, 0},
      {::IDLE, ::PLAY_FROM_SERVER, 0, true, ::PLAY_FROM_SERVER, 0},
      // STOPPED is a session's last report: nothing follows it.
      {::STOPPED, ::IDLE, KS_RESULT_END_OF_STREAM, false, ::STOPPED, 0},
      {::STOPPED, ::BUFFERING, 0, false, ::STOPPED, 0},
      {::STOPPED, ::PLAY_FROM_SERVER, 0, false, ::STOPPED, 0},
      {::STOPPED, ::OPENED, 0, false, ::STOPPED, 0},
      {::PLAY_FROM_BUFFER, ::IDLE, KS_RESULT_END_OF_CHUNK, true, ::IDLE, 0},
  };
  // Otherwise entering STOPPED would pause as well and add an IDLE report, and a row could no
  // longer expect at most one.
  producer.pauseOnStop = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name(c.from)) + " -> " + name(c.to));
    // setState cannot lead out of STOPPED, where some rows end, so the starting state is forced
    // with reportState. What that call itself reports or stops is cleared before the step under
    // test.
    controller->reportState(c.from, 0);
    handler.clear();
    producer.stops = 0;
    errno = 0;  // a code of 0 reports errno
    controller->setState(c.to, c.code);
    auto states = handler.states();
    // Fatal on a mismatch, since states[0] is read next.
    ASSERT_EQ(c.reported ? 1u : 0u, states.size());
    if (c.reported) {
      EXPECT_EQ(c.to, states[0].state);
      EXPECT_EQ(c.code, states[0].code);
    }
    EXPECT_EQ(c.stateAfter, controller->state());
    EXPECT_EQ(c.stops, producer.stops.load());
  }
}

TEST_F(Controller, OpeningAfterPlayFromServerIsSilentAndPlayIsReportedAgain) {
  controller->setState(::PLAY_FROM_SERVER, 0);
  // OPENING makes no report but replaces the stored state. Without that the next PLAY_FROM_SERVER
  // would count as a repeat and be swallowed.
  controller->setState(::OPENING, 0);
  controller->setState(::PLAY_FROM_SERVER, 0);
  EXPECT_EQ((std::vector<int>{::PLAY_FROM_SERVER, ::PLAY_FROM_SERVER}), handler.stateValues());
}

TEST_F(Controller, StateWithoutCodeCarriesErrnoAndResultMessage) {
  // The message and errno must both be in place before setState, which picks them up for the
  // report because the code is 0.
  env->setResultMsg("connect failed");
  errno = ECONNREFUSED;
  controller->setState(::STOPPED, 0);
  auto states = handler.states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(::STOPPED, states.back().state);
  EXPECT_EQ(ECONNREFUSED, states.back().code);
  EXPECT_EQ("connect failed", states.back().message);
  // The errno value goes into the report only; the controller's own result code stays 0.
  EXPECT_EQ(0, controller->resultCode());
}

TEST_F(Controller, EnteringStoppedPausesFirstSoTheHostHearsIdleThenStopped) {
  controller->setState(::PLAY_FROM_SERVER, 0);
  handler.clear();
  controller->setState(::STOPPED, 0);
  // STOPPED is the last thing a host hears, so the IDLE that comes from pausing has to be
  // delivered ahead of it.
  EXPECT_EQ((std::vector<int>{::IDLE, ::STOPPED}), handler.stateValues());
  EXPECT_EQ(::STOPPED, controller->state());
  EXPECT_EQ(1, producer.stops.load());
  EXPECT_FALSE(controller->isReceiving());
}

TEST_F(Controller, StoppedFromInsideItsOwnReportIsNotRepeated) {
  // The nested call during IDLE arrives when the stop has begun but STOPPED is not yet reported.
  // It must be recognised as the same stop, or the producer would be stopped twice and STOPPED
  // heard twice.
  handler.stateHook = [&](int state) {
    if (state == ::IDLE || state == ::STOPPED) controller->setState(::STOPPED, KS_RESULT_FAILURE);
  };
  controller->setState(::STOPPED, KS_RESULT_FAILURE);
  // Taken off so that a later report, for example during teardown, does not run it again.
  handler.stateHook = nullptr;
  EXPECT_EQ((std::vector<int>{::IDLE, ::STOPPED}), handler.stateValues());
  EXPECT_EQ(1, producer.stops.load());
}

TEST_F(Controller, ConcurrentStoppedIsReportedAndActedOnOnce) {
  for (int round = 0; round < 20; ++round) {
    // Undoes the previous round: reportState leads out of STOPPED, and clearing the pause lets the
    // next stop report IDLE again, as pausing twice reports only once.
    controller->reportState(::PLAY_FROM_SERVER, 0);
    controller->setPaused(false);
    handler.clear();
    producer.stops = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        controller->setState(::STOPPED, KS_RESULT_FAILURE);
      });
    go = true;
    // Any of the four may be the one delivering the reports, so all must be done before the
    // handler is read.
    for (auto& t : threads) t.join();
    ASSERT_EQ((std::vector<int>{::IDLE, ::STOPPED}), handler.stateValues());
    ASSERT_EQ(1, producer.stops.load());
  }
}

TEST_F(Controller, NoControllerLockIsHeldWhileTheHostHearsAState) {
  // The host's state callback waits for another thread that uses the
  // controller; that thread must not block on anything the report holds.
  handler.stateHook = [&](int) {
    // launch::async forces a real second thread; a deferred call would not run during wait_for and
    // could not show a block.
    auto other = std::async(std::launch::async, [&] {
      controller->isPaused();
      controller->state();
      controller->setSpeed(2.0f);
      controller->leaseConsumer(1);
      controller->cacheRange();
      return controller->hasConsumers();
    });
    // A call that waited for this callback would wait the whole minute.
    EXPECT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(60)));
  };
  // The first played frame triggers the PLAY_FROM_SERVER report, and with it the hook, on this
  // thread.
  feed(video, true, 100);
  handler.stateHook = nullptr;
  EXPECT_EQ((std::vector<int>{::PLAY_FROM_SERVER}), handler.stateValues());
}

TEST_F(Controller, FirstFramePlayedWhileNotPausedReportsPlayFromServerOnce) {
  feed(video, true, 100);
  feed(video, false, 100, 40000);
  feed(audio, true, 100, 50000);
  EXPECT_EQ((std::vector<int>{::PLAY_FROM_SERVER}), handler.stateValues());
  // Once playing, later frames ask for nothing.
  EXPECT_EQ(1, producer.rtcpActivity.load());
  EXPECT_EQ(2u, video->played().size());
  EXPECT_EQ(1u, audio->played().size());
}

TEST_F(Controller, PausedFramesReachTheConsumerWithoutPlayFromServer) {
  controller->setPaused(true);
  feed(video, true, 100);
  EXPECT_EQ((std::vector<int>{::IDLE}), handler.stateValues());
  EXPECT_EQ(1u, video->played().size());
  // Step mode plays while paused.
  producer.stepMode = true;
  feed(video, true, 101);
  feed(video, false, 101, 40000);
  EXPECT_EQ((std::vector<int>{::IDLE, ::PLAY_FROM_SERVER}), handler.stateValues());
  // Each stepped frame asks again and keeps the RTCP watchdog alive, though
  // only the first is reported.
  EXPECT_EQ(2, producer.rtcpActivity.load());
}

TEST_F(Controller, SetPausedReportsIdleOnlyWhenPausing) {
  controller->setPaused(true);
  controller->setPaused(true);
  controller->setPaused(false);
  controller->setPaused(false);
  // One report from four calls: the repeated pause changes nothing, and leaving the pause is
  // silent because playing is reported by the first frame that plays.
  EXPECT_EQ((std::vector<int>{::IDLE}), handler.stateValues());
}

TEST_F(Controller, AudioStopsAtOtherSpeedsOnceServerPlays) {
  // Brings the controller to PLAY_FROM_SERVER, where audio is held back at speeds other than 1.0.
  feed(video, true, 100);
  ASSERT_TRUE(controller->setSpeed(2.0f));
  feed(audio, true, 100, 10000);
  feed(video, false, 100, 40000);
  EXPECT_EQ(0u, audio->played().size());
  EXPECT_EQ(2u, video->played().size());
  ASSERT_TRUE(controller->setSpeed(1.0f));
  feed(audio, true, 100, 50000);
  EXPECT_EQ(1u, audio->played().size());
  producer.stepMode = true;
  // Step mode silences audio even at normal speed, so the count stays at 1.
  feed(audio, true, 100, 60000);
  EXPECT_EQ(1u, audio->played().size());
}

TEST_F(Controller, SpeedOfZeroOrBelowIsRefused) {
  ASSERT_TRUE(controller->setSpeed(0.5f));
  // -0.0f compares equal to 0.0f, so it has to be refused too. A refused value leaves the earlier
  // speed in force.
  for (float bad : {0.0f, -1.0f, -0.0f}) {
    EXPECT_FALSE(controller->setSpeed(bad));
    EXPECT_EQ(0.5f, controller->speed());
  }
}

TEST_F(Controller, DeliverFlagFollowsWindowDirectionAndStoreMode) {
  struct Case {
    // Both ends belong to the window: 1000 and 2000 are delivered, 999 and 2001 are not. A 0
    // leaves that side open, so an end of 0 lets 999999 through.
    int64_t start, end;
    // With -1 the window runs downward: start is the latest second and end the earliest, so 2000
    // to 1000 delivers 1500 but neither 2001 nor 999.
    int direction;
    bool store;
    // A frame at second 0 is delivered even though the window starts at 1000.
    long seconds;
    bool deliver;
  } cases[] = {
      {1000, 2000, 1, false, 999, false},   {1000, 2000, 1, false, 1000, true},
      {1000, 2000, 1, false, 2000, true},   {1000, 2000, 1, false, 2001, false},
      {0, 2000, 1, false, 5, true},         {1000, 0, 1, false, 999999, true},
      {2000, 1000, -1, false, 2001, false}, {2000, 1000, -1, false, 1500, true},
      {2000, 1000, -1, false, 999, false},  {1000, 2000, 1, false, 0, true},
      {0, 0, 1, true, 1500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    producer.setWindow(c.start, c.end);
    producer.setStoreMode(c.store);
    controller->setDirection(c.direction);
    size_t before = video->played().size();
    feed(video, true, c.seconds);
    auto played = video->played();
    // The frame reaches the consumer in every row; the window and store mode only decide its play
    // flag.
    ASSERT_EQ(before + 1, played.size());
    EXPECT_EQ(c.deliver, played.back().play);
  }
}

TEST_F(Controller, FramesNotFromTheServerAreNeverShown) {
  CPMediaFrame frame(new MediaFrame(controller->memoryCounter()));
  frame->assign(reinterpret_cast<const uint8_t*>("K"), 1);
  frame->mediaType = 1;
  frame->time = {100, 0};
  // The second argument says the frame does not come from the server: the consumer gets it with
  // the play flag off, and the cache does not take it.
  controller->deliverFrame(frame, false);
  ASSERT_EQ(1u, video->played().size());
  EXPECT_FALSE(video->played()[0].play);
  EXPECT_EQ(0u, controller->cache()->frameCount());
}

TEST_F(Controller, KeyFrameWaitAfterJumpIntoCache) {
  feed(video, true, 100);
  feed(video, false, 101);
  // The jump lands on a cached frame, so the next live video frame does not continue what was
  // shown last. Video has to wait for a key frame, which can be decoded without earlier frames.
  ASSERT_TRUE(controller->seekCache(100, false));
  EXPECT_TRUE(controller->isWaitingForKeyFrame());
  handler.clear();
  size_t videoBefore = video->played().size();
  feed(video, false, 102);
  feed(audio, true, 102);
  auto logs = handler.logs();
  // One log for two frames: the dropped video frame writes it, while audio passes without waiting.
  ASSERT_EQ(1u, logs.size());
  EXPECT_EQ("Still waiting for key frame\n", logs[0]);
  EXPECT_EQ(videoBefore, video->played().size());
  EXPECT_EQ(1u, audio->played().size());
  feed(video, true, 103);
  feed(video, false, 103, 40000);
  EXPECT_FALSE(controller->isWaitingForKeyFrame());
  // The key frame ends the wait and is played itself, and so is the dependent frame after it.
  EXPECT_EQ(videoBefore + 2, video->played().size());
}

TEST_F(Controller, JumpOutsideTheCacheOfALiveStreamStartsNoWait) {
  feed(video, true, 100);
  // The target is not cached and a live stream cannot go there, so nothing changes and the next
  // live frame still follows the last one.
  EXPECT_FALSE(controller->seekCache(500, false));
  EXPECT_FALSE(controller->isWaitingForKeyFrame());
  // An archive stream continues from the server at the target: wait.
  EXPECT_FALSE(controller->seekCache(500, true));
  EXPECT_TRUE(controller->isWaitingForKeyFrame());
}

TEST_F(Controller, FramesNumberedPerConsumerIncludingDroppedOnes) {
  controller->seekCache(0, true);  // archive: wait for a key frame
  feed(video, false, 100);         // dropped, still numbered
  feed(video, true, 100);
  feed(audio, true, 100);
  feed(audio, true, 100);
  auto v = video->played();
  auto a = audio->played();
  ASSERT_EQ(1u, v.size());
  // The dropped frame took number 0, so the gap shows the consumer that something is missing.
  // Audio has its own count and starts at 0.
  EXPECT_EQ(1, v[0].sequenceNumber);
  ASSERT_EQ(2u, a.size());
  EXPECT_EQ(0, a[0].sequenceNumber);
  EXPECT_EQ(1, a[1].sequenceNumber);
}

TEST_F(Controller, EmptyUnitsMakeNoFrameAndNoNumber) {
  const uint8_t byte = 'K';
  struct timeval time = {100, 0};
  // The pointer is valid and only the length is 0, so it is the length that marks the unit as
  // empty. The frame after it still gets number 0.
  video->addData(&byte, 0, time, true, nullptr);
  feed(video, true, 100);
  auto v = video->played();
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(0, v[0].sequenceNumber);
}

TEST_F(Controller, BufferRangeIsReportedForFramesCachedWhilePaused) {
  feed(video, true, 100);
  controller->setPaused(true);
  feed(video, false, 101);
  auto ranges = handler.ranges();
  // The frame at 100 was cached while playing and reported no range; only the one at 101, cached
  // during the pause, reports 100 to 101.
  ASSERT_EQ(1u, ranges.size());
  EXPECT_EQ(100, ranges[0].first.tv_sec);
  EXPECT_EQ(101, ranges[0].last.tv_sec);
  // Not receiving (a paused live stream): nothing cached, nothing reported.
  controller->setReceiving(false);
  feed(video, false, 102);
  EXPECT_EQ(1u, handler.ranges().size());
  EXPECT_EQ(2u, controller->cache()->frameCount());
}

TEST_F(Controller, CacheByteTotalStaysExactOverPauseResumeCycles) {
  // The byte limit is given when the controller is built, so the one from the fixture has to go
  // first.
  destroy();
  build(10000);
  const size_t size = 1000;
  // Runs on through all cycles, so no two frames share a time.
  long t = 100;
  for (int cycle = 0; cycle < 50; ++cycle) {
    for (int i = 0; i < 7; ++i) feed(video, i == 0, t++, 0, size);
    // Paused live stream: frames still flow to the consumer, but not into the cache.
    controller->setReceiving(false);
    controller->setPaused(true);
    for (int i = 0; i < 9; ++i) feed(video, i == 0, t++, 0, size);
    controller->setPaused(false);
    controller->setReceiving(true);
    size_t held = controller->cache()->frameCount();
    // The counter must match the frames held to the byte: the nine that bypassed the cache may
    // leave nothing behind, or the error would grow with each cycle.
    ASSERT_EQ(static_cast<int64_t>(held * size), controller->memoryCounter()->bytes()) << cycle;
    // 10000 bytes hold ten frames of 1000; the bound allows for one more.
    ASSERT_LE(held, 11u) << cycle;
    // The seven frames just received fit within the limit, so at least these must still be there.
    ASSERT_GE(held, 7u) << cycle;
  }
}

TEST_F(Controller, CacheLimitZeroHoldsNothingButFramesStillPlay) {
  destroy();
  build(0);
  feed(video, true, 100);
  EXPECT_EQ(0u, controller->cache()->frameCount());
  EXPECT_EQ(0, controller->memoryCounter()->bytes());
  EXPECT_EQ(1u, video->played().size());
  // An empty cache has no first or last frame, and its range reads as zeros.
  TimeRange range = controller->cacheRange();
  EXPECT_EQ(0, range.first.tv_sec);
  EXPECT_EQ(0, range.last.tv_sec);
}

TEST_F(Controller, RemovedConsumerIsNotLeftWhileAnotherThreadPlaysIntoIt) {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  // Keeps the player thread inside play() until the test lets it go, so that the removal has a
  // play to wait for.
  video->playHook = [&](CPMediaFrame&) {
    std::unique_lock<std::mutex> lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread player([&] { feed(video, true, 100); });
  {
    std::unique_lock<std::mutex> lock(m);
    // The remover may start only once the play is running; an earlier removal would find nothing
    // to wait for.
    cv.wait(lock, [&] { return inside; });
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    controller->removeConsumer(video);
    removed = true;
  });
  // Time for a removal that does not wait to show itself. If the remover is merely slow to start,
  // the check below still holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed.load());
  {
    std::lock_guard<std::mutex> lock(m);
    // Changed under the mutex so that the waiting hook cannot miss it between testing the flag and
    // going to sleep.
    release = true;
  }
  cv.notify_all();
  player.join();
  remover.join();
  EXPECT_TRUE(removed.load());
  video->playHook = nullptr;
  feed(video, true, 101);
  // Still the one frame from before the removal: what is fed afterwards no longer reaches the
  // consumer.
  EXPECT_EQ(1u, video->played().size());
}

TEST_F(Controller, ConsumerRemovedFromInsideItsOwnPlayDoesNotWaitForItself) {
  // The removal runs on the thread that is playing into this consumer, so waiting for the play to
  // end would be a deadlock.
  video->playHook = [&](CPMediaFrame&) { controller->removeConsumer(video); };
  feed(video, true, 100);
  // 1 is the video media type; its consumer is gone while audio keeps hasConsumers true.
  EXPECT_FALSE(controller->leaseConsumer(1));
  EXPECT_TRUE(controller->hasConsumers());
  controller->removeConsumer(audio);
  EXPECT_FALSE(controller->hasConsumers());
}

TEST_F(Controller, StartRecordingIsRefusedOutsidePlayingStates) {
  for (int state : {::IDLE, ::OPENED, ::OPENING, ::STOPPED}) {
    controller->reportState(state, 0);
    EXPECT_FALSE(controller->startRecording("/tmp/x.mov", {})) << name(state);
  }
  // A refused start leaves nothing behind: there is no recorder to find and no recording to end.
  EXPECT_EQ(nullptr, controller->recorderFor(100));
  EXPECT_FALSE(controller->endRecording(true));
  EXPECT_FALSE(controller->isRecording());
}

TEST_F(Controller, ReportsReachTheHostInTheOrderTheyWereDecided) {
  // While the host is still hearing IDLE, another thread's OPENED waits.
  std::atomic<bool> idleHeard{false};
  std::atomic<bool> openedBeforeIdleEnded{false};
  std::thread other;
  handler.stateHook = [&](int state) {
    if (state == ::IDLE) {
      other = std::thread([&] { controller->setState(::OPENED, 0); });
      // Leaves the other thread time to overtake. idleHeard is set only at the end of this
      // callback, so an OPENED heard before then is caught.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      idleHeard = true;
    } else if (state == ::OPENED && !idleHeard.load()) {
      openedBeforeIdleEnded = true;
    }
  };
  controller->setState(::IDLE, 0);
  // The IDLE callback ran on this thread within setState, so the thread has been started by now.
  other.join();
  handler.stateHook = nullptr;
  EXPECT_FALSE(openedBeforeIdleEnded.load());
  EXPECT_EQ((std::vector<int>{::IDLE, ::OPENED}), handler.stateValues());

  // Racing reporters: the last state the host heard is the state stored.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    // OPENING and STOPPED are left out on purpose: the first is stored without being heard, and
    // the second would silence the rounds that follow.
    for (int state : {::IDLE, ::OPENED, ::BUFFERING, ::PLAY_FROM_BUFFER})
      threads.emplace_back([&, state] {
        for (int i = 0; i < 5; ++i) controller->setState(state, 0);
      });
    for (auto& t : threads) t.join();
    // Holds only if storing a state and taking its place in the order of reports are one step.
    // Otherwise one thread's state could be stored last while another's is heard last.
    ASSERT_EQ(controller->state(), handler.stateValues().back());
  }
}

TEST_F(Controller, CachedFrameMayOutliveItsController) {
  CPMediaFrame kept;
  video->playHook = [&](CPMediaFrame& f) { kept = f; };
  feed(video, true, 100);
  // Makes sure the frame really has bytes on the counter, without which its release after
  // destroy() would prove nothing.
  ASSERT_TRUE(kept->isCounted());
  video->playHook = nullptr;
  destroy();
  kept.reset();  // gives its bytes back to a counter the controller let go
}

TEST_F(Controller, StateDecidedWhileTheHostHearsAnotherDoesNotWaitForIt) {
  // The host, inside its PLAY_FROM_SERVER callback, waits for another thread
  // that pauses the player (a control call holding the player's lock would
  // wait the same way). That thread's IDLE must not wait for the callback.
  std::future_status paused = std::future_status::timeout;
  handler.stateHook = [&](int state) {
    if (state != ::PLAY_FROM_SERVER) return;
    // The pausing thread finds a delivery under way, leaves its IDLE to the delivering thread and
    // returns. The future is destroyed at the end of the hook and waits for that thread, which is
    // harmless only because the pause does not wait for this callback.
    auto other = std::async(std::launch::async, [&] { controller->setPaused(true); });
    paused = other.wait_for(std::chrono::seconds(60));
    EXPECT_EQ(1u, handler.states().size());  // IDLE comes after this callback
  };
  feed(video, true, 100);
  handler.stateHook = nullptr;
  EXPECT_EQ(std::future_status::ready, paused);
  EXPECT_EQ((std::vector<int>{::PLAY_FROM_SERVER, ::IDLE}), handler.stateValues());
  EXPECT_EQ(::IDLE, controller->state());
}

TEST_F(Controller, StateDecidedInsideACallbackOnItsThreadIsHeardAfterEarlierOnes) {
  handler.stateHook = [&](int state) {
    // Already inside a delivery, so IDLE is queued and comes after the OPENED callback has
    // returned. The outer setState delivers it too, so both are heard when that call ends.
    if (state == ::OPENED) controller->setState(::IDLE, 0);
  };
  controller->setState(::OPENED, 0);
  handler.stateHook = nullptr;
  EXPECT_EQ((std::vector<int>{::OPENED, ::IDLE}), handler.stateValues());
}

TEST_F(Controller, HandedOffStateWaitsForItsDeliveryWhenTheHandlerAsks) {
  // As a player's control call: the pause returns only after the host,
  // busy with PLAY_FROM_SERVER on another thread, heard its IDLE.
  handler.waitForHandOff = true;
  // Lives outside the hook because the destructor of a future from std::async waits for its task.
  // Inside the hook, the callback would wait for the pause and the pause for the callback.
  std::future<std::vector<int>> heardWhenPaused;
  std::atomic<bool> pausedDuringCallback{false};
  handler.stateHook = [&](int state) {
    if (state != ::PLAY_FROM_SERVER) return;
    heardWhenPaused = std::async(std::launch::async, [&] {
      controller->setPaused(true);
      return handler.stateValues();
    });
    // Must time out: the pause may not return while PLAY_FROM_SERVER is still being heard.
    pausedDuringCallback =
        heardWhenPaused.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  };
  feed(video, true, 100);
  handler.stateHook = nullptr;
  EXPECT_FALSE(pausedDuringCallback.load());
  // An invalid future means the hook did not run, and get() may not be called on it.
  ASSERT_TRUE(heardWhenPaused.valid());
  // The list was read right after setPaused returned, so finding IDLE in it shows that the call
  // waited for the delivery.
  EXPECT_EQ((std::vector<int>{::PLAY_FROM_SERVER, ::IDLE}), heardWhenPaused.get());
}
