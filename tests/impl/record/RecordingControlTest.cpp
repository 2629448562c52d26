// Chunk recording driven by frame times: a player's recording control with
// real recorders writing an archive in a temporary directory, fed through
// the consumer's hand-over with frames of a fixture clip at times the test
// chooses. Each case checks which chunk files hold which frames.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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
  t::RecordingHandler handler_;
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
