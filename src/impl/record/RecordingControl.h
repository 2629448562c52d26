#pragma once
// The recordings of one player: one named ".mov" file, or for a stored
// stream (a base directory) consecutive archive chunks written by two
// alternating chunk recorders, the successor started in the last nine
// seconds of the chunk being written. The video consumer asks, for every
// frame, which recorder takes it (recorderFor).
//
// Threads: start, end and recorderFor run on the player's threads with the
// recorder mutex held (recursive: the consumer already holds it around
// recorderFor). Recorders that are done leave the table under that mutex
// and are deleted by deliverReports with no lock held once their writer
// has delivered its last report, never on a recorder's own writer thread;
// their reports go out with no lock held too.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "impl/Mutex.h"
#include "impl/record/ArchiveLayout.h"

namespace kestrova {
namespace media {

class MediaStreamHandler;
class Recorder;

class RecordingControl {
public:
  using Metadata = std::map<std::string, std::string>;
  static constexpr int64_t kChunkSeconds = ArchiveLayout::kChunkSeconds;
  // A chunk's successor starts once a frame is this far into the chunk.
  static constexpr int64_t kSuccessorAfter = 20;
  // Frame times this far behind the latest one are a clock that stepped
  // back, not reordered pictures.
  static constexpr int64_t kStepBackSeconds = 2;
  // After a chunk whose file could not be written (a full disk) the next
  // attempt waits a chunk, then twice as long after each further failure,
  // up to this many chunks.
  static constexpr int kMaxBackOffChunks = 16;

  // `baseDirectory` (empty: named files) and `endTime` (the requested end,
  // seconds since the epoch, 0 none) are asked at each use: the producer
  // sets them when it opens.
  RecordingControl(MediaStreamHandler* handler, std::function<std::string()> baseDirectory,
                   std::function<int64_t()> endTime);
  // shutdown().
  ~RecordingControl();
  RecordingControl(const RecordingControl&) = delete;
  RecordingControl& operator=(const RecordingControl&) = delete;

  // Chunk mode: two chunk recorders, started by the frames; false while
  // any exists. Chunks a killed process left under their temporary names
  // in the latest hours get their final names first, and its empty ones
  // are removed. File mode: a recorder of `fileName`; false for no name,
  // while one records, or when it cannot start. The caller has checked that
  // the player plays.
  bool start(const char* fileName, const Metadata& metadata);
  // Refuses a recording the caller knows cannot record: reports ERROR with
  // `reason` (naming `fileName`, if any, as a start failure does) and
  // returns false. With no lock of the player held.
  bool refuse(const char* fileName, const std::string& reason);
  // True when any recorder existed. With `abort` (the player stops) the
  // files are finished as well, ENDED with "Playback was stopped".
  bool end(bool abort);
  bool isRecording() const { return recording_.load(); }
  bool isChunkMode() const { return !baseDirectory_().empty(); }

  // The recorder that takes a video frame of the given seconds (0: no
  // chunk rotation), NULL for none. With the recorder mutex held.
  Recorder* recorderFor(int64_t frameSeconds);
  // Hands the recorders' queued reports to the host and deletes finished
  // recorders. With no lock of the player held.
  void deliverReports();
  // Stops every recorder (abort) and deletes them, each waiting for its
  // writer. With no lock held, not on a writer thread.
  void shutdown();

  Mutex& mutex() { return mutex_; }

private:
  std::shared_ptr<Recorder> newChunkRecorder();
  void retireLocked(std::shared_ptr<Recorder>& recorder);
  Recorder* rotateLocked(int64_t frameSeconds);
  Recorder* startChunkLocked(int64_t chunk, int64_t end, const std::string& base);

  MediaStreamHandler* handler_;
  std::function<std::string()> baseDirectory_;
  std::function<int64_t()> endTime_;
  std::atomic<bool> recording_;
  // Guards the recorder table (the first is the current one), the
  // recorders that are done but not yet deleted, and the chunk boundary.
  Mutex mutex_;
  std::shared_ptr<Recorder> recorders_[2];
  std::vector<std::shared_ptr<Recorder>> retired_;
  int64_t nextChunkBoundary_ = 0;
  int64_t latestFrame_ = 0;  // seconds of the latest frame rotated
  int64_t retryFrom_ = 0;    // no chunk before this one starts (a full disk)
  int backOffChunks_ = 0;
};

}  // namespace media
}  // namespace kestrova
