// Chunk recording driven by frame times: a player's recording control with
// real recorders writing an archive in a temporary directory, fed through
// the consumer's hand-over with frames of a fixture clip at times the test
// chooses. Each case checks which chunk files hold which frames.

#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "impl/record/RecordedFile.h"
#include "impl/record/Recorder.h"
#include "impl/record/RecorderHandOver.h"
#include "impl/record/RecordingControl.h"
#include "peers/GstPayloader.h"
#include "peers/MediaFixtures.h"
#include "peers/RecordingHandler.h"

using namespace kestrova::media;
using gstpeer::TempDir;
using kestrova::media::test::ClipFrames;
using kestrova::peers::MediaKind;
namespace t = kestrova::media::test;

namespace {

// 2024-01-31 12:00:00 UTC.
const int64_t kNoon = 1706702400;
const int kRate = 15;

// Counts the ERROR reports.
class StatusCounter : public t::RecordingHandler {
public:
  void onRecordingStatus(const ks_player_recording_status_t* s) override {
    if (s->status != static_cast<int>(RecorderStatus::ERROR)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++errors_;
    }
    changed_.notify_all();
  }
  int errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  bool waitErrors(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return errors_ >= n; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int errors_ = 0;
};

// What the hand-over needs of a controller.
struct Control {
  RecordingControl& control;
  Mutex& recorderMutex() { return control.mutex(); }
  Recorder* recorderFor(int64_t seconds) { return control.recorderFor(seconds); }
};

class RecordingControlTest : public ::testing::Test {
protected:
  void SetUp() override {
    clip_ = t::readClip(MediaKind::H264AacMov);
    ASSERT_EQ(clip_.frames.size() % 15, 0u) << "whole GOPs, so the clip loops at a key frame";
    base_ = dir_.file("7");
    control_.reset(new RecordingControl(&handler_, [this] { return base_; }, [this] { return end_; }));
    ASSERT_TRUE(control_->start(nullptr, {}));
  }

  // Frames at kRate per second over [from, to) seconds after noon.
  void play(int64_t from, int64_t to) {
    Control hook{*control_};
    RecorderStreamInfo info = clip_.info();
    for (int64_t i = from * kRate; i < to * kRate; ++i) {
      const t::ClipFrame& f = clip_.frames[static_cast<size_t>(i) % clip_.frames.size()];
      const int64_t us = (kNoon + i / kRate) * 1000000 + (i % kRate) * 1000000 / kRate;
      CPMediaFrame frame = t::makeFrame(f.bytes, us, f.key);
      RecorderHandOver::run(hook, frame, info, boundary_);
      control_->deliverReports();
    }
  }

  // Ends the recording and returns the chunk files kept with their packet
  // counts, by chunk start in seconds after noon.
  std::map<int64_t, size_t> finish() {
    control_->end(false);
    control_->shutdown();
    std::map<int64_t, size_t> kept;
    for (int64_t c = -60; c <= 180; c += 30) {
      ArchiveLayout::Paths paths;
      ArchiveLayout::paths(base_, kNoon + c, paths);
      if (!t::fileExists(paths.file)) continue;
      t::Probe p = t::probe(paths.file);
      EXPECT_TRUE(p.ok) << paths.file << ": " << p.error;
      EXPECT_EQ(t::decodeErrors(paths.file), "") << paths.file;
      kept[c] = p.pts.size();
    }
    return kept;
  }

  TempDir dir_;
  ClipFrames clip_;
  std::string base_;
  int64_t end_ = 0;
  int64_t boundary_ = 0;
  StatusCounter handler_;
  std::unique_ptr<RecordingControl> control_;
};

}  // namespace

TEST_F(RecordingControlTest, SteadyFramesFillTheirOwnSlots) {
  // 12:00:05 to 12:01:10: chunks 12:00:00, 12:00:30 and 12:01:00, each
  // beginning at the first key frame of its slot.
  play(5, 70);
  std::map<int64_t, size_t> kept = finish();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], 25u * kRate);
  EXPECT_EQ(kept[30], 30u * kRate);
  EXPECT_EQ(kept[60], 10u * kRate);
}

TEST_F(RecordingControlTest, NoChunkIsStartedPastTheRequestedEnd) {
  end_ = kNoon + 40;
  play(5, 70);
  std::map<int64_t, size_t> kept = finish();
  EXPECT_EQ(kept.count(60), 0u);
  EXPECT_EQ(kept.count(0), 1u);
  EXPECT_EQ(kept.count(30), 1u);
}

TEST_F(RecordingControlTest, AStartInTheLastSecondsOfASlotFilesItsFramesThere) {
  // The first frame at 12:00:25: its five seconds belong to 12:00:00.
  play(25, 40);
  std::map<int64_t, size_t> kept = finish();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], 5u * kRate);
  EXPECT_EQ(kept[30], 10u * kRate);
}

TEST_F(RecordingControlTest, AResumeAfterAGapInTheLastSecondsOfASlotFilesItsFramesThere) {
  // 12:00:05 to 12:00:12, nothing for over a minute, then 12:01:25 on.
  play(5, 12);
  play(85, 95);
  std::map<int64_t, size_t> kept = finish();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], 7u * kRate);
  EXPECT_EQ(kept[60], 5u * kRate);
  EXPECT_EQ(kept[90], 5u * kRate);
}

TEST_F(RecordingControlTest, AClockThatStepsBackStartsTheChunkOfTheNewTime) {
  // 12:02:05 to 12:02:40, then the clock goes back two minutes: 12:00:10
  // to 12:00:45 are recorded in their own chunks at their own pace.
  play(125, 160);
  play(10, 45);
  std::map<int64_t, size_t> kept = finish();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[120], 25u * kRate);
  EXPECT_EQ(kept[150], 10u * kRate);
  EXPECT_EQ(kept[0], 20u * kRate);
  EXPECT_EQ(kept[30], 15u * kRate);
}

TEST_F(RecordingControlTest, AFullDiskKeepsEachChunksFragmentsAndBacksOff) {
  // Files may grow to 100 KiB only: every chunk fails after its first
  // fragments. Each keeps them; the next attempt waits for the next chunk,
  // then skips one, then three. Each attempt fails within its first
  // seconds; the frames after the failure come once it is known.
  int errors = -1;
  {
    t::FileSizeLimit full(100 * 1024);
    ASSERT_TRUE(full.set());
    play(5, 10);
    ASSERT_TRUE(handler_.waitErrors(1));
    play(10, 35);
    ASSERT_TRUE(handler_.waitErrors(2));
    play(35, 95);
    ASSERT_TRUE(handler_.waitErrors(3));
    play(95, 130);
    control_->end(false);
    control_->shutdown();
    errors = handler_.errors();
  }
  EXPECT_EQ(errors, 3) << "one report per attempt: 12:00:00, 12:00:30, 12:01:30";
  std::map<int64_t, size_t> kept = finish();
  ASSERT_EQ(kept.size(), 3u) << ::testing::PrintToString(kept);
  for (int64_t c : {0, 30, 90}) EXPECT_GE(kept[c], static_cast<size_t>(kestrova::peers::kFixtureGop)) << c;
}

TEST_F(RecordingControlTest, ChunksLeftByAKillGetTheirFinalNamesAtTheNextStart) {
  play(5, 20);
  control_->end(false);
  control_->shutdown();
  ArchiveLayout::Paths paths;
  ArchiveLayout::paths(base_, kNoon, paths);
  ASSERT_TRUE(t::fileExists(paths.file));
  // As a kill leaves it: the fragments under the temporary name, beside an
  // empty one of a successor that had no frame yet.
  ASSERT_EQ(rename(paths.file.c_str(), (paths.file + ".tmp").c_str()), 0);
  ArchiveLayout::Paths next;
  ArchiveLayout::paths(base_, kNoon + 30, next);
  { std::ofstream(next.file + ".tmp"); }
  control_.reset(new RecordingControl(&handler_, [this] { return base_; }, [this] { return end_; }));
  ASSERT_TRUE(control_->start(nullptr, {}));
  EXPECT_TRUE(t::fileExists(paths.file));
  EXPECT_FALSE(t::fileExists(paths.file + ".tmp"));
  EXPECT_FALSE(t::fileExists(next.file)) << "nothing recorded, nothing to finish";
  std::map<int64_t, size_t> kept = finish();
  EXPECT_EQ(kept[0], 15u * kRate);
}
