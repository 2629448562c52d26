#pragma once
// Writes one video track into a QuickTime file through libavformat's mov
// muxer, over a custom output context that writes to an open stdio stream.
// The file is fragmented: a movie box without samples, then a fragment per
// key frame (at most a second long), each flushed to the file and put on
// the disk (fdatasync) when complete, and at the end an index of the
// fragments for seeking.
// Failures throw RecordingError with the text the recording ends with.
// Used by one thread at a time: the thread that owns the recording.
#include <cstdint>
#include <deque>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "impl/record/SampleTiming.h"

struct AVFormatContext;
struct AVPacket;
struct AVIOContext;
struct AVStream;

namespace kestrova {
namespace media {

struct RecorderStreamInfo;

class RecordingError : public std::runtime_error {
public:
  explicit RecordingError(const std::string& text) : std::runtime_error(text) {}
};

class MovWriter {
public:
  static constexpr int kBufferSize = 131072;
  static constexpr int kTimeBase = 90000;
  // A frame time this far behind the latest one is a clock that stepped
  // back, not a reordered picture.
  static constexpr int64_t kStepBackUs = 2000000;
  static constexpr int64_t kDefaultFrameUs = 40000;

  // `log` receives the writer's diagnostic lines.
  explicit MovWriter(std::function<void(const std::string&)> log);
  ~MovWriter();
  MovWriter(const MovWriter&) = delete;
  MovWriter& operator=(const MovWriter&) = delete;

  // Sets up the muxer over `file` (not owned). Throws on failure.
  void open(FILE* file);
  // Creates the track from the first usable frame: false ("not yet") drops
  // the frame. Throws on a stream it cannot hold.
  bool createTrack(const RecorderStreamInfo& info, const std::vector<uint8_t>& config, const uint8_t* data,
                   size_t size);
  void writeTags(const std::map<std::string, std::string>& metadata, time_t firstFrame);
  // One frame at its time (microseconds since the epoch): its presentation
  // time. Samples reach the file in the order given, a few frames later,
  // once their decoding times are known (see SampleTiming). `singleUnit`
  // as MediaFrame's.
  void writeSample(const uint8_t* data, size_t size, int64_t timeUs, bool singleUnit = false);
  // Time stamps count from `baseUs` (microseconds since the epoch) instead
  // of from the first frame. Before the first writeSample.
  void startAt(int64_t baseUs) { baseUs_ = baseUs; }
  // Samples are dropped up to the next key frame: what follows does not
  // continue the pictures written so far.
  void resumeAtKeyFrame() { awaitingKey_ = true; }
  // The held samples and the trailer when a header was written; then the
  // output is released.
  void finish();
  // Frees everything; the state is as after construction.
  void reset();

  bool trackCreated() const { return stream_ != nullptr; }
  bool headerWritten() const { return headerWritten_; }
  bool keyFrameWritten() const { return keyFrameSeen_; }
  // Bytes of the file that hold whole fragments (the movie box and at least
  // one fragment once above 0): where the file ended after the last flush
  // that went through. Kept by reset.
  int64_t completeBytes() const { return completeBytes_; }
  // A write to the file failed (a full disk, a size limit). Kept by reset.
  bool writeFailed() const { return writeFailed_; }
  // The configuration length the track was created with.
  size_t configLength() const { return config_.size(); }
  const std::vector<uint8_t>& config() const { return config_; }

private:
  static int writePacket(void* opaque, uint8_t* buffer, int size);
  static int64_t seek(void* opaque, int64_t offset, int whence);
  // Writes the held samples whose times are known (all with `ending`).
  void writeReady(bool ending);
  // Writes a sample with the given length and frees it.
  void writeOut(AVPacket* packet, int64_t duration);
  void flushToFile();
  // `text`, with the system's reason of the failed write when there is one.
  std::string withCause(const char* text) const;

  std::function<void(const std::string&)> log_;
  FILE* file_;
  AVFormatContext* format_;
  AVIOContext* io_;
  AVStream* stream_;
  int codecId_;
  bool sampleEntryPending_;  // an MPEG-2 sample entry not yet written
  std::vector<uint8_t> config_;
  bool headerAttempted_;
  bool headerWritten_;
  bool keyFrameSeen_;
  bool awaitingKey_;
  int64_t baseUs_;   // time of the first frame given to writeSample, -1 none
  int64_t latestUs_;    // latest time relative to the base, -1 none
  int64_t previousUs_;  // the last frame's, -1 none
  int64_t frameUs_;     // shortest step forward between two frames, 0 none
  std::deque<AVPacket*> held_;  // samples waiting for their decoding times
  SampleTiming timing_;
  AVPacket* waiting_;      // timed, waiting for the next one's decoding time
  int64_t lastDuration_;  // length of the last sample written
  int64_t completeBytes_;
  bool writeFailed_;
  int writeErrno_;  // error number of the first failed write, 0 none
};

}  // namespace media
}  // namespace kestrova
