/*
 * Runs real recorders over fixture clips and judges the files they leave on disk. A typical case
 * starts a recorder on a name in a temporary directory, feeds it frames, requests the stop,
 * delivers the reports, waits for a final status and then probes and decodes the result. Frames
 * are written on another thread while reports and log lines go to a shared handler, which locks
 * its records and serves as the meeting point between the writer and the test. A recorder must be
 * destroyed before the handler it reports to, so handlers are declared first. Files have a ".tmp"
 * name while they are written and get the requested name at the end, and many checks rest on that
 * pair of names.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "impl/record/RecordedFile.h"
#include "impl/record/Recorder.h"
#include "peers/GstPayloader.h"
#include "peers/MediaFixtures.h"
#include "peers/RecordingHandler.h"

using namespace kestrova::media;
using gstpeer::TempDir;
using kestrova::media::test::ClipFrames;
using kestrova::peers::MediaKind;
namespace t = kestrova::media::test;

namespace {

// 2024-01-01 00:00:05 UTC.
const int64_t kStartUs = 1704067205LL * 1000000;

// Owns copies of the report's strings, so a test can read them long after the callback returned. A
// NULL file name stays distinguishable as "<null>", while a NULL message and an empty one both
// become "".
struct StatusRecord {
  RecorderStatus status;
  int progress;
  int64_t chunkTime;
  std::string fileName;  // "<null>" for NULL
  std::string message;
};

// Collects the reports of one recorder and lets a test act from inside a callback. Both hooks are
// copied under the lock but called after it is released: a hook may stop the recorder and deliver
// further reports, which re-enter onRecordingStatus on the same thread and would deadlock on a
// held std::mutex. Tests assign the hooks without the lock, so that has to happen before callbacks
// can arrive.
class StatusHandler : public t::RecordingHandler {
public:
  void onRecordingStatus(const ks_player_recording_status_t* s) override {
    std::function<void(const StatusRecord&)> hook;
    StatusRecord r{static_cast<RecorderStatus>(s->status), s->progress, s->chunk_time,
                   s->file_name != nullptr ? s->file_name : "<null>", s->message != nullptr ? s->message : ""};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The record is stored before the hook runs, so a hook that asks for statuses() finds its
      // own report there, and reports caused by the hook are stored after it.
      statuses_.push_back(r);
      hook = statusHook;
    }
    changed_.notify_all();
    if (hook) hook(r);
  }
  void onLog(const char* text) override {
    t::RecordingHandler::onLog(text);
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = logHook;
    }
    if (hook) hook(text);
  }
  std::vector<StatusRecord> statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  // Waits until a final status arrived.
  bool waitFinal(int seconds = 20) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Looks at the last record alone, so a final status counts while nothing has followed it. A
    // status that came before the call ends the wait at once; a timeout returns false, which
    // callers turn into a failed assertion.
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [this] {
      return !statuses_.empty() &&
             (statuses_.back().status == RecorderStatus::ENDED || statuses_.back().status == RecorderStatus::ERROR);
    });
  }
  // Compares whole lines, so callers have to include the trailing newline the recorder logs.
  bool logged(const std::string& line) {
    for (const std::string& l : logs()) {
      if (l == line) return true;
    }
    return false;
  }
  std::function<void(const StatusRecord&)> statusHook;
  std::function<void(const std::string&)> logHook;

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StatusRecord> statuses_;
};

// Feeds the frames of the half-open index range [from, to), cut at the end of the clip: from 1 and
// to 4 gives frames 1, 2 and 3. Clip times are offsets, which kStartUs turns into absolute times.
// The stream info is taken once, so parameter sets that change in mid-clip can reach the recorder
// just through the frames themselves.
void feed(Recorder& recorder, const ClipFrames& clip, size_t from = 0, size_t to = SIZE_MAX) {
  RecorderStreamInfo info = clip.info();
  for (size_t i = from; i < clip.frames.size() && i < to; ++i) {
    CPMediaFrame frame = t::makeFrame(clip.frames[i].bytes, kStartUs + clip.frames[i].timeUs, clip.frames[i].key);
    recorder.addFrame(info, frame);
  }
}

// Checks a finished recording as any player would read it.
void expectPlayable(const std::string& path, const ClipFrames& clip, const char* codec, size_t minPackets) {
  // The ASSERTs in here leave this helper and not the test that called it, so a caller goes on
  // after a failure.
  t::Probe p = t::probe(path);
  ASSERT_TRUE(p.ok) << path << ": " << p.error;
  EXPECT_EQ(p.codec, codec);
  EXPECT_EQ(p.width, clip.width);
  EXPECT_EQ(p.height, clip.height);
  EXPECT_EQ(p.timeBase, "1/90000");
  EXPECT_EQ(p.tags["genre"].asString(), "Security/Surveillance");
  EXPECT_EQ(p.tags["date"].asString(), "2024") << "the year of the first frame";
  EXPECT_NE(p.tags["title"].asString().find("Start time (UTC): 2024/01/01 00:00:05"), std::string::npos);
  ASSERT_GE(p.pts.size(), minPackets) << ::testing::PrintToString(p.pts);
  EXPECT_TRUE(p.keys[0]) << "the file starts with a key frame";
  // Strictly increasing presentation times hold just for clips without B-frames. Clips that have
  // them are checked by decoding time in expectDecodable instead.
  for (size_t i = 1; i < p.pts.size(); ++i) ASSERT_GT(p.pts[i], p.pts[i - 1]) << "packet " << i;
  EXPECT_EQ(t::decodeErrors(path), "") << path;
}

struct CodecCase {
  MediaKind kind;
  const char* codec;
};

TEST(RecorderTest, RecordsEveryFixtureCodecIntoAPlayableFile) {
  const CodecCase cases[] = {{MediaKind::H264AacMov, "h264"},
                             {MediaKind::HevcMov, "hevc"},
                             {MediaKind::MjpegMov, "mjpeg"},
                             {MediaKind::Mpeg4Mov, "mpeg4"},
                             {MediaKind::Mpeg2Mov, "mpeg2video"}};
  TempDir dir;
  for (const CodecCase& c : cases) {
    SCOPED_TRACE(c.codec);
    ClipFrames clip = t::readClip(c.kind);
    ASSERT_FALSE(clip.frames.empty());
    StatusHandler handler;
    const std::string name = dir.file(std::string(c.codec) + ".mov");
    {
      // The inner scope destroys the recorder before the file is examined, while the handler
      // outlives it and keeps the reports.
      Recorder recorder(&handler, false);
      ASSERT_TRUE(recorder.start(name.c_str(), {{"Id", "12"}, {"Name", "Front door"}}));
      recorder.deliverReports();
      feed(recorder, clip);
      recorder.stop(false);
      recorder.deliverReports();
      ASSERT_TRUE(handler.waitFinal());
    }
    std::vector<StatusRecord> s = handler.statuses();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.front().status, RecorderStatus::STARTED);
    // The first report names the temporary file being written and the last one the final file, so
    // a host has to take the finished name from the ENDED report.
    EXPECT_EQ(s.front().fileName, name + ".tmp");
    EXPECT_EQ(s.back().status, RecorderStatus::ENDED);
    EXPECT_EQ(s.back().fileName, name);
    EXPECT_EQ(s.back().message, "");
    EXPECT_FALSE(t::fileExists(name + ".tmp"));
    EXPECT_TRUE(handler.logged("Recording: got key frame, writing started\n"));
    expectPlayable(name, clip, c.codec, clip.frames.size());
    if (c.kind == MediaKind::Mpeg2Mov) {
      EXPECT_EQ(t::probe(name).codecTag, "mpg2");
    }
  }
}

TEST(RecorderTest, FramesBeforeTheFirstKeyFrameAreDroppedAndTimesIncrease) {
  ClipFrames clip = t::readClip(MediaKind::H264AacMov);
  ASSERT_GT(clip.frames.size(), 20u);
  // Start mid-GOP, then repeat one frame time three times.
  std::vector<t::ClipFrame> frames(clip.frames.begin() + 5, clip.frames.end());
  // Counted in the cut list, the next key frame is frames[10], so frames[0] to frames[9] are
  // dropped and packet 0 is frames[10]. Frames 11, 12 and 13 then share one time and become
  // packets 1, 2 and 3.
  frames[12].timeUs = frames[11].timeUs;
  frames[13].timeUs = frames[11].timeUs;
  clip.frames = frames;
  TempDir dir;
  StatusHandler handler;
  const std::string name = dir.file("mid.mov");
  Recorder recorder(&handler, false);
  ASSERT_TRUE(recorder.start(name.c_str(), {}));
  feed(recorder, clip);
  recorder.stop(false);
  recorder.deliverReports();
  ASSERT_TRUE(handler.waitFinal());
  t::Probe p = t::probe(name);
  ASSERT_TRUE(p.ok) << p.error;
  // The first key frame of the clip is frame 15, the tenth frame fed.
  EXPECT_EQ(p.pts.size(), frames.size() - 10);
  ASSERT_GE(p.pts.size(), 4u);
  // Equal input times must not give equal time stamps: each repeated frame is moved one tick of
  // 1/90000 s past the one before, so packets 2 and 3 follow at distance 1.
  EXPECT_EQ(p.pts[2] - p.pts[1], 1);
  EXPECT_EQ(p.pts[3] - p.pts[2], 1);
  EXPECT_EQ(t::decodeErrors(name), "");
}

TEST(RecorderTest, StatusRunsOfSkippedAndTakenOverFiles) {
  TempDir dir;
  ClipFrames clip = t::readClip(MediaKind::MjpegMov);
  struct Case {
    const char* name;
    bool finalExists;
    int tempAge;  // seconds; -1 no temporary file
    RecorderStatus first;
    std::string message;
  };
  const Case cases[] = {
      {"done", true, -1, RecorderStatus::SKIPPED, "Recording to '%F is already done"},
      // Whatever its age, a temporary file whose lock nobody holds was left
      // by a writer that is gone.
      {"fresh temporary nobody writes", false, 0, RecorderStatus::STARTED, ""},
      {"stale temporary", false, 31, RecorderStatus::STARTED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = dir.file(std::string(c.name) + ".mov");
    if (c.finalExists) std::ofstream(name) << "x";
    if (c.tempAge >= 0) {
      std::ofstream(name + ".tmp") << "partial";
      struct utimbuf times;
      times.actime = times.modtime = time(nullptr) - c.tempAge;
      // Backdates the temporary file, so an age of 31 gives a modification time 31 seconds in the
      // past without any waiting.
      ASSERT_EQ(utime((name + ".tmp").c_str(), &times), 0);
    }
    // The path depends on the temporary directory and is unknown when the table is written, so the
    // messages hold a placeholder that is replaced here.
    std::string message = c.message;
    if (message.find("%F") != std::string::npos) message.replace(message.find("%F"), 2, name);
    if (message.find("%T") != std::string::npos) message.replace(message.find("%T"), 2, name + ".tmp");
    StatusHandler handler;
    Recorder recorder(&handler, false);
    // A start returns true even when the recording is skipped; the difference shows only in the
    // reported status. The recorder must still be stopped, and ends with ENDED like any other.
    ASSERT_TRUE(recorder.start(name.c_str(), {}));
    recorder.deliverReports();
    ASSERT_EQ(handler.statuses().size(), 1u);
    EXPECT_EQ(handler.statuses()[0].status, c.first);
    EXPECT_EQ(handler.statuses()[0].message, message);
    EXPECT_EQ(handler.statuses()[0].fileName, name + ".tmp");
    if (!message.empty()) {
      EXPECT_TRUE(handler.logged("Recording message: " + message + "\n"));
    }
    // A second start changes nothing.
    EXPECT_FALSE(recorder.start(name.c_str(), {}));
    recorder.deliverReports();
    EXPECT_EQ(handler.statuses().size(), 1u);
    if (c.first == RecorderStatus::STARTED) feed(recorder, clip);
    recorder.stop(false);
    recorder.deliverReports();
    ASSERT_TRUE(handler.waitFinal());
    EXPECT_EQ(handler.statuses().back().status, RecorderStatus::ENDED);
    EXPECT_EQ(handler.statuses().back().fileName, name);
    if (c.first == RecorderStatus::STARTED) {
      // The leftover content "partial" is no media data, so a playable file with all the clip's
      // frames shows that the recorder replaced it and did not append to it.
      expectPlayable(name, clip, "mjpeg", clip.frames.size());
    }
  }
}

TEST(RecorderTest, ReportsProgressWhileTheQueueDrains) {
  TempDir dir;
  ClipFrames clip = t::readClip(MediaKind::MjpegMov);
  StatusHandler handler;
  std::mutex gate;
  std::condition_variable opened;
  bool blocked = false, open = false;
  // Holds the writer inside its own log call, which makes the length of the queue at the stop
  // exact. Other lines have to pass: one logged from the test's thread would otherwise block the
  // very thread that opens the gate.
  handler.logHook = [&](const std::string& line) {
    if (line != "Recording: got key frame, writing started\n") return;
    std::unique_lock<std::mutex> lock(gate);
    blocked = true;
    opened.notify_all();
    opened.wait(lock, [&] { return open; });
  };
  const std::string name = dir.file("progress.mov");
  // Declared after the handler, the mutex and the condition variable, so its destructor runs while
  // the hook's captured references are still valid.
  Recorder recorder(&handler, false);
  ASSERT_TRUE(recorder.start(name.c_str(), {}));
  recorder.deliverReports();
  feed(recorder, clip, 0, 1);
  {
    std::unique_lock<std::mutex> lock(gate);
    // The remaining frames may be fed only once the writer is known to be held. Fed earlier, some
    // could be written before the stop, and the count of three waiting frames would depend on
    // timing.
    ASSERT_TRUE(opened.wait_for(lock, std::chrono::seconds(60), [&] { return blocked; }));
  }
  // The writer holds in its report: three frames wait when the end comes.
  feed(recorder, clip, 1, 4);
  recorder.stop(false);
  recorder.deliverReports();
  {
    std::lock_guard<std::mutex> lock(gate);
    // Set under the mutex, so the writer cannot test the flag, miss the change and then sleep
    // through the notification.
    open = true;
  }
  opened.notify_all();
  ASSERT_TRUE(handler.waitFinal());
  std::vector<StatusRecord> s = handler.statuses();
  std::vector<int> progress;
  for (const StatusRecord& r : s) {
    if (r.status == RecorderStatus::ENDING) progress.push_back(r.progress);
  }
  // Three frames wait at the stop and three ENDING reports come, counting from 0. There is no
  // report with 3, as ENDED follows.
  EXPECT_EQ(progress, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(s.back().status, RecorderStatus::ENDED);
  EXPECT_TRUE(handler.logged("Recording ending: 3 frames in queue\n"));
  expectPlayable(name, clip, "mjpeg", 4);
}

TEST(RecorderTest, StopWithAbortKeepsTheFile) {
  TempDir dir;
  ClipFrames clip = t::readClip(MediaKind::H264AacMov);
  StatusHandler handler;
  const std::string name = dir.file("abort.mov");
  {
    Recorder recorder(&handler, false);
    ASSERT_TRUE(recorder.start(name.c_str(), {}));
    feed(recorder, clip);
    // Passing true changes the message of the ENDED report, not the file: the frames already
    // queued are still written, as the packet count below demands.
    recorder.stop(true);
    recorder.deliverReports();
    ASSERT_TRUE(handler.waitFinal());
  }
  StatusRecord last = handler.statuses().back();
  EXPECT_EQ(last.status, RecorderStatus::ENDED);
  EXPECT_EQ(last.message, "Playback was stopped");
  EXPECT_EQ(last.fileName, name);
  expectPlayable(name, clip, "h264", clip.frames.size());

  // The destructor of a started recorder finishes the file too.
  StatusHandler second;
  const std::string other = dir.file("destroyed.mov");
  {
    Recorder recorder(&second, false);
    ASSERT_TRUE(recorder.start(other.c_str(), {}));
    feed(recorder, clip);
  }
  // Neither stop nor deliverReports was called for this recorder and nothing waits here, so its
  // destructor has to finish the file and hand out the last report before it returns.
  EXPECT_EQ(second.statuses().back().status, RecorderStatus::ENDED);
  expectPlayable(other, clip, "h264", clip.frames.size());
}

TEST(RecorderTest, WithoutAKeyFrameNoFileIsKept) {
  TempDir dir;
  ClipFrames clip = t::readClip(MediaKind::H264AacMov);
  StatusHandler handler;
  const std::string name = dir.file("nokey.mov");
  Recorder recorder(&handler, false);
  ASSERT_TRUE(recorder.start(name.c_str(), {}));
  // Feeds frames 1 to 9, which leaves out the key frame at 0 and stops short of the next one at
  // 15. Ending without a key frame is reported as ENDED with a message, not as ERROR, and the
  // temporary file goes too.
  feed(recorder, clip, 1, 10);
  recorder.stop(false);
  recorder.deliverReports();
  ASSERT_TRUE(handler.waitFinal());
  StatusRecord last = handler.statuses().back();
  EXPECT_EQ(last.status, RecorderStatus::ENDED);
  EXPECT_EQ(last.message, "didn't get key frame, writing was not started");
  EXPECT_FALSE(t::fileExists(name));
  EXPECT_FALSE(t::fileExists(name + ".tmp"));
  EXPECT_TRUE(handler.logged("Recording: didn't get key frame, writing was not started\n"));
}

// Records passes of the clip into `name` while files may grow to
// `limitBytes` only (a full disk); returns the last status, its file name
// and message, "<none>" when it did not get that far.
std::string recordIntoFullDisk(const ClipFrames& clip, const std::string& name, rlim_t limitBytes) {
  StatusHandler handler;
  {
    // Declared before the recorder and therefore destroyed after it, so the writer works under the
    // limit until it is finished, and the caller probes the file with the limit lifted.
    t::FileSizeLimit full(limitBytes);
    if (!full.set()) return "<none>";
    Recorder recorder(&handler, false);
    if (!recorder.start(name.c_str(), {})) return "<none>";
    RecorderStreamInfo info = clip.info();
    // Repeats the clip with its times moved on by 2 s per pass, so pass 3 starts 6 s after the
    // first. Feeding goes on after the disk is full, so a recorder that has failed must still
    // accept frames and a stop.
    for (int pass = 0; pass < 20; ++pass) {
      for (const t::ClipFrame& f : clip.frames) {
        CPMediaFrame frame = t::makeFrame(f.bytes, kStartUs + pass * 2000000 + f.timeUs, f.key);
        recorder.addFrame(info, frame);
      }
    }
    recorder.stop(false);
    recorder.deliverReports();
    if (!handler.waitFinal()) return "<none>";
  }
  const StatusRecord last = handler.statuses().back();
  // Joins status number, file name and message with spaces into one string the caller can compare
  // by prefix. " unlogged" is added when the message was not also logged as an error.
  return std::to_string(static_cast<int>(last.status)) + " " + last.fileName + " " + last.message +
         (handler.logged("Recording error: " + last.message + "\n") ? "" : " unlogged");
}

// A full disk ends the recording with ERROR, and the file keeps every whole
// fragment written before: it gets its final name and decodes cleanly.
TEST(RecorderTest, AFullDiskKeepsWhatWasWritten) {
  TempDir dir;
  ClipFrames clip = t::readClip(MediaKind::H264AacMov);
  const std::string name = dir.file("full.mov");
  const rlim_t limit = 200 * 1024;
  const std::string last = recordIntoFullDisk(clip, name, limit);
  // The muxer's write or the flush of a complete fragment finds no room.
  const std::string error = std::to_string(static_cast<int>(RecorderStatus::ERROR)) + " " + name + " Could not";
  // Compares the beginning only, up to "Could not", because the rest depends on which write met
  // the limit first.
  EXPECT_EQ(last.substr(0, error.size()), error) << last;
  EXPECT_TRUE(last.find("unlogged") == std::string::npos) << last;
  EXPECT_FALSE(t::fileExists(name + ".tmp"));
  ASSERT_TRUE(t::fileExists(name));
  struct stat st {};
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_LE(static_cast<rlim_t>(st.st_size), limit);
  t::Probe p = t::probe(name);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_GE(p.pts.size(), static_cast<size_t>(kestrova::peers::kFixtureGop)) << "a fragment or more";
  EXPECT_TRUE(p.keys.front());
  EXPECT_EQ(t::decodeErrors(name), "") << name;

  // No room for even the first fragment: there is nothing to keep.
  const std::string none = dir.file("none.mov");
  const std::string nothing = recordIntoFullDisk(clip, none, 1024);
  EXPECT_EQ(nothing.substr(0, 2), std::to_string(static_cast<int>(RecorderStatus::ERROR)) + " ") << nothing;
  EXPECT_FALSE(t::fileExists(none));
  EXPECT_FALSE(t::fileExists(none + ".tmp"));
}

TEST(RecorderTest, TwoRecordersOnOneNameWriteOnce) {
  TempDir dir;
  ClipFrames clip = t::readClip(MediaKind::MjpegMov);
  const std::string name = dir.file("shared.mov");
  StatusHandler first, second;
  Recorder a(&first, false);
  Recorder b(&second, false);
  ASSERT_TRUE(a.start(name.c_str(), {}));
  // Both recorders live in one process, where classic POSIX record locks do not conflict with each
  // other, so the exclusion cannot rest on those alone. The order of the two starts decides which
  // one is skipped.
  ASSERT_TRUE(b.start(name.c_str(), {}));
  a.deliverReports();
  b.deliverReports();
  EXPECT_EQ(first.statuses().at(0).status, RecorderStatus::STARTED);
  EXPECT_EQ(second.statuses().at(0).status, RecorderStatus::SKIPPED);
  EXPECT_EQ(second.statuses().at(0).message, "Recording to '" + name + ".tmp' is already started");
  feed(a, clip);
  // The skipped recorder takes frames and a stop like the other, but must leave the shared file
  // alone: the check at the end still expects the first one's complete recording.
  feed(b, clip);
  a.stop(false);
  b.stop(false);
  a.deliverReports();
  b.deliverReports();
  ASSERT_TRUE(first.waitFinal());
  ASSERT_TRUE(second.waitFinal());
  EXPECT_EQ(second.statuses().back().status, RecorderStatus::ENDED);
  expectPlayable(name, clip, "mjpeg", clip.frames.size());
}

TEST(RecorderTest, AStatusCallbackMayEndTheRecording) {
  TempDir dir;
  ClipFrames clip = t::readClip(MediaKind::MjpegMov);
  StatusHandler handler;
  const std::string name = dir.file("callback.mov");
  Recorder recorder(&handler, false);
  std::atomic<int> stops{0};
  // The host ends the recording from inside the STARTED and ENDING reports.
  handler.statusHook = [&](const StatusRecord& r) {
    // Reacts to statuses that are not final, which ends the recursion: the deliverReports below
    // may call this hook again with an ENDING report, but ENDED passes through. A repeated stop
    // has to be harmless.
    if (r.status == RecorderStatus::STARTED || r.status == RecorderStatus::ENDING) {
      ++stops;
      recorder.stop(false);
      recorder.deliverReports();
    }
  };
  ASSERT_TRUE(recorder.start(name.c_str(), {}));
  feed(recorder, clip);  // queued before the report reaches the host
  recorder.deliverReports();
  // The test itself never calls stop, so a final status proves that the request made inside the
  // callback took effect.
  ASSERT_TRUE(handler.waitFinal());
  EXPECT_GE(stops.load(), 1);
  EXPECT_EQ(handler.statuses().back().status, RecorderStatus::ENDED);
}

TEST(RecorderTest, ChunksLayOutAnArchiveWithItsLink) {
  TempDir dir;
  ClipFrames clip = t::readClip(MediaKind::H264AacMov);
  const std::string base = dir.file("7");
  const int64_t chunk = 1706709570;  // 2024-01-31 13:59:30 UTC
  for (int i = 0; i < 3; ++i) {
    StatusHandler handler;
    Recorder recorder(&handler, true);
    EXPECT_TRUE(recorder.isChunkMode());
    ASSERT_TRUE(recorder.startChunk(chunk + 30 * i, base, {}));
    recorder.deliverReports();
    EXPECT_EQ(handler.statuses().at(0).chunkTime, chunk + 30 * i);
    // These frames carry times from 1 January while the chunks are from 31 January. The paths
    // below therefore follow the chunk time given to startChunk, and the start time in the tags
    // follows the frames.
    feed(recorder, clip);
    recorder.stop(false);
    recorder.deliverReports();
    ASSERT_TRUE(handler.waitFinal());
    EXPECT_EQ(handler.statuses().back().status, RecorderStatus::ENDED);
  }
  // The chunks start at 13:59:30, 14:00:00 and 14:00:30, so the run crosses an hour and must use
  // two hour directories under one day directory.
  const char* files[] = {"/240131/13-01/240131135930.mov", "/240131/14-01/240131140000.mov",
                         "/240131/14-01/240131140030.mov"};
  for (const char* f : files) expectPlayable(base + f, clip, "h264", clip.frames.size());
  // The same chunk files must also be reachable through the longer name of their hour directory.
  EXPECT_TRUE(t::fileExists(base + "/240131/13.0000-01/240131135930.mov"));
  EXPECT_TRUE(t::fileExists(base + "/240131/14.0000-01/240131140030.mov"));

  StatusHandler failing;
  Recorder recorder(&failing, true);
  // The parent "missing" does not exist, and startChunk does not create it. The failed start still
  // queues an ERROR report, which arrives only with deliverReports.
  EXPECT_FALSE(recorder.startChunk(chunk, dir.file("missing/7"), {}));
  recorder.deliverReports();
  ASSERT_EQ(failing.statuses().size(), 1u);
  EXPECT_EQ(failing.statuses()[0].status, RecorderStatus::ERROR);
  EXPECT_EQ(failing.statuses()[0].message,
            "Couldn't create dir " + dir.file("missing/7") + ": No such file or directory");
}

}  // namespace

// Decoding-order frames of a clip with B-frames, each at its presentation
// time, with the parameter sets piled up as when they come both from the
// session description and in band (three copies, an older SPS first).
TEST(RecorderTest, BFramesKeepTheirPresentationTimesAndTheSetsAreHeldOnce) {
  ClipFrames clip = t::readClip(MediaKind::H264BFramesMov);
  ASSERT_GT(clip.frames.size(), 60u);
  ASSERT_GT(clip.config.size(), 8u);
  bool reordered = false;
  for (size_t i = 1; i < clip.frames.size(); ++i) reordered |= clip.frames[i].timeUs < clip.frames[i - 1].timeUs;
  ASSERT_TRUE(reordered) << "the fixture has B-frames";
  // Leaves out the first four bytes of the configuration, so the sets can be repeated behind a
  // single such prefix, which is put back when the pile is built.
  const std::vector<uint8_t> sets(clip.config.begin() + 4, clip.config.end());
  // Has the same id as the clip's own SPS but another profile, so the profile byte in the finished
  // file tells which of the two was kept.
  std::vector<uint8_t> olderSps = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x0d, 0x80};  // baseline, id 0
  std::vector<uint8_t> piled = {0, 0, 0, 1};
  piled.insert(piled.end(), olderSps.begin(), olderSps.end());
  for (int copy = 0; copy < 3; ++copy) piled.insert(piled.end(), sets.begin(), sets.end());
  clip.config = piled;

  TempDir dir;
  StatusHandler handler;
  const std::string name = dir.file("b.mov");
  {
    Recorder recorder(&handler, false);
    ASSERT_TRUE(recorder.start(name.c_str(), {}));
    feed(recorder, clip);
    recorder.stop(false);
    recorder.deliverReports();
    ASSERT_TRUE(handler.waitFinal());
  }
  t::Probe p = t::probe(name);
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.pts.size(), clip.frames.size());
  const int64_t base = clip.frames[0].timeUs;
  for (size_t i = 0; i < p.pts.size(); ++i) {
    SCOPED_TRACE(i);
    // Packets come in decoding order, as the clip's frames do, so index i means the same picture
    // in both. A microsecond is 0.09 ticks: an offset of 40000 us gives 3600, and 66667 us gives
    // 6000.03, rounded to 6000.
    EXPECT_EQ(p.pts[i], std::llround((clip.frames[i].timeUs - base) * 0.09));
    if (i > 0) {
      EXPECT_GT(p.dts[i], p.dts[i - 1]);
    }
    // With B-frames the presentation times go up and down, but decoding times must rise and no
    // picture may be shown before it is decoded.
    EXPECT_LE(p.dts[i], p.pts[i]);
  }
  EXPECT_EQ(t::decodeErrors(name), "") << name;

  // The track's avcC lists one SPS (the last of id 0) and one PPS.
  AVFormatContext* format = nullptr;
  ASSERT_GE(avformat_open_input(&format, name.c_str(), nullptr, nullptr), 0);
  const AVCodecParameters* par = format->streams[0]->codecpar;
  ASSERT_GT(par->extradata_size, 8);
  EXPECT_EQ(par->extradata[1], sets[5]) << "profile of the last SPS";
  EXPECT_EQ(par->extradata[5] & 0x1F, 1);
  // In avcC the low five bits of byte 5 count the SPS, bytes 6 and 7 hold the first one's length
  // with the high byte first, and its data starts at byte 8. The PPS count follows the data: a
  // length of 25 puts it at byte 33.
  const size_t spsLength = (par->extradata[6] << 8) | par->extradata[7];
  ASSERT_GT(static_cast<size_t>(par->extradata_size), 8 + spsLength);
  EXPECT_EQ(par->extradata[8 + spsLength], 1) << "one PPS";
  avformat_close_input(&format);
}

namespace {

// Records frames of a clip, from frame `from` on, into `name`.
std::vector<StatusRecord> recordClip(const ClipFrames& clip, const std::string& name, size_t from = 0) {
  StatusHandler handler;
  {
    Recorder recorder(&handler, false);
    // EXPECT is used here because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_TRUE(recorder.start(name.c_str(), {}));
    feed(recorder, clip, from);
    recorder.stop(false);
    recorder.deliverReports();
    EXPECT_TRUE(handler.waitFinal());
  }
  return handler.statuses();
}

// A recording as any player reads it: its packets from the first key frame
// at or after `from`, decoded cleanly, in increasing decoding order.
void expectDecodable(const std::string& name, const ClipFrames& clip, const char* codec, size_t from) {
  size_t firstKey = from;
  while (firstKey < clip.frames.size() && !clip.frames[firstKey].key) ++firstKey;
  ASSERT_LT(firstKey, clip.frames.size());
  t::Probe p = t::probe(name);
  ASSERT_TRUE(p.ok) << name << ": " << p.error;
  EXPECT_EQ(p.codec, codec);
  EXPECT_EQ(p.width, clip.width);
  EXPECT_EQ(p.height, clip.height);
  // A picture whose B-frames never came may be dropped at the end.
  EXPECT_GE(p.pts.size() + 2, clip.frames.size() - firstKey);
  // If a clip has 100 frames and its first usable key frame is 30, then 68 to 70 packets pass.
  // More would mean that frames from before the key frame were written.
  EXPECT_LE(p.pts.size(), clip.frames.size() - firstKey);
  ASSERT_FALSE(p.keys.empty());
  EXPECT_TRUE(p.keys.front());
  for (size_t i = 1; i < p.dts.size(); ++i) {
    ASSERT_GT(p.dts[i], p.dts[i - 1]) << "packet " << i;
    ASSERT_LE(p.dts[i], p.pts[i]) << "packet " << i;
  }
  EXPECT_EQ(t::decodeErrors(name), "") << name;
}

}  // namespace

// Clips made by the ffmpeg CLI, recorded from their start and from the
// middle of a group of pictures: libx265 with its default settings (its
// encoder-information SEI, B-frames, one key frame), open groups whose key
// frames are CRA pictures, closed groups, x264 with B-frames.
TEST(RecorderTest, RecordsEncoderClipsFromAnyStartIntoDecodableFiles) {
  struct Case {
    MediaKind kind;
    const char* codec;
    size_t from;
  };
  const Case cases[] = {
      {MediaKind::HevcDefaultMov, "hevc", 0},    {MediaKind::HevcOpenGopMov, "hevc", 0},
      {MediaKind::HevcOpenGopMov, "hevc", 20},   {MediaKind::HevcClosedGopMov, "hevc", 20},
      {MediaKind::H264BFramesMov, "h264", 20},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    ClipFrames clip = t::readClip(c.kind);
    SCOPED_TRACE(t::probe(kestrova::peers::mediaFixture(c.kind)).codec + " from " + std::to_string(c.from) + " " +
                 kestrova::peers::mediaFixture(c.kind));
    // Makes sure that more than one group of pictures is left after the starting frame, so a start
    // in mid-group has material to record.
    ASSERT_GT(clip.frames.size(), c.from + kestrova::peers::kFixtureGop);
    // Numbered, because the same fixture occurs with two starting frames and a name from the codec
    // or fixture would find the earlier file already done.
    const std::string name = dir.file("clip" + std::to_string(n++) + ".mov");
    std::vector<StatusRecord> s = recordClip(clip, name, c.from);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().status, RecorderStatus::ENDED);
    EXPECT_EQ(s.back().message, "");
    expectDecodable(name, clip, c.codec, c.from);
  }
}

// A camera that changes its picture size: the new parameter sets come in
// band in front of the next key frame, and the file decodes across it.
TEST(RecorderTest, ARecordingDecodesAcrossAResolutionChange) {
  ClipFrames clip = t::readClip(MediaKind::H264AacMov);
  ClipFrames vga = t::readClip(MediaKind::H264VgaMov);
  ASSERT_FALSE(clip.frames.empty());
  ASSERT_FALSE(vga.frames.empty());
  // Places the second clip one frame period after the last frame of the first, so the joined times
  // show no gap: at 15 frames a second that is 66666 us.
  const int64_t after = clip.frames.back().timeUs + 1000000 / kestrova::peers::kFixtureFrameRate;
  const size_t first = clip.frames.size();
  for (t::ClipFrame f : vga.frames) {
    f.timeUs += after;
    clip.frames.push_back(f);
  }
  TempDir dir;
  const std::string name = dir.file("resized.mov");
  std::vector<StatusRecord> s = recordClip(clip, name);
  EXPECT_EQ(s.back().status, RecorderStatus::ENDED);
  t::Probe p = t::probe(name);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.pts.size(), clip.frames.size());
  EXPECT_EQ(t::decodeErrors(name), "") << name;
  // Prints the width of each decoded frame and lets uniq merge equal neighbours. Exactly two lines
  // therefore mean a single change of size, with no return to the old one.
  const std::string sizes = t::runCommand("ffprobe -v error -select_streams v -show_entries frame=width -of csv=p=0 '" +
                                          name + "' | uniq");
  EXPECT_EQ(sizes, std::to_string(kestrova::peers::kFixtureWidth) + "\n" + std::to_string(kestrova::peers::kVgaWidth) +
                       "\n")
      << "frame " << first << " on is VGA";
}

// The clock steps back two minutes in the middle of a named recording: the
// frames after the step go on at their own pace right after the ones
// before, instead of one tick apart.
TEST(RecorderTest, AClockThatStepsBackKeepsTheFramesPace) {
  ClipFrames clip = t::readClip(MediaKind::H264AacMov);
  const size_t half = clip.frames.size() / 2;
  // The step has to fall on a key frame, so that the frames after it can be decoded without those
  // before, whatever the recorder does at the step.
  ASSERT_TRUE(clip.frames[half].key);
  for (size_t i = half; i < clip.frames.size(); ++i) clip.frames[i].timeUs -= 120 * 1000000LL;
  TempDir dir;
  const std::string name = dir.file("stepped.mov");
  std::vector<StatusRecord> s = recordClip(clip, name);
  EXPECT_EQ(s.back().status, RecorderStatus::ENDED);
  t::Probe p = t::probe(name);
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.pts.size(), clip.frames.size());
  // At 15 frames a second this is 6000 ticks. The loop below includes the pair on either side of
  // the step, and its tolerance of 2 allows for rounding from microseconds.
  const int64_t frame = 90000 / kestrova::peers::kFixtureFrameRate;
  for (size_t i = 1; i < p.pts.size(); ++i) EXPECT_NEAR(p.pts[i] - p.pts[i - 1], frame, 2) << "packet " << i;
  EXPECT_EQ(t::decodeErrors(name), "") << name;
}

TEST(RecorderTest, AFinishedFileHasItsFinalNameBeforeItsLockIsFree) {
  // Another process waits for the writer's lock, as a start on the same
  // name or the leftover finisher would, and takes the temporary file the
  // moment it is free. By then the writer has renamed it: nothing is left
  // to take, and the writer's rename never fails for a complete file.
  TempDir dir;
  ClipFrames clip = t::readClip(MediaKind::MjpegMov);
  // The order of rename and unlock is a race between two threads, and a single round could pass by
  // luck.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string name = dir.file("locked" + std::to_string(round) + ".mov");
    StatusHandler handler;
    Recorder recorder(&handler, false);
    ASSERT_TRUE(recorder.start(name.c_str(), {}));
    // Opened while the writer is active, so the descriptor refers to the writer's own file and
    // goes on doing so after a rename.
    const int fd = open((name + ".tmp").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<bool> waiting{false};
    bool took = false;
    std::thread other([&] {
      // Zero start and length cover the whole file, and the OFD lock commands require l_pid to be
      // 0, so the value initialisation matters.
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      waiting = true;
      // Ends when the writer closes its file.
      if (fcntl(fd, F_OFD_SETLKW, &whole) != 0) return;
      struct stat opened {};
      struct stat named {};
      // Equal inodes mean the temporary name still leads to the file just locked, so the lock
      // became free before the rename. After a proper finish the name is gone and stat fails.
      if (fstat(fd, &opened) == 0 && stat((name + ".tmp").c_str(), &named) == 0 && opened.st_ino == named.st_ino) {
        took = rename((name + ".tmp").c_str(), name.c_str()) == 0;
      }
    });
    while (!waiting) std::this_thread::yield();
    feed(recorder, clip);
    recorder.stop(false);
    recorder.deliverReports();
    ASSERT_TRUE(handler.waitFinal());
    // Joining comes first because the thread still uses the descriptor, and because took is a
    // plain bool that may be read only after the thread has ended.
    other.join();
    close(fd);
    EXPECT_FALSE(took) << "the temporary file was free before it had its final name";
    EXPECT_EQ(handler.statuses().back().status, RecorderStatus::ENDED) << handler.statuses().back().message;
    EXPECT_TRUE(t::fileExists(name));
  }
}
