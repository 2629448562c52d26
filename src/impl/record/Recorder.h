#pragma once
// Writes the compressed video of one stream into a ".mov" file on a writer
// thread of its own, either a file the host names or one 30-second chunk of
// the archive tree (chunk mode), and reports its progress through the
// handler's onRecordingStatus and onLog.
//
// Threads: start, startChunk, addFrame and stop on the player's threads
// (open thread, jitter-buffer thread, resume thread, a host thread in a
// recording call), with the controller's recorder mutex held; the writer
// thread owns the container writer once it runs. Reports decided by start,
// startChunk and stop are queued: the caller delivers them with
// deliverReports() once it holds no lock of the player. The writer thread
// delivers its own reports and whatever is queued before them, in order,
// one deliverer at a time. The destructor waits for the writer thread: call
// it only when writerFinished() or from a thread that no report callback
// waits for.
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "impl/MediaStreamHandler.h"
#include "impl/RecorderStatus.h"
#include "impl/frame/CPMediaFrame.h"
#include "impl/record/MovWriter.h"
#include "impl/record/RecorderStreamInfo.h"

namespace kestrova {
namespace media {

class Recorder {
public:
  using Metadata = std::map<std::string, std::string>;

  // Frames waiting to be written may hold at most this many bytes; beyond
  // it frames are dropped up to the next key frame.
  static constexpr size_t kQueueLimitBytes = 64u << 20;
  // A chunk whose footage ends this close to the end of its slot is done.
  static constexpr int64_t kDoneSlackUs = 1500000;
  // Times a start takes its temporary name afresh after another recorder
  // renamed or removed the file it opened.
  static constexpr int kOpenAttempts = 8;
  static constexpr size_t kFileBufferSize = 131072;

  Recorder(MediaStreamHandler* handler, bool chunkMode);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts a recording of `fileName`; true also when it is SKIPPED. False
  // and no change at all unless the recorder is IDLE. SKIPPED when another
  // writer holds the temporary file's lock, or when the final file exists
  // (for a chunk: when its footage reaches the end of the slot; a chunk
  // that ends earlier, left by a kill or an ended recording, is taken up
  // again from the next key frame and replaced by the longer file).
  bool start(const char* fileName, const Metadata& metadata);
  // Prepares the chunk's directories under `baseDirectory` and starts the
  // chunk's file.
  bool startChunk(int64_t chunkTime, const std::string& baseDirectory, const Metadata& metadata);
  // Reports ERROR with `reason` without starting: a recording of
  // `fileName` (none: NULL) that cannot be made. Only while IDLE.
  void refuse(const char* fileName, const std::string& reason);
  // Queues a frame while STARTED.
  void addFrame(const RecorderStreamInfo& info, CPMediaFrame& frame);
  // A frame with a picture size came: frames without one are taken too.
  bool hasStreamSize();
  // Ends the recording: what is queued is written and the file finished,
  // also with `abort` (then ENDED carries "Playback was stopped").
  void stop(bool abort);

  RecorderStatus getStatus();
  bool isActive();
  int64_t chunkTime() const { return chunkTime_; }
  bool isChunkMode() const { return chunkMode_; }
  // True when there never was a writer thread, or once it has delivered
  // its last report and has nothing left to do but return: the destructor
  // then waits only for that return. Never true on the writer thread
  // itself, so a report callback never makes its own recorder deletable.
  bool writerFinished() const { return !threadStarted_.load() || threadDone_.load(); }
  // The recording ended because a write to its file failed (a full disk):
  // known once the status is final.
  bool writeFailed() const { return writeFailed_.load(); }

  // Hands queued reports to the handler. Call with no player lock held.
  void deliverReports();

private:
  struct Note {
    bool status = false;
    ks_player_recording_status_t record{};
    std::string fileName;
    std::string message;
    std::string log;
  };

  // Called with mutex_ held.
  // `finalName`: the report names the final file; `noFile`: no file.
  void reportLocked(RecorderStatus status, int progress, const std::string& message, bool finalName = false,
                    bool noFile = false);
  void queueLog(const std::string& text);
  void failStartLocked(const std::string& text);
  void closeFile();

  void writerLoop();
  void handleFrame(const CPMediaFrame& frame);
  void finishRecording(const std::string& error);
  void release(const std::string& name);

  MediaStreamHandler* handler_;
  const bool chunkMode_;
  int64_t chunkTime_;

  std::mutex mutex_;  // status, progress, message, queue, stream info
  std::condition_variable queued_;
  RecorderStatus status_;
  int progress_;
  std::string message_;
  std::string finalName_;
  std::string tempName_;
  Metadata metadata_;
  std::deque<CPMediaFrame> queue_;  // an empty handle ends the writer
  size_t queuedBytes_;
  bool dropping_;
  bool aborted_;
  bool trackCreated_;
  // A chunk taken up again: its final file, whose footage the recording
  // writes first (set by start), and whether all of it was written (writer
  // thread).
  std::string continuation_;
  bool continued_;
  RecorderStreamInfo info_;
  std::vector<uint8_t> config_;
  struct timeval firstFrame_;

  std::mutex notesMutex_;
  std::deque<Note> notes_;
  bool delivering_;

  FILE* file_;
  std::vector<char> fileBuffer_;
  MovWriter writer_;
  std::thread thread_;
  std::atomic<bool> threadStarted_;
  std::atomic<bool> threadDone_;
  std::atomic<bool> writeFailed_;
};

}  // namespace media
}  // namespace kestrova
