// Chunk recording driven by frame times: a player's recording control with
// real recorders writing an archive in a temporary directory, fed through
// the consumer's hand-over with frames of a fixture clip at times the test
// chooses. Each case checks which chunk files hold which frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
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
#include "impl/record/RecordingTags.h"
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

// Counts the ERROR reports and keeps their messages.
class StatusCounter : public t::RecordingHandler {
public:
  void onRecordingStatus(const ks_player_recording_status_t* s) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all_.push_back({s->status, s->file_name != nullptr ? s->file_name : ""});
    }
    if (s->status != static_cast<int>(RecorderStatus::ERROR)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++errors_;
      messages_.push_back(s->message != nullptr ? s->message : "");
    }
    changed_.notify_all();
  }
  int errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Every report: status and file name ("" for none).
  std::vector<std::pair<int, std::string>> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return all_;
  }
  bool waitErrors(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return errors_ >= n; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int errors_ = 0;
  std::vector<std::string> messages_;
  std::vector<std::pair<int, std::string>> all_;
};

// The clip of a camera whose key frames come every four seconds: 8 s at
// kRate, so it loops at a key frame too.
ClipFrames fourSecondGops(const TempDir& dir) {
  const std::string path = dir.file("gop4.mov");
  t::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=15 -t 8 -c:v libx264 "
                "-g 60 -keyint_min 60 -sc_threshold 0 -bf 0 -pix_fmt yuv420p -an '" + path + "'");
  return t::readClip(path);
}

// Times of the first and last picture of a recorded file, in seconds since
// the epoch: the start time of its tags plus the pictures' time stamps.
struct Span {
  double first = 0;
  double last = 0;
};

Span pictureSpan(const std::string& file) {
  t::Probe p = t::probe(file);
  EXPECT_TRUE(p.ok) << file << ": " << p.error;
  RecordingTags::Metadata tags;
  RecordingTags::read("title", p.tags["title"].asString(), tags);
  const double start = static_cast<double>(RecordingTags::clipStart(tags));
  EXPECT_GT(start, 0) << file;
  Span span;
  if (p.pts.empty()) return span;
  span.first = start + static_cast<double>(*std::min_element(p.pts.begin(), p.pts.end())) / 90000.0;
  span.last = start + static_cast<double>(*std::max_element(p.pts.begin(), p.pts.end())) / 90000.0;
  return span;
}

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

  // The chunk files kept, by chunk start in seconds after noon.
  std::map<int64_t, std::string> files() {
    std::map<int64_t, std::string> found;
    for (int64_t c = -60; c <= 180; c += 30) {
      ArchiveLayout::Paths paths;
      ArchiveLayout::paths(base_, kNoon + c, paths);
      if (t::fileExists(paths.file)) found[c] = paths.file;
    }
    return found;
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

TEST_F(RecordingControlTest, EveryChunkHoldsOnlyPicturesOfItsSlotWithKeyFramesFourSecondsApart) {
  // Key frames at every fourth second after noon: 12:00:28, then 12:00:32.
  // Started in the last seconds of the slot from 12:00:00, with and without
  // a key frame left in it.
  clip_ = fourSecondGops(dir_);
  ASSERT_EQ(clip_.frames.size(), 120u);
  for (int64_t from : {21, 25, 29}) {
    SCOPED_TRACE(from);
    TempDir run;
    base_ = run.file("7");
    boundary_ = 0;
    control_.reset(new RecordingControl(&handler_, [this] { return base_; }, [this] { return end_; }));
    ASSERT_TRUE(control_->start(nullptr, {}));
    play(from, 70);
    std::map<int64_t, size_t> kept = finish();
    std::map<int64_t, std::string> chunks = files();
    const int64_t firstKey = (from + 3) / 4 * 4;
    EXPECT_EQ(kept.count(0), firstKey < 30 ? 1u : 0u) << "only a key frame in its slot begins a chunk";
    ASSERT_EQ(kept.count(30), 1u);
    ASSERT_EQ(kept.count(60), 1u);
    for (const auto& chunk : chunks) {
      Span span = pictureSpan(chunk.second);
      const double slot = static_cast<double>(kNoon + chunk.first);
      EXPECT_GE(span.first, slot) << chunk.second << ": first picture at " << span.first - slot << " s into its slot";
      EXPECT_LT(span.last, slot + 30) << chunk.second << ": last picture at " << span.last - slot << " s into its slot";
    }
    // Each begins at the first key frame of its slot.
    if (firstKey < 30) {
      EXPECT_DOUBLE_EQ(pictureSpan(chunks[0]).first, static_cast<double>(kNoon + firstKey));
    }
    EXPECT_DOUBLE_EQ(pictureSpan(chunks[30]).first, static_cast<double>(kNoon + 32));
    EXPECT_DOUBLE_EQ(pictureSpan(chunks[60]).first, static_cast<double>(kNoon + 60));
  }
}

TEST_F(RecordingControlTest, AFailedWriteInASlotsLastSecondsLeavesTheNextChunkToItsOwnSlot) {
  // Files may hold about 1.5 s of this clip: the chunk from 12:00:00, begun
  // at its key frame at 12:00:24, fails around 12:00:26 with the next chunk
  // already started. The slot's last seconds are then not recorded, and the
  // next chunk still begins at its own first key frame, 12:00:32.
  clip_ = fourSecondGops(dir_);
  ASSERT_EQ(clip_.frames.size(), 120u);
  size_t limit = 4096;
  for (size_t i = 0; i < 23; ++i) limit += clip_.frames[i].bytes.size();
  {
    t::FileSizeLimit full(static_cast<rlim_t>(limit));
    ASSERT_TRUE(full.set());
    play(21, 27);
    ASSERT_TRUE(handler_.waitErrors(1));
    play(27, 40);
    control_->end(false);
    control_->shutdown();
  }
  std::map<int64_t, std::string> chunks = files();
  ASSERT_EQ(chunks.count(0), 1u) << "the failed chunk keeps its whole fragments";
  ASSERT_EQ(chunks.count(30), 1u);
  EXPECT_LT(pictureSpan(chunks[0]).last, static_cast<double>(kNoon + 27));
  EXPECT_DOUBLE_EQ(pictureSpan(chunks[30]).first, static_cast<double>(kNoon + 32));
  std::vector<std::string> messages = handler_.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages[0].find(strerror(EFBIG)), std::string::npos) << "the cause: " << messages[0];
}

TEST_F(RecordingControlTest, AnArchiveBaseThatCannotBeMadeIsReportedOnce) {
  // The base's parent does not exist: every chunk of the slot fails alike;
  // one report, then the next attempt waits for the next chunk.
  control_->end(false);
  control_->shutdown();
  base_ = dir_.file("missing/7");
  control_.reset(new RecordingControl(&handler_, [this] { return base_; }, [this] { return end_; }));
  ASSERT_TRUE(control_->start(nullptr, {}));
  play(5, 29);
  EXPECT_EQ(handler_.errors(), 1);
  play(29, 35);
  EXPECT_EQ(handler_.errors(), 2) << "the next chunk tries again";
  std::vector<std::string> messages = handler_.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages[0].find("Couldn't create dir " + base_ + ": "), std::string::npos) << messages[0];
  control_->end(false);
  control_->shutdown();
}

TEST_F(RecordingControlTest, ARestartAfterAKillRecordsTheRestOfTheSlotAndTheSuccessorLeftEmpty) {
  // A recording killed at 12:00:24 leaves its chunk under the temporary
  // name and the empty file of the successor it had started; the restart's
  // frames come from 12:00:26 on.
  play(5, 24);
  control_->end(false);
  control_->shutdown();
  ArchiveLayout::Paths paths;
  ArchiveLayout::paths(base_, kNoon, paths);
  ArchiveLayout::Paths next;
  ArchiveLayout::paths(base_, kNoon + 30, next);
  ASSERT_EQ(rename(paths.file.c_str(), (paths.file + ".tmp").c_str()), 0);
  { std::ofstream(next.file + ".tmp"); }
  StatusCounter restart;
  control_.reset(new RecordingControl(&restart, [this] { return base_; }, [this] { return end_; }));
  ASSERT_TRUE(control_->start(nullptr, {}));
  play(26, 45);
  std::map<int64_t, size_t> kept = finish();
  EXPECT_EQ(kept[0], (19u + 4u) * kRate) << "the killed run's footage, then the rest of the slot";
  EXPECT_EQ(kept[30], 15u * kRate);
  Span span = pictureSpan(paths.file);
  EXPECT_DOUBLE_EQ(span.first, static_cast<double>(kNoon + 5));
  EXPECT_GE(span.last, static_cast<double>(kNoon + 29));
  EXPECT_EQ(t::decodeErrors(paths.file), "");
  for (const std::string& left : {paths.file + ".tmp", next.file + ".tmp"}) EXPECT_FALSE(t::fileExists(left)) << left;
  for (const auto& report : restart.all()) {
    EXPECT_NE(report.first, static_cast<int>(RecorderStatus::SKIPPED)) << report.second;
    if (report.first == static_cast<int>(RecorderStatus::ENDED) && !report.second.empty()) {
      EXPECT_TRUE(t::fileExists(report.second)) << "ENDED names a file that is not there: " << report.second;
    }
  }
  control_.reset();
}
