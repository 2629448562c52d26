#include "impl/record/RecordingControl.h"

#include <algorithm>
#include <utility>

#include "impl/record/ArchiveLeftovers.h"
#include "impl/record/Recorder.h"

namespace kestrova {
namespace media {

namespace {

bool hasEnded(const std::shared_ptr<Recorder>& recorder) {
  RecorderStatus status = recorder->getStatus();
  return status == RecorderStatus::ENDED || status == RecorderStatus::ERROR;
}

// The recorder takes frames: writing, or skipping a chunk done elsewhere.
bool takesFrames(const std::shared_ptr<Recorder>& recorder) {
  RecorderStatus status = recorder->getStatus();
  return status == RecorderStatus::STARTED || status == RecorderStatus::SKIPPED;
}

}  // namespace

RecordingControl::RecordingControl(MediaStreamHandler* handler, std::function<std::string()> baseDirectory,
                                   std::function<int64_t()> endTime)
    : handler_(handler), baseDirectory_(std::move(baseDirectory)), endTime_(std::move(endTime)), recording_(false) {}

RecordingControl::~RecordingControl() { shutdown(); }

void RecordingControl::retireLocked(std::shared_ptr<Recorder>& recorder) {
  if (recorder) retired_.push_back(std::move(recorder));
  recorder.reset();
}

std::shared_ptr<Recorder> RecordingControl::newChunkRecorder() { return std::make_shared<Recorder>(handler_, true); }

bool RecordingControl::start(const char* fileName, const Metadata& metadata) {
  bool started = false;
  {
    MutexGuard lock(&mutex_);
    // A recorder that has finished no longer counts, even before a frame
    // came by to clear it away.
    for (std::shared_ptr<Recorder>& recorder : recorders_) {
      if (recorder && hasEnded(recorder)) retireLocked(recorder);
    }
    if (!recorders_[0] && recorders_[1]) std::swap(recorders_[0], recorders_[1]);
    if (isChunkMode()) {
      // The file name and metadata play no part: the chunks name themselves.
      if (recorders_[0] || recorders_[1]) return false;
      ArchiveLeftovers::finishLatest(baseDirectory_());
      recorders_[0] = newChunkRecorder();
      recorders_[1] = newChunkRecorder();
      nextChunkBoundary_ = 0;
      latestFrame_ = 0;
      retryFrom_ = 0;
      backOffChunks_ = 0;
      recording_.store(true);
      return true;
    }
    if (fileName == nullptr || fileName[0] == '\0' || recorders_[0]) return false;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(handler_, false);
    started = recorder->start(fileName, metadata);
    if (started) {
      recorders_[0] = recorder;
      recording_.store(true);
    } else {
      retired_.push_back(recorder);
    }
  }
  deliverReports();
  return started;
}

bool RecordingControl::refuse(const char* fileName, const std::string& reason) {
  Recorder refused(handler_, isChunkMode());
  refused.refuse(isChunkMode() ? nullptr : fileName, reason);
  refused.deliverReports();
  return false;
}

bool RecordingControl::end(bool abort) {
  bool existed = false;
  {
    MutexGuard lock(&mutex_);
    recording_.store(false);
    for (std::shared_ptr<Recorder>& recorder : recorders_) {
      if (!recorder) continue;
      existed = true;
      recorder->stop(abort);
      // A chunk recorder that never started has nothing to finish.
      if (recorder->getStatus() == RecorderStatus::IDLE) retireLocked(recorder);
    }
    if (!recorders_[0] && recorders_[1]) std::swap(recorders_[0], recorders_[1]);
  }
  deliverReports();
  return existed;
}

Recorder* RecordingControl::recorderFor(int64_t frameSeconds) {
  MutexGuard lock(&mutex_);
  if (!recorders_[0]) return nullptr;
  if (frameSeconds > 0 && recorders_[0]->isChunkMode()) return rotateLocked(frameSeconds);
  if (hasEnded(recorders_[0])) {
    retireLocked(recorders_[0]);
    return nullptr;
  }
  return recorders_[0].get();
}

Recorder* RecordingControl::rotateLocked(int64_t t) {
  const int64_t chunk = t - t % kChunkSeconds;
  const int64_t end = endTime_ ? endTime_() : 0;
  const bool recording = recording_.load();
  const bool successorWanted = end == 0 || end > chunk + kChunkSeconds;
  if (latestFrame_ != 0 && t + kStepBackSeconds < latestFrame_) {
    // The clock stepped back: the chunks begun under the later time are
    // finished, and the frame's own chunk starts at once instead of the
    // frames being squeezed into the chunk being written.
    for (std::shared_ptr<Recorder>& recorder : recorders_) {
      if (!recorder || recorder->getStatus() == RecorderStatus::IDLE) continue;
      recorder->stop(false);
      retireLocked(recorder);
      if (recording && successorWanted) recorder = newChunkRecorder();
    }
    nextChunkBoundary_ = 0;
    retryFrom_ = 0;
    latestFrame_ = t;
  }
  latestFrame_ = std::max(latestFrame_, t);
  for (std::shared_ptr<Recorder>& recorder : recorders_) {
    if (!recorder || !hasEnded(recorder)) continue;
    if (recorder->getStatus() == RecorderStatus::ERROR && recording) {
      // No room, or an archive that cannot be made: neither this chunk
      // again nor the next at once; one report of the failure, not one per
      // frame.
      backOffChunks_ = backOffChunks_ == 0 ? 1 : std::min(backOffChunks_ * 2, kMaxBackOffChunks);
      retryFrom_ = std::max(retryFrom_, recorder->chunkTime() + kChunkSeconds * backOffChunks_);
    } else if (recorder->getStatus() == RecorderStatus::ENDED) {
      backOffChunks_ = 0;
    }
    retireLocked(recorder);
    if (recording && successorWanted) recorder = newChunkRecorder();
  }
  // A frame is filed under its own slot only: the chunks of earlier slots
  // are complete once a later slot's frame arrives, and a frame whose slot
  // has no recorder taking frames (its chunk failed, or it came reordered
  // behind a boundary) is not recorded rather than filed under a neighbour.
  int own = -1;
  for (int i = 0; i < 2; ++i) {
    if (!recorders_[i] || !takesFrames(recorders_[i])) continue;
    if (recorders_[i]->chunkTime() == chunk) {
      own = i;
    } else if (recorders_[i]->chunkTime() < chunk) {
      recorders_[i]->stop(false);
    }
  }
  if (recording && own < 0 && (nextChunkBoundary_ == 0 || chunk >= nextChunkBoundary_) && chunk >= retryFrom_ &&
      (end == 0 || end > chunk)) {
    // The first frame, or one past every chunk begun (after a gap, or a
    // pause of more than the last nine seconds of a chunk): its chunk starts
    // at once, also in the last seconds of the slot.
    return startChunkLocked(chunk, end, baseDirectory_());
  }
  if (own < 0) return nullptr;
  if (recording && t % kChunkSeconds > kSuccessorAfter && successorWanted &&
      nextChunkBoundary_ < chunk + kChunkSeconds && chunk + kChunkSeconds >= retryFrom_) {
    // The successor of the chunk being written starts ahead of its time.
    for (std::shared_ptr<Recorder>& recorder : recorders_) {
      if (!recorder || recorder->getStatus() != RecorderStatus::IDLE) continue;
      nextChunkBoundary_ = chunk + kChunkSeconds;
      recorder->startChunk(chunk + kChunkSeconds, baseDirectory_(), Metadata());
      break;
    }
  }
  if (own == 1) std::swap(recorders_[0], recorders_[1]);
  return recorders_[0].get();
}

Recorder* RecordingControl::startChunkLocked(int64_t chunk, int64_t end, const std::string& base) {
  // The chunks left are finished.
  for (std::shared_ptr<Recorder>& recorder : recorders_) {
    if (!recorder || recorder->getStatus() == RecorderStatus::IDLE) continue;
    recorder->stop(false);
    retireLocked(recorder);
  }
  if (!recorders_[0] && recorders_[1]) std::swap(recorders_[0], recorders_[1]);
  if (!recorders_[0]) recorders_[0] = newChunkRecorder();
  if (end != 0 && end <= chunk + kChunkSeconds) {
    retireLocked(recorders_[1]);
  } else if (!recorders_[1]) {
    recorders_[1] = newChunkRecorder();
  }
  recorders_[0]->startChunk(chunk, base, Metadata());
  nextChunkBoundary_ = chunk;
  return takesFrames(recorders_[0]) ? recorders_[0].get() : nullptr;
}

void RecordingControl::deliverReports() {
  std::vector<std::shared_ptr<Recorder>> current;
  std::vector<std::shared_ptr<Recorder>> finished;
  {
    MutexGuard lock(&mutex_);
    for (const std::shared_ptr<Recorder>& recorder : recorders_) {
      if (recorder) current.push_back(recorder);
    }
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->writerFinished()) {
        finished.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        current.push_back(*it);
        ++it;
      }
    }
  }
  for (const std::shared_ptr<Recorder>& recorder : current) recorder->deliverReports();
  // The last holder deletes a finished recorder here, with no lock held:
  // its destructor waits for nothing and delivers what is left.
  finished.clear();
}

void RecordingControl::shutdown() {
  // Running recordings are finished (their files kept); the recorders are
  // deleted with no lock held, each waiting for its writer.
  std::vector<std::shared_ptr<Recorder>> remaining;
  {
    MutexGuard lock(&mutex_);
    recording_.store(false);
    for (std::shared_ptr<Recorder>& recorder : recorders_) {
      if (recorder) remaining.push_back(std::move(recorder));
      recorder.reset();
    }
    for (std::shared_ptr<Recorder>& recorder : retired_) remaining.push_back(std::move(recorder));
    retired_.clear();
  }
  for (std::shared_ptr<Recorder>& recorder : remaining) recorder->stop(true);
  remaining.clear();
}

}  // namespace media
}  // namespace kestrova
