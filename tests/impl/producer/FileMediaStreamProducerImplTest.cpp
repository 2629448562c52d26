#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileArchiveFixture.h"
#include "impl/FrameDescription.h"
#include "impl/playback/AudioVideoPlaybackController.h"
#include "impl/producer/ConfigurationRecord.h"
#include "impl/producer/FileMediaStreamProducerImpl.h"
#include "impl/record/RecordedFile.h"
#include "impl/record/Recorder.h"
#include "ks_player.h"
#include "peers/GstPayloader.h"
#include "peers/MediaFixtures.h"
#include "peers/RecordingHandler.h"
#include "peers/Subprocess.h"

using namespace kestrova::media;
using gstpeer::TempDir;
using kestrova::peers::MediaKind;
namespace t = kestrova::media::test;

namespace {

const int64_t k135930 = 1706709570;  // 2024-01-31 13:59:30 UTC

// Plays from OPENED as a host does, and counts the frames shown.
class PlayingHandler : public t::RecordingHandler {
public:
  void onFrame(const FrameDescription* frame, const TimeRange*, unsigned) override {
    const int64_t time = frame->time != nullptr ? frame->time->tv_sec * 1000000LL + frame->time->tv_usec : -1;
    std::function<void(int64_t)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      times_.push_back(time);
      widths_.push_back(frame->width);
      hook = hook_;
    }
    // On the open thread, as a host's control call from its frame callback.
    if (hook) hook(time);
    changed_.notify_all();
  }
  // Called with each frame's time after it has been counted.
  void setHook(std::function<void(int64_t)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<int> widths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return widths_;
  }
  int stateCount(int state) {
    int n = 0;
    for (const State& s : states()) n += s.state == state;
    return n;
  }
  void onStateChanged(int state, const OperationResult* result) override {
    t::RecordingHandler::onStateChanged(state, result);
    FileMediaStreamProducerImpl* producer = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      producer = producer_;
      ++changes_;
    }
    changed_.notify_all();
    if (state == ::OPENED && producer != nullptr) producer->play();
  }
  void attach(FileMediaStreamProducerImpl* producer) {
    std::lock_guard<std::mutex> lock(mutex_);
    producer_ = producer;
  }
  std::vector<int64_t> times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  size_t frameCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }
  int64_t lastTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.empty() ? -1 : times_.back();
  }
  // Waits until `done` holds for the recorded states.
  bool waitFor(const std::function<bool()>& done, int seconds = 120) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      lock.unlock();
      bool ok = done();
      lock.lock();
      if (ok) return true;
      if (changed_.wait_until(lock, until) == std::cv_status::timeout) {
        lock.unlock();
        return done();
      }
    }
  }
  bool hasState(int state, int code) {
    for (const State& s : states()) {
      if (s.state == state && s.code == code) return true;
    }
    return false;
  }
  void onRecordingStatus(const ks_player_recording_status_t* s) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      recordingStatuses_.push_back(s->status);
    }
    changed_.notify_all();
  }
  bool hasRecordingStatus(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(recordingStatuses_.begin(), recordingStatuses_.end(), status) != recordingStatuses_.end();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  FileMediaStreamProducerImpl* producer_ = nullptr;
  std::vector<int64_t> times_;
  std::vector<int> widths_;
  std::function<void(int64_t)> hook_;
  std::vector<int> recordingStatuses_;
  int changes_ = 0;
};

// A producer opened on its own thread, as the player's open thread does.
struct Playback {
  PlayingHandler handler;
  FileMediaStreamProducerImpl* producer;
  std::thread thread;
  explicit Playback(const std::string& url, float speed = 1.0f, int decoderMode = 0) {
    producer = new FileMediaStreamProducerImpl(&handler, url, 0, 0, speed);
    producer->setDecodingParams(decoderMode, decoderMode != 0 ? KS_PLAYER_PIXEL_FORMAT_YUV420P : 0);
    handler.attach(producer);
    thread = std::thread([this] { producer->open(); });
  }
  ~Playback() {
    producer->stop();
    thread.join();
    handler.attach(nullptr);
    delete producer;
  }
};

// Records the clip into the chunk starting at `chunk` under base.
void recordChunk(const t::ClipFrames& clip, const std::string& base, int64_t chunk) {
  t::RecordingHandler handler;
  Recorder recorder(&handler, true);
  ASSERT_TRUE(recorder.startChunk(chunk, base, {{"Id", "7"}, {"Name", "Gate"}, {"Location", "North"}}));
  RecorderStreamInfo info = clip.info();
  for (const t::ClipFrame& f : clip.frames) {
    CPMediaFrame frame = t::makeFrame(f.bytes, chunk * 1000000 + f.timeUs, f.key);
    recorder.addFrame(info, frame);
  }
  recorder.stop(false);
  recorder.deliverReports();
}

TEST(FileMediaStreamProducerImplTest, ConvertsConfigurationRecords) {
  const uint8_t avcc[] = {1, 0x42, 0, 0x1e, 0xff, 0xe1, 0, 3, 0x67, 0x42, 0x00, 1, 0, 2, 0x68, 0xce};
  std::vector<uint8_t> sets = ConfigurationRecord::avccToParameterSets(avcc, sizeof(avcc));
  EXPECT_EQ(sets, (std::vector<uint8_t>{0x67, 0x42, 0x00, 0, 0, 0, 1, 0x68, 0xce}));
  EXPECT_TRUE(ConfigurationRecord::avccToParameterSets(avcc, 7).empty());

  std::vector<uint8_t> hvcc(23, 0);
  hvcc[0] = 1;
  hvcc[22] = 2;
  const uint8_t arrays[] = {0x20, 0, 1, 0, 2, 0x40, 0x01, 0x21, 0, 1, 0, 3, 0x42, 0x01, 0x01};
  hvcc.insert(hvcc.end(), arrays, arrays + sizeof(arrays));
  EXPECT_EQ(ConfigurationRecord::hvccToParameterSets(hvcc.data(), hvcc.size()),
            (std::vector<uint8_t>{0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0x01}));
  const uint8_t annexB[] = {0, 0, 0, 1, 0x40, 1, 2, 3};
  EXPECT_TRUE(ConfigurationRecord::hvccToParameterSets(annexB, sizeof(annexB)).empty());
}

TEST(FileMediaStreamProducerImplTest, PlaysARecordedArchiveToItsEndTime) {
  TempDir dir;
  t::ClipFrames clip = t::readClip(MediaKind::H264AacMov);
  for (int i = 0; i < 3; ++i) recordChunk(clip, dir.file("7"), k135930 + 30 * i);
  Playback play("file://" + dir.path() + "?objid=7&s_time=" + std::to_string(k135930) +
                    "&e_time=" + std::to_string(k135930 + 60),
                8.0f);
  ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.hasState(::IDLE, KS_RESULT_END_OF_STREAM); }));
  std::vector<int64_t> times = play.handler.times();
  // The chunks 13:59:30 and 14:00:00, every frame of each, in order.
  ASSERT_EQ(times.size(), 2 * clip.frames.size());
  for (size_t i = 0; i < clip.frames.size(); ++i) {
    EXPECT_EQ(times[i], k135930 * 1000000 + clip.frames[i].timeUs) << i;
    EXPECT_EQ(times[i + clip.frames.size()], (k135930 + 30) * 1000000 + clip.frames[i].timeUs) << i;
  }
  std::vector<std::string> logs = play.handler.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "End of stream\n"), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Clip start time 2024/01/31 13:59:30\n"), logs.end());
}

TEST(FileMediaStreamProducerImplTest, MissingChunksEndPlayback) {
  TempDir dir;
  t::ClipFrames clip = t::readClip(MediaKind::MjpegMov);
  recordChunk(clip, dir.file("7"), k135930);
  {
    // The chunk after the only one is missing.
    Playback play("file://" + dir.path() + "?objid=7&s_time=" + std::to_string(k135930), 8.0f);
    ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.hasState(::STOPPED, KS_RESULT_END_OF_ARCHIVE); }));
    EXPECT_EQ(play.handler.times().size(), clip.frames.size());
  }
  struct Case {
    const char* name;
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"first chunk missing", "file://" + dir.path() + "?objid=7&s_time=" + std::to_string(k135930 + 600),
       "Requested video fragment is not available in videoarchive (time gap): "},
      {"no start", "file://" + dir.path() + "?objid=7", "Missing 's_time' argument in the URL"},
      {"no object", "file://" + dir.path() + "?s_time=30", "Missing 'objid' argument in the URL"},
      {"object outside the root", "file://" + dir.path() + "/7?objid=..&s_time=" + std::to_string(k135930),
       "Invalid 'objid' argument in the URL"},
      {"no file", "file://" + dir.file("none.mov"), "Requested video fragment"},
  };
  for (const Case& c : cases) {
    Playback play(c.url);
    ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.hasState(::STOPPED, KS_RESULT_FAILURE); })) << c.name;
    bool found = false;
    for (const auto& s : play.handler.states()) {
      if (s.state == ::STOPPED && s.message.find(c.message) == 0) found = true;
    }
    EXPECT_TRUE(found) << c.name;
    EXPECT_TRUE(play.handler.times().empty()) << c.name;
  }
}

TEST(FileMediaStreamProducerImplTest, ASingleFilePlaysInALoop) {
  TempDir dir;
  t::ClipFrames clip = t::readClip(MediaKind::Mpeg4Mov);
  const std::string name = dir.file("loop.mov");
  {
    t::RecordingHandler handler;
    Recorder recorder(&handler, false);
    ASSERT_TRUE(recorder.start(name.c_str(), {}));
    RecorderStreamInfo info = clip.info();
    for (const t::ClipFrame& f : clip.frames) {
      CPMediaFrame frame = t::makeFrame(f.bytes, k135930 * 1000000 + f.timeUs, f.key);
      recorder.addFrame(info, frame);
    }
    recorder.stop(false);
  }
  Playback play("file://" + name, 8.0f);
  ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.times().size() > clip.frames.size() + 3; }));
  int opened = 0;
  for (const auto& s : play.handler.states()) opened += s.state == ::OPENED;
  EXPECT_GE(opened, 2);
  std::vector<int64_t> times = play.handler.times();
  // The second pass shows the file's first frames again.
  EXPECT_EQ(times[clip.frames.size()], times[0]);
}

// Decoding with the library's frame threads, whose pictures come out some
// packets late; ThreadSanitizer cannot follow the library's own hand-over
// between those threads, so its build decodes on one thread.
#if defined(__SANITIZE_THREAD__)
const int kThreadedDecoding = 3;
#else
const int kThreadedDecoding = 2;
#endif

const int64_t kChunk0 = t::kArchiveFirstChunk;  // 13:59:00; the archive ends at 14:01:00
const int64_t kFrameUs = 1000000 / t::kArchiveFrameRate;

int64_t chunkOf(int64_t timeUs) {
  const int64_t seconds = timeUs / 1000000;
  return seconds - seconds % 30;
}

// The chunks of the frame times in the order they were first shown.
std::vector<int64_t> chunksShown(const std::vector<int64_t>& times) {
  std::vector<int64_t> chunks;
  for (int64_t t : times) {
    if (chunks.empty() || chunks.back() != chunkOf(t)) chunks.push_back(chunkOf(t));
  }
  return chunks;
}

const t::ArchiveFrames kBothArchives[] = {t::ArchiveFrames::kNoBFrames, t::ArchiveFrames::kBFrames};

const char* archiveName(t::ArchiveFrames frames) {
  return frames == t::ArchiveFrames::kBFrames ? "B-frames" : "no B-frames";
}

TEST(FileMediaStreamProducerImplTest, BackwardPlaybackWalksEveryChunkToTheFirst) {
  const std::vector<int64_t> all = {kChunk0 + 90, kChunk0 + 60, kChunk0 + 30, kChunk0};
  // The B-frame archive decoded: the search is the same without decoding.
  const std::pair<t::ArchiveFrames, int> runs[] = {{t::ArchiveFrames::kNoBFrames, 0},
                                                   {t::ArchiveFrames::kNoBFrames, kThreadedDecoding},
                                                   {t::ArchiveFrames::kBFrames, kThreadedDecoding}};
  for (const auto& run : runs) {
    const t::ArchiveFrames frames = run.first;
    const int decoderMode = run.second;
    SCOPED_TRACE(archiveName(frames));
    SCOPED_TRACE(decoderMode == 0 ? "decoding off" : "decoding on");
    Playback play(t::archiveUrl(kChunk0 + 120, kChunk0, true, frames), 64.0f, decoderMode);
    ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.hasState(::IDLE, KS_RESULT_END_OF_STREAM); }));
    std::vector<int64_t> times = play.handler.times();
    EXPECT_EQ(chunksShown(times), all);
    // Backward only the key frames play, one a second, each chunk from its
    // last second down to its first.
    ASSERT_EQ(times.size(), 4u * 30u);
    for (size_t i = 0; i < times.size(); ++i) {
      EXPECT_EQ(times[i], (kChunk0 + 119 - static_cast<int64_t>(i)) * 1000000) << i;
    }
    EXPECT_FALSE(play.handler.hasState(::STOPPED, KS_RESULT_END_OF_ARCHIVE));
  }
}

TEST(FileMediaStreamProducerImplTest, ForwardPlaybackWithDecodingShowsEveryFrameOfEveryChunk) {
  // With B-frames too: the pictures come in display order, every one.
  for (t::ArchiveFrames frames : kBothArchives) {
    SCOPED_TRACE(archiveName(frames));
    Playback play(t::archiveUrl(kChunk0, kChunk0 + 120, false, frames), 64.0f, kThreadedDecoding);
    ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.hasState(::IDLE, KS_RESULT_END_OF_STREAM); }));
    std::vector<int64_t> times = play.handler.times();
    ASSERT_EQ(times.size(), static_cast<size_t>(t::kArchiveChunks * t::kArchiveFramesPerChunk));
    for (size_t i = 0; i < times.size(); ++i) {
      ASSERT_EQ(times[i], kChunk0 * 1000000 + static_cast<int64_t>(i) * kFrameUs) << i;
    }
  }
}

TEST(FileMediaStreamProducerImplTest, ATurnMidChunkPlaysBackThroughEveryEarlierChunk) {
  // Forward with an end ahead, turned backward ten seconds into the second
  // chunk: that chunk and the first play backward, then the archive's start.
  Playback play(t::archiveUrl(kChunk0, kChunk0 + 120), 32.0f);
  ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.lastTime() >= (kChunk0 + 40) * 1000000; }));
  play.producer->setDirection(-1);
  ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.hasState(::STOPPED, KS_RESULT_END_OF_ARCHIVE); }));
  EXPECT_FALSE(play.handler.hasState(::IDLE, KS_RESULT_END_OF_STREAM)) << "the forward end does not end it";
  std::vector<int64_t> times = play.handler.times();
  size_t turn = 1;
  while (turn < times.size() && times[turn] > times[turn - 1]) ++turn;
  ASSERT_LT(turn, times.size());
  std::vector<int64_t> after(times.begin() + static_cast<long>(turn), times.end());
  for (size_t i = 1; i < after.size(); ++i) EXPECT_LT(after[i], after[i - 1]) << i;
  EXPECT_EQ(chunksShown(after), (std::vector<int64_t>{kChunk0 + 30, kChunk0}));
  EXPECT_EQ(after.back(), kChunk0 * 1000000) << "down to the archive's first frame";
}

TEST(FileMediaStreamProducerImplTest, AJumpToAKeyFrameLandsOnItAndTheHostSpeedStaysAcrossChunks) {
  // Starts on the key frame two seconds before the first chunk ends.
  Playback play(t::archiveUrl(kChunk0 + 28), 1.0f);
  ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.frameCount() > 0; }));
  EXPECT_EQ(play.handler.times()[0], (kChunk0 + 28) * 1000000);
  play.producer->setPlaybackSpeed(16.0f);
  ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.lastTime() >= (kChunk0 + 31) * 1000000; }));
  EXPECT_EQ(play.producer->controller()->speed(), 16.0f);
}

// Runs `jump` and gives up on the whole test process when it does not end:
// a jump that never returns also holds the producer's lock for good.
void boundedJump(FileMediaStreamProducerImpl* producer, time_t target, const char* name) {
  auto done = std::async(std::launch::async, [=] { producer->jumpToTimestamp(target, true); });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    fprintf(stderr, "the jump to %s did not end\n", name);
    std::abort();
  }
}

TEST(FileMediaStreamProducerImplTest, JumpsEndAtTheClipsEdges) {
  // A clip with an audio track beside the video.
  Playback play("file://" + kestrova::peers::mediaFixture(MediaKind::H264AacMov), 1.0f);
  ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.frameCount() > 0; }));
  auto failures = [&] {
    int n = 0;
    for (const std::string& line : play.handler.logs()) n += line == "Failed to start playing session: seek() failed\n";
    return n;
  };
  struct Case {
    const char* name;
    time_t target;
    bool fails;
  };
  const Case cases[] = {
      {"inside", 1, false},
      {"the largest time", std::numeric_limits<time_t>::max(), false},
      {"the smallest time", std::numeric_limits<time_t>::min(), true},
      {"now, far past the end", time(nullptr), false},
      {"before the start", -5, true},
  };
  for (const Case& c : cases) {
    const int before = failures();
    boundedJump(play.producer, c.target, c.name);
    EXPECT_EQ(failures() - before, c.fails ? 1 : 0) << c.name;
  }
  // Playback goes on after all of them.
  const size_t shown = play.handler.frameCount();
  EXPECT_TRUE(play.handler.waitFor([&] { return play.handler.frameCount() > shown + 2; }));
}

// The B-frame clip: 15 fps, a key frame every second, no tags, so frame
// times count from 1970.
const int64_t kBFrameUs = 1000000 / kestrova::peers::kFixtureFrameRate;

TEST(FileMediaStreamProducerImplTest, JumpsInABFrameFileLandOnTheAskedSecondAndShowNothingFromBefore) {
  // Decoding with frame threads, which hold pictures back: a jump
  // drops them, so after it only pictures from the landing on show.
  Playback play("file://" + kestrova::peers::mediaFixture(MediaKind::H264BFramesMov), 8.0f, kThreadedDecoding);
  struct Jump {
    int64_t after;   // made from the frame callback of the first picture at or after this time
    time_t target;   // seconds
  };
  const Jump jumps[] = {{12 * 1000000, 5}, {8 * 1000000, 15}, {17 * 1000000, 2}};
  std::mutex mutex;
  size_t next = 0;
  std::vector<size_t> jumpedAt;  // frames shown when each jump was made
  play.handler.setHook([&](int64_t time) {
    time_t target = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (next >= sizeof jumps / sizeof jumps[0] || time < jumps[next].after) return;
      if (!jumpedAt.empty() && time < static_cast<int64_t>(jumps[next - 1].target) * 1000000) return;
      target = jumps[next].target;
      jumpedAt.push_back(play.handler.frameCount());
      ++next;
    }
    play.producer->jumpToTimestamp(target, true);
  });
  const int64_t lastUs =
      (kestrova::peers::kBFramesSeconds * kestrova::peers::kFixtureFrameRate - 1) * 1000000LL / kestrova::peers::kFixtureFrameRate;
  ASSERT_TRUE(play.handler.waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return next == 3 && play.handler.lastTime() >= lastUs - 1;
  }));
  play.handler.setHook(nullptr);
  std::vector<int64_t> times = play.handler.times();
  std::vector<size_t> at;
  {
    std::lock_guard<std::mutex> lock(mutex);
    at = jumpedAt;
  }
  ASSERT_EQ(at.size(), 3u);
  for (const std::string& line : play.handler.logs()) EXPECT_EQ(line.find("seek() failed"), std::string::npos) << line;
  // Each stretch runs one frame interval at a time, in display order; after
  // a jump the first picture is the asked second's, within a frame interval.
  at.push_back(0);
  size_t from = 0;
  for (size_t j = 0; j < at.size(); ++j) {
    SCOPED_TRACE("stretch " + std::to_string(j));
    if (j > 0) {
      ASSERT_LT(from, times.size());
      EXPECT_LT(std::llabs(times[from] - static_cast<int64_t>(jumps[j - 1].target) * 1000000), kBFrameUs);
    }
    // The stretch ends with the picture whose callback made the jump; the
    // last with the file's last picture (a single file then plays again).
    size_t end = at[j];
    if (j + 1 == at.size()) {
      end = from;
      while (end < times.size() && std::llabs(times[end] - lastUs) > 1) ++end;
      ASSERT_LT(end, times.size());
      ++end;
    }
    for (size_t i = from + 1; i < end; ++i) {
      ASSERT_LE(std::llabs(times[i] - times[i - 1] - kBFrameUs), 1) << i;
    }
    from = end;
  }
}

TEST(FileMediaStreamProducerImplTest, BackwardInASingleFileWalksEveryKeyFrameAndEndsAtItsStart) {
  // Turned backward from the frame callback at 18 s: every key frame down to
  // the first, then the end, with the file opened once.
  for (int decoderMode : {0, kThreadedDecoding}) {
    SCOPED_TRACE(decoderMode == 0 ? "decoding off" : "decoding on");
    Playback play("file://" + kestrova::peers::mediaFixture(MediaKind::H264BFramesMov), 16.0f, decoderMode);
    std::atomic<size_t> turnedAt{0};
    std::atomic<int64_t> turnTime{-1};
    play.handler.setHook([&](int64_t time) {
      if (time < 18 * 1000000 || turnTime.load() >= 0) return;
      turnTime = time;
      turnedAt = play.handler.frameCount();
      play.producer->setDirection(-1);
    });
    ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.hasState(::IDLE, KS_RESULT_END_OF_STREAM); }));
    std::vector<int64_t> times = play.handler.times();
    ASSERT_GT(turnTime.load(), 0);
    std::vector<int64_t> after(times.begin() + static_cast<long>(turnedAt.load()), times.end());
    ASSERT_FALSE(after.empty());
    // The key frame holding the last frame read, at most the decoder's
    // delay ahead of the picture shown.
    const int64_t first = after[0] / 1000000;
    EXPECT_GE(first, turnTime.load() / 1000000);
    EXPECT_LE(first, turnTime.load() / 1000000 + 1);
    std::vector<int64_t> expected;
    for (int64_t s = first; s >= 0; --s) expected.push_back(s * 1000000);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(play.handler.stateCount(::OPENED), 1) << "not opened again";
    std::vector<std::string> logs = play.handler.logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "End of stream\n"), logs.end());
  }
}

TEST(FileMediaStreamProducerImplTest, AFileWhoseParameterSetsChangePlaysToItsEndAsFfmpegDecodesIt) {
  const std::string path = t::resolutionChangeFile();
  std::string counted;
  ASSERT_EQ(kestrova::peers::runCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                         "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
                                        std::chrono::seconds(60), &counted),
            0);
  const size_t decodedByFfmpeg = std::stoul(counted);
  ASSERT_EQ(decodedByFfmpeg, 2u * t::kChangeFrames);
  for (int decoderMode : {3, kThreadedDecoding}) {
    SCOPED_TRACE(decoderMode);
    Playback play("file://" + path, 16.0f, decoderMode);
    // A single file plays in a loop: the first pass is enough.
    ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.frameCount() >= decodedByFfmpeg; }));
    std::vector<int> widths = play.handler.widths();
    std::vector<int64_t> times = play.handler.times();
    // Every picture of each part at its own size, in order.
    for (size_t i = 0; i < decodedByFfmpeg; ++i) {
      EXPECT_EQ(widths[i], i < static_cast<size_t>(t::kChangeFrames) ? 320 : 160) << i;
      if (i > 0) {
        EXPECT_GT(times[i], times[i - 1]) << i;
      }
    }
    for (const std::string& line : play.handler.logs()) EXPECT_EQ(line.find("Error while decoding"), std::string::npos) << line;
  }
}

TEST(FileMediaStreamProducerImplTest, AChunkWithoutTagsTakesItsTimeFromItsName) {
  // A JPEG picture from elsewhere, named as a chunk: its frame shows at the
  // chunk's time, not at 1970.
  TempDir dir;
  const std::string hour = dir.file("7/240131/13-01");
  ASSERT_EQ(std::system(("mkdir -p '" + hour + "'").c_str()), 0);
  const std::string chunk = hour + "/240131135930.mov";
  std::string log;
  ASSERT_EQ(kestrova::peers::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc2=size=64x48", "-frames:v", "1", "-f", "mjpeg", chunk},
                                        std::chrono::seconds(60), &log),
            0)
      << log;
  Playback play("file://" + dir.path() + "?objid=7&s_time=" + std::to_string(k135930), 8.0f);
  ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.hasState(::STOPPED, KS_RESULT_END_OF_ARCHIVE); }));
  std::vector<int64_t> times = play.handler.times();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0], k135930 * 1000000);
  EXPECT_LT(times[0], (k135930 + 30) * 1000000);
}

TEST(FileMediaStreamProducerImplTest, TheKitsOwnRecordingOfABFrameStreamPlaysInDisplayOrderAndBackward) {
  // Frames as a B-frame camera sends them: decoding order, display times.
  TempDir dir;
  t::ClipFrames clip = t::readClip(MediaKind::H264BFramesMov);
  recordChunk(clip, dir.file("7"), k135930);
  const size_t frames = clip.frames.size();
  const std::string base = "file://" + dir.path() + "?objid=7&s_time=" + std::to_string(k135930);
  {
    // Forward, decoded: every picture, one frame interval after the other;
    // then the missing next chunk ends it.
    Playback play(base, 16.0f, kThreadedDecoding);
    ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.hasState(::STOPPED, KS_RESULT_END_OF_ARCHIVE); }));
    std::vector<int64_t> times = play.handler.times();
    ASSERT_EQ(times.size(), frames);
    EXPECT_EQ(times[0], k135930 * 1000000);
    for (size_t i = 1; i < times.size(); ++i) ASSERT_LE(std::llabs(times[i] - times[i - 1] - kBFrameUs), 1) << i;
  }
  {
    // Backward from the chunk's end: every key frame, a second apart, down
    // to the chunk's start.
    Playback play("file://" + dir.path() + "?objid=7&direction=0&s_time=" + std::to_string(k135930 + 30), 64.0f);
    ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.hasState(::STOPPED, KS_RESULT_END_OF_ARCHIVE); }));
    std::vector<int64_t> times = play.handler.times();
    std::vector<int64_t> expected;
    for (int s = kestrova::peers::kBFramesSeconds - 1; s >= 0; --s) expected.push_back((k135930 + s) * 1000000);
    EXPECT_EQ(times, expected);
  }
}

}  // namespace

namespace {

// Copies the clip `from` with ffmpeg into `to`, with `input` options
// before it and `args` after it.
void ffmpegCopy(const std::string& from, const std::vector<std::string>& args, const std::string& to,
                const std::vector<std::string>& input = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), input.begin(), input.end());
  for (const std::string& a : {std::string("-i"), from, std::string("-c"), std::string("copy")}) argv.push_back(a);
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(to);
  std::string log;
  ASSERT_EQ(kestrova::peers::runCommand(argv, std::chrono::seconds(60), &log), 0) << log;
}

// The display times of a file's key frames, in microseconds, from ffprobe.
std::vector<int64_t> keyFrameTimes(const std::string& path) {
  std::string out;
  kestrova::peers::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "packet=pts_time,flags", "-of", "csv=p=0", path},
                              std::chrono::seconds(60), &out);
  std::vector<int64_t> keys;
  size_t from = 0;
  while (from < out.size()) {
    size_t end = out.find('\n', from);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(from, end - from);
    const size_t comma = line.find(',');
    if (comma != std::string::npos && line.find('K', comma) != std::string::npos)
      keys.push_back(std::llround(std::stod(line.substr(0, comma)) * 1e6));
    from = end + 1;
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

TEST(FileMediaStreamProducerImplTest, BackwardOverBFrameChunksShowsEveryKeyFrame) {
  // Chunks of a B-frame stream as the kit records a camera (fragments, the
  // camera joined at a key frame or in the middle of a group) and as ffmpeg
  // writes fragmented files; backward from the chunk's end every key frame
  // shows, latest first, down to the chunk's first one.
  const std::string source = kestrova::peers::mediaFixture(MediaKind::H264BFramesMov);
  t::ClipFrames clip = t::readClip(MediaKind::H264BFramesMov);
  struct Case {
    const char* name;
    std::function<void(const std::string& chunkFile, const std::string& base)> make;
  };
  const Case cases[] = {
      {"kit's recording from a key frame", [&](const std::string&, const std::string& base) { recordChunk(clip, base, k135930); }},
      {"kit's recording from inside a group",
       [&](const std::string&, const std::string& base) {
         t::ClipFrames joined = clip;
         joined.frames.erase(joined.frames.begin(), joined.frames.begin() + 5);
         recordChunk(joined, base, k135930);
       }},
      // A camera's 90 kHz clock in microseconds: every other frame a tick
      // late, so some key frames show a tick further after their decoding
      // than the first.
      {"kit's recording of a camera's clock",
       [&](const std::string&, const std::string& base) {
         t::ClipFrames camera = clip;
         for (size_t k = 0; k < camera.frames.size(); k += 2) camera.frames[k].timeUs += 12;
         recordChunk(camera, base, k135930);
       }},
      {"ffmpeg fragmented",
       [&](const std::string& chunkFile, const std::string&) {
         ffmpegCopy(source, {"-movflags", "frag_keyframe+empty_moov", "-f", "mov"}, chunkFile);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string hour = dir.file("7/240131/13-01");
    ASSERT_EQ(std::system(("mkdir -p '" + hour + "'").c_str()), 0);
    const std::string chunkFile = hour + "/240131135930.mov";
    c.make(chunkFile, dir.file("7"));
    const std::vector<int64_t> keys = keyFrameTimes(chunkFile);
    ASSERT_GE(keys.size(), 10u);
    Playback play("file://" + dir.path() + "?objid=7&direction=0&s_time=" + std::to_string(k135930 + 30), 64.0f);
    ASSERT_TRUE(play.handler.waitFor([&] {
      return play.handler.hasState(::STOPPED, KS_RESULT_END_OF_ARCHIVE) ||
             play.handler.hasState(::IDLE, KS_RESULT_END_OF_STREAM);
    }));
    std::vector<int64_t> times = play.handler.times();
    ASSERT_EQ(times.size(), keys.size());
    // One key frame back per step, whatever the file's first time.
    for (size_t i = 0; i < times.size(); ++i) {
      EXPECT_EQ(times[i] - times[0], keys[keys.size() - 1 - i] - keys.back()) << i;
    }
  }
}

namespace {

// The display times of a file's video packets, in microseconds, ascending.
std::vector<int64_t> packetTimes(const std::string& path) {
  std::string out;
  kestrova::peers::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                               "-of", "csv=p=0", path},
                              std::chrono::seconds(60), &out);
  std::vector<int64_t> times;
  size_t from = 0;
  while (from < out.size()) {
    size_t end = out.find('\n', from);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(from, end - from);
    if (!line.empty()) times.push_back(std::llround(std::stod(line) * 1e6));
    from = end + 1;
  }
  std::sort(times.begin(), times.end());
  return times;
}

}  // namespace

TEST(FileMediaStreamProducerImplTest, AnExportAcrossChunkChangesKeepsEveryFrameThePlayerShows) {
  // Decoded with frame threads, whose first pictures of every chunk come
  // out several frames late. The export starts with the first key frame it
  // gets and ends with the requested end, two chunk changes later.
  TempDir dir;
  const std::string exported = dir.file("export.mov");
  Playback play(t::archiveUrl(kChunk0 + 20, kChunk0 + 90), 16.0f, kThreadedDecoding);
  ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.frameCount() > 0; }));
  ASSERT_TRUE(play.producer->startRecording(exported.c_str(), {}));
  ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.hasState(::IDLE, KS_RESULT_END_OF_STREAM); }));
  ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.hasRecordingStatus(3); }));  // ENDED
  const std::vector<int64_t> shown = play.handler.times();
  ASSERT_EQ(shown.back(), (kChunk0 + 90) * 1000000 - kFrameUs) << "the player showed all to the end";
  const std::vector<int64_t> written = packetTimes(exported);
  ASSERT_FALSE(written.empty());
  // Every frame the player showed from the export's first one on, no more:
  // the export ends with the player's last frame.
  const int64_t first = shown.back() - (written.back() - written.front());
  const size_t expected =
      static_cast<size_t>(std::count_if(shown.begin(), shown.end(), [&](int64_t t) { return t >= first; }));
  EXPECT_EQ(written.size(), expected);
  EXPECT_LE(first, (kChunk0 + 30) * 1000000) << "the export crosses both chunk changes";
  for (size_t i = 1; i < written.size(); ++i) EXPECT_NEAR(written[i] - written[i - 1], kFrameUs, 1000) << i;
}

TEST(FileMediaStreamProducerImplTest, AJumpIntoAnotherChunkLandsThereOrSaysWhyNot) {
  struct Case {
    const char* name;
    bool backward;
    int64_t target;
    int64_t landing;  // first frame time after the jump, seconds; 0: none, playback goes on
  };
  const Case cases[] = {
      {"forward, a later chunk", false, kChunk0 + 75, kChunk0 + 75},
      {"forward, an earlier chunk", false, kChunk0 + 5, kChunk0 + 5},
      {"backward, an earlier chunk", true, kChunk0 + 20, kChunk0 + 20},
      {"backward, on a boundary: the chunk before it, from its end", true, kChunk0 + 30, kChunk0 + 29},
      {"backward, a later chunk", true, kChunk0 + 100, kChunk0 + 100},
      {"a chunk the archive does not hold", false, kChunk0 + 600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts in the chunk 13:59:30, forward at its start or backward at its end.
    Playback play(t::archiveUrl(kChunk0 + (c.backward ? 60 : 30), 0, c.backward), 4.0f);
    ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.frameCount() >= 3; }));
    std::atomic<size_t> jumpedAt{0};
    // From the frame callback, so that no frame comes between.
    play.handler.setHook([&](int64_t) {
      if (jumpedAt.load() != 0) return;
      jumpedAt = play.handler.frameCount();
      play.producer->jumpToTimestamp(static_cast<time_t>(c.target), true);
    });
    ASSERT_TRUE(play.handler.waitFor([&] { return jumpedAt.load() != 0 && play.handler.frameCount() > jumpedAt + 3; }));
    play.handler.setHook(nullptr);
    std::vector<int64_t> times = play.handler.times();
    const std::vector<int64_t> after(times.begin() + static_cast<long>(jumpedAt.load()), times.end());
    std::vector<std::string> logs = play.handler.logs();
    const bool reported = std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
      return l.find("Requested video fragment is not available in videoarchive (time gap): ") == 0;
    });
    if (c.landing != 0) {
      EXPECT_EQ(after[0], c.landing * 1000000);
      for (size_t i = 1; i < after.size(); ++i) {
        if (c.backward) {
          EXPECT_EQ(after[i], after[i - 1] - 1000000) << i;
        } else {
          EXPECT_EQ(after[i], after[i - 1] + kFrameUs) << i;
        }
      }
      EXPECT_FALSE(reported);
    } else {
      EXPECT_TRUE(reported);
      EXPECT_EQ(after[0], times[jumpedAt.load() - 1] + kFrameUs) << "the chunk that played goes on";
    }
    EXPECT_FALSE(play.handler.hasState(::STOPPED, KS_RESULT_END_OF_ARCHIVE));
  }
}

TEST(FileMediaStreamProducerImplTest, AClipCutAfterAPreRollShowsItsPicturesFromTheEditsStart) {
  // Cut half-way into a group: the file starts at the key frame before the
  // cut, and its edit list shows it from the cut on.
  TempDir dir;
  const std::string clip = dir.file("cut.mp4");
  ffmpegCopy(kestrova::peers::mediaFixture(MediaKind::H264BFramesMov), {}, clip, {"-ss", "12.5"});
  for (int decoderMode : {3, kThreadedDecoding}) {
    SCOPED_TRACE(decoderMode);
    Playback play("file://" + clip, 8.0f, decoderMode);
    // The first pass only: a single file plays in a loop.
    ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.frameCount() >= 20; }));
    std::vector<int64_t> times = play.handler.times();
    // Media time 0 first, then one picture a frame interval after the other.
    EXPECT_EQ(times[0], 0);
    for (size_t i = 1; i < 20; ++i) EXPECT_LE(std::llabs(times[i] - times[i - 1] - kBFrameUs), 1) << i;
  }
  // Undecoded, frames go out in the file's order: those of the edit only.
  Playback play("file://" + clip, 8.0f, 0);
  ASSERT_TRUE(play.handler.waitFor([&] { return play.handler.frameCount() >= 20; }));
  std::vector<int64_t> times = play.handler.times();
  times.resize(20);
  EXPECT_GE(*std::min_element(times.begin(), times.end()), 0);
  EXPECT_NE(std::find(times.begin(), times.end(), 0), times.end());
}

