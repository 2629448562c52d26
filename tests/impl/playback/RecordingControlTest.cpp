// Recording control in the playback controller: when a recording may start,
// and the rotation of archive chunks through real recorders fed a fixture
// clip re-timed across several chunks, each chunk checked with ffprobe and a
// clean decode.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "impl/playback/MyAudioVideoPlaybackController.h"
#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "impl/record/RecordedFile.h"
#include "impl/record/Recorder.h"
#include "impl/record/RecorderHandOver.h"
#include "ks_player.h"
#include "peers/FakeProducer.h"
#include "peers/GstPayloader.h"
#include "peers/ManualTaskScheduler.h"
#include "peers/MediaFixtures.h"
#include "peers/RecordingHandler.h"

using namespace kestrova::media;
using namespace kestrova::media::test;
using gstpeer::TempDir;
using kestrova::peers::MediaKind;

namespace {

// 2024-01-01 12:00:00 UTC.
const int64_t kNoon = 1704110400;

struct Status {
  RecorderStatus status;
  int64_t chunkTime;
  std::string fileName;
  std::string message;
};

class StatusHandler : public RecordingHandler {
public:
  void onRecordingStatus(const ks_player_recording_status_t* s) override {
    Status status{static_cast<RecorderStatus>(s->status), s->chunk_time, s->file_name ? s->file_name : "",
                  s->message ? s->message : ""};
    std::function<void(const Status&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back(status);
      hook = hook_;
    }
    reported_.notify_all();
    if (hook) hook(status);
  }
  // Forgets the statuses and the hook of an earlier case.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.clear();
    hook_ = nullptr;
  }
  // Runs on whichever thread reports (a writer thread too).
  void setHook(std::function<void(const Status&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<Status> statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  // Waits (at most a minute: a writer thread on a busy machine) until
  // `status` is reported for `fileName`.
  bool waitFor(RecorderStatus status, const std::string& fileName) {
    std::unique_lock<std::mutex> lock(mutex_);
    return reported_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const Status& s : statuses_) {
        if (s.status == status && s.fileName == fileName) return true;
      }
      return false;
    });
  }
private:
  std::function<void(const Status&)> hook_;
  std::mutex mutex_;
  std::condition_variable reported_;
  std::vector<Status> statuses_;
};

class ControllerRecording : public ::testing::Test {
protected:
  void SetUp() override {
    handler.reset();
    env = AdaptiveUsageEnvironment::createNew(scheduler, &handler);
    controller = new MyAudioVideoPlaybackController(*env, &producer, &handler, 0, 0);
    producer.controller = controller;
  }
  void TearDown() override { destroy(); }
  void destroy() {
    if (controller == nullptr) return;
    Medium::close(controller);
    producer.controller = nullptr;
    controller = nullptr;
    env->forceReclaim();
  }
  // Every chunk file written, by chunk time.
  std::map<int64_t, std::string> chunkFiles() {
    std::map<int64_t, std::string> files;
    for (const Status& s : handler.statuses()) {
      if (s.status == RecorderStatus::ENDED && !s.fileName.empty()) files[s.chunkTime] = s.fileName;
    }
    return files;
  }

  ManualTaskScheduler scheduler;
  StatusHandler handler;
  FakeProducer producer;
  AdaptiveUsageEnvironment* env = nullptr;
  AudioVideoPlaybackController* controller = nullptr;
  TempDir dir;
};

}  // namespace

TEST_F(ControllerRecording, StartRefusesOutsidePlayingWithoutANameOrWhileRecording) {
  struct Case {
    const char* name;
    int state;
    bool chunks;
    const char* file;  // nullptr: NULL
    bool recordingFirst;
    bool result;
  } cases[] = {
      {"opened", ::OPENED, false, "a.mov", false, false},
      {"idle", ::IDLE, true, "a.mov", false, false},
      {"playing from server", ::PLAY_FROM_SERVER, false, "a.mov", false, true},
      {"playing from buffer", ::PLAY_FROM_BUFFER, false, "a.mov", false, true},
      {"buffering", ::BUFFERING, false, "a.mov", false, true},
      {"NULL name", ::PLAY_FROM_SERVER, false, nullptr, false, false},
      {"empty name", ::PLAY_FROM_SERVER, false, "", false, false},
      {"second while recording", ::PLAY_FROM_SERVER, false, "b.mov", true, false},
      {"chunks need no name", ::PLAY_FROM_SERVER, true, nullptr, false, true},
      {"second chunk recording", ::PLAY_FROM_SERVER, true, nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    destroy();
    SetUp();
    producer.setBaseDirectory(c.chunks ? dir.file("archive") : "");
    controller->setState(c.state, 0);
    if (c.recordingFirst) {
      ASSERT_TRUE(controller->startRecording(c.chunks ? nullptr : dir.file("first.mov").c_str(), {}));
    }
    std::string file = c.file == nullptr || c.file[0] == '\0' ? "" : dir.file(c.file);
    EXPECT_EQ(controller->startRecording(c.file != nullptr ? file.c_str() : nullptr, {}), c.result);
    EXPECT_EQ(controller->isRecording(), c.result || c.recordingFirst);
    // True when a recorder existed.
    EXPECT_EQ(controller->endRecording(false), c.result || c.recordingFirst);
  }
}

namespace {

// Feeds the clip's frames, repeated, at 5 frames per second from `from` to
// `to` (seconds after noon) through the video consumer's hand-over, as fast
// as the recorders take them.
// `boundary` is the consumer's chunk boundary, kept across calls.
void feedChunks(AudioVideoPlaybackController& controller, const ClipFrames& clip, int64_t from, int64_t to,
                int64_t& boundary, std::atomic<int64_t>* fed = nullptr) {
  RecorderStreamInfo info = clip.info();
  const int64_t stepUs = 200000;
  size_t i = 0;
  for (int64_t us = from * 1000000; us <= to * 1000000; us += stepUs, ++i) {
    const ClipFrame& f = clip.frames[i % clip.frames.size()];
    CPMediaFrame frame = makeFrame(f.bytes, kNoon * 1000000 + us, f.key);
    if (fed != nullptr) fed->store(frame->time.tv_sec);
    RecorderHandOver::run(controller, frame, info, boundary);
    controller.deliverRecordingReports();
  }
}

}  // namespace

TEST_F(ControllerRecording, ChunksRotateEveryThirtySecondsAndStopAtTheEndTime) {
  ClipFrames clip = readClip(MediaKind::H264AacMov);
  ASSERT_FALSE(clip.frames.empty());
  struct Case {
    const char* name;
    int64_t endTime;  // seconds after noon, 0: none
    std::vector<int64_t> chunks;
  } cases[] = {
      {"no end time", 0, {0, 30, 60}},
      {"ends at 12:00:40", 40, {0, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    destroy();
    SetUp();
    producer.setBaseDirectory(dir.file(std::string("archive-") + (c.endTime ? "end" : "open")));
    producer.setWindow(0, c.endTime ? kNoon + c.endTime : 0);
    controller->setState(::PLAY_FROM_SERVER, 0);
    std::atomic<int64_t> fed{0};
    std::atomic<int64_t> successorStartedAt{-1};
    handler.setHook([&](const Status& s) {
      if (s.status == RecorderStatus::STARTED && s.chunkTime == kNoon + 30) successorStartedAt = fed.load();
    });
    ASSERT_TRUE(controller->startRecording(nullptr, {}));
    int64_t boundary = 0;
    feedChunks(*controller, clip, 5, 70, boundary, &fed);
    controller->endRecording(false);
    destroy();
    // The middle chunk's recorder started with the first frame after 12:00:20.
    EXPECT_EQ(successorStartedAt.load(), kNoon + 21);
    std::map<int64_t, std::string> files = chunkFiles();
    std::vector<int64_t> chunks;
    for (const auto& entry : files) chunks.push_back(entry.first - kNoon);
    EXPECT_EQ(chunks, c.chunks);
    for (const auto& entry : files) {
      Probe p = probe(entry.second);
      ASSERT_TRUE(p.ok) << entry.second << ": " << p.error;
      EXPECT_EQ(p.codec, "h264");
      EXPECT_TRUE(p.keys.at(0)) << entry.second;
      EXPECT_GE(p.pts.size(), 30u) << entry.second;
      EXPECT_EQ(decodeErrors(entry.second), "") << entry.second;
    }
  }
}

TEST_F(ControllerRecording, AFrameAfterAGapStartsItsOwnChunkAtOnce) {
  ClipFrames clip = readClip(MediaKind::H264AacMov);
  producer.setBaseDirectory(dir.file("archive"));
  controller->setState(::PLAY_FROM_SERVER, 0);
  ASSERT_TRUE(controller->startRecording(nullptr, {}));
  // 12:00:05 to 12:00:15, then an archive jump to 12:02:10 to 12:02:20.
  int64_t boundary = 0;
  feedChunks(*controller, clip, 5, 15, boundary);
  feedChunks(*controller, clip, 130, 140, boundary);
  controller->endRecording(false);
  destroy();
  std::map<int64_t, std::string> files = chunkFiles();
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(files.count(kNoon), 1u);
  ASSERT_EQ(files.count(kNoon + 120), 1u);
  for (const auto& entry : files) {
    Probe p = probe(entry.second);
    ASSERT_TRUE(p.ok) << entry.second << ": " << p.error;
    // Each part of 10 s at 5 fps lands in its own chunk, none in the other.
    EXPECT_GE(p.pts.size(), 45u) << entry.second;
    EXPECT_LE(p.pts.size(), 51u) << entry.second;
    EXPECT_EQ(decodeErrors(entry.second), "") << entry.second;
  }
}

TEST_F(ControllerRecording, AStatusCallbackMayEndTheRecordingAndStopFinishesTheFile) {
  ClipFrames clip = readClip(MediaKind::H264AacMov);
  controller->setState(::PLAY_FROM_SERVER, 0);
  std::atomic<bool> ended{false};
  handler.setHook([&](const Status& s) {
    // A host ending the recording from its own status callback.
    if (s.status == RecorderStatus::STARTED) ended = controller->endRecording(false);
  });
  const std::string named = dir.file("callback.mov");
  ASSERT_TRUE(controller->startRecording(named.c_str(), {}));
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(controller->isRecording());
  // Until its writer has finished, the ended recording is still the current
  // one; a recording that never saw a key frame keeps no file.
  ASSERT_TRUE(handler.waitFor(RecorderStatus::ENDED, named));
  EXPECT_NE(access(named.c_str(), F_OK), 0);
  EXPECT_NE(access((named + ".tmp").c_str(), F_OK), 0);

  // STOPPED finishes a running recording and keeps its file.
  handler.setHook(nullptr);
  const std::string kept = dir.file("stopped.mov");
  controller->setState(::PLAY_FROM_SERVER, 0);
  ASSERT_TRUE(controller->startRecording(kept.c_str(), {}));
  int64_t boundary = 0;
  feedChunks(*controller, clip, 0, 4, boundary);
  controller->setState(::STOPPED, 0);
  destroy();
  bool endedStopped = false;
  for (const Status& s : handler.statuses()) {
    if (s.status == RecorderStatus::ENDED && s.fileName == kept) {
      endedStopped = true;
      EXPECT_EQ(s.message, "Playback was stopped");
    }
  }
  EXPECT_TRUE(endedStopped);
  Probe p = probe(kept);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_GE(p.pts.size(), 15u);
  EXPECT_EQ(decodeErrors(kept), "");
}

TEST_F(ControllerRecording, TheNextRecordingMayStartFromTheEndedReportOfTheLast) {
  ClipFrames clip = readClip(MediaKind::H264AacMov);
  controller->setState(::PLAY_FROM_SERVER, 0);
  const std::string first = dir.file("first.mov");
  const std::string second = dir.file("second.mov");
  std::atomic<int> restarted{-1};
  handler.setHook([&](const Status& s) {
    // The writer thread reports ENDED; the host starts the next file there.
    if (s.status == RecorderStatus::ENDED && s.fileName == first)
      restarted = controller->startRecording(second.c_str(), {}) ? 1 : 0;
  });
  ASSERT_TRUE(controller->startRecording(first.c_str(), {}));
  int64_t boundary = 0;
  feedChunks(*controller, clip, 0, 2, boundary);
  controller->endRecording(false);
  ASSERT_TRUE(handler.waitFor(RecorderStatus::ENDED, first));
  // The hook runs after ENDED is recorded: wait for its answer.
  for (int i = 0; i < 3000 && restarted.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(restarted.load(), 1);
  handler.setHook(nullptr);
  feedChunks(*controller, clip, 2, 4, boundary);
  controller->endRecording(false);
  ASSERT_TRUE(handler.waitFor(RecorderStatus::ENDED, second));
  destroy();
  for (const std::string& file : {first, second}) {
    Probe p = probe(file);
    ASSERT_TRUE(p.ok) << file << ": " << p.error;
    EXPECT_EQ(decodeErrors(file), "") << file;
  }
}
