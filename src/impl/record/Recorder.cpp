#include "impl/record/Recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "impl/Microseconds.h"
#include "impl/record/ArchiveLayout.h"
#include "impl/record/ArchiveLeftovers.h"

namespace kestrova {
namespace media {

namespace {

// Temporary names being written by a recorder of this process: a file lock
// does not exclude a second recorder of the same process.
std::mutex gActiveMutex;
std::set<std::string> gActiveNames;

bool claimName(const std::string& name) {
  std::lock_guard<std::mutex> lock(gActiveMutex);
  return gActiveNames.insert(name).second;
}

std::string printed(const char* format, long a, long b) {
  char text[128];
  snprintf(text, sizeof(text), format, a, b);
  return text;
}

}  // namespace

Recorder::Recorder(MediaStreamHandler* handler, bool chunkMode)
    : handler_(handler),
      chunkMode_(chunkMode),
      chunkTime_(0),
      status_(RecorderStatus::IDLE),
      progress_(0),
      queuedBytes_(0),
      dropping_(false),
      aborted_(false),
      trackCreated_(false),
      firstFrame_{0, 0},
      delivering_(false),
      file_(nullptr),
      writer_([this](const std::string& text) {
        Note note;
        note.log = text;
        std::lock_guard<std::mutex> lock(notesMutex_);
        notes_.push_back(std::move(note));
      }),
      threadStarted_(false),
      threadDone_(false),
      writeFailed_(false) {}

Recorder::~Recorder() {
  stop(true);
  if (thread_.joinable()) thread_.join();
  deliverReports();
}

RecorderStatus Recorder::getStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

bool Recorder::isActive() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_ == RecorderStatus::STARTED || status_ == RecorderStatus::ENDING;
}

void Recorder::reportLocked(RecorderStatus status, int progress, const std::string& message, bool finalName) {
  if (status == status_ && progress == progress_ && message == message_) return;
  status_ = status;
  progress_ = progress;
  message_ = message;
  Note note;
  note.status = true;
  note.fileName = (status == RecorderStatus::ENDED || finalName) ? finalName_ : tempName_;
  note.message = message;
  note.record.status = static_cast<int>(status);
  note.record.progress = progress;
  note.record.chunk_time = chunkTime_;
  Note log;
  if (!message.empty()) {
    log.log = (status == RecorderStatus::ERROR ? "Recording error: " : "Recording message: ") + message + "\n";
  }
  std::lock_guard<std::mutex> lock(notesMutex_);
  notes_.push_back(std::move(note));
  if (!log.log.empty()) notes_.push_back(std::move(log));
}

void Recorder::queueLog(const std::string& text) {
  Note note;
  note.log = text;
  std::lock_guard<std::mutex> lock(notesMutex_);
  notes_.push_back(std::move(note));
}

void Recorder::deliverReports() {
  std::unique_lock<std::mutex> lock(notesMutex_);
  if (delivering_) return;
  delivering_ = true;
  while (!notes_.empty()) {
    Note note = std::move(notes_.front());
    notes_.pop_front();
    lock.unlock();
    if (handler_ != nullptr) {
      if (note.status) {
        note.record.file_name = note.fileName.empty() ? nullptr : note.fileName.c_str();
        note.record.message = note.message.empty() ? nullptr : note.message.c_str();
        handler_->onRecordingStatus(&note.record);
      } else {
        handler_->onLog(note.log.c_str());
      }
    }
    lock.lock();
  }
  delivering_ = false;
}

bool Recorder::startChunk(int64_t chunkTime, const std::string& baseDirectory, const Metadata& metadata) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != RecorderStatus::IDLE) return false;
    chunkTime_ = chunkTime;
    std::string file;
    std::string error;
    if (!ArchiveLayout::prepare(baseDirectory, chunkTime, file, error)) {
      reportLocked(RecorderStatus::ERROR, 0, error);
      return false;
    }
    finalName_ = file;
  }
  return start(finalName_.c_str(), metadata);
}

void Recorder::closeFile() {
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
}

void Recorder::failStartLocked(const std::string& text) {
  reportLocked(RecorderStatus::ERROR, 0, text);
  writer_.reset();
  closeFile();
}

void Recorder::release(const std::string& name) {
  std::lock_guard<std::mutex> lock(gActiveMutex);
  gActiveNames.erase(name);
}

bool Recorder::start(const char* fileName, const Metadata& metadata) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != RecorderStatus::IDLE) return false;
  if (fileName == nullptr) {
    reportLocked(RecorderStatus::ERROR, 0, "File name is not specified");
    return false;
  }
  finalName_ = fileName;
  tempName_ = finalName_ + ".tmp";
  metadata_ = metadata;

  if (FILE* done = fopen(finalName_.c_str(), "r")) {
    fclose(done);
    reportLocked(RecorderStatus::SKIPPED, 0, "Recording to '" + finalName_ + " is already done");
    return true;
  }
  const std::string startedElsewhere = "Recording to '" + tempName_ + "' is already started";
  struct stat st {};
  if (stat(tempName_.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      int error = errno;
      fprintf(stderr, "Fail to stat file '%s': code=%d (%s), %d\n", tempName_.c_str(), error, strerror(error), 0);
    }
  } else if (time(nullptr) - st.st_mtime <= kFreshSeconds) {
    reportLocked(RecorderStatus::SKIPPED, 0, startedElsewhere);
    return true;
  }
  if (!claimName(tempName_)) {
    reportLocked(RecorderStatus::SKIPPED, 0, startedElsewhere);
    return true;
  }

  int fd = open(tempName_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    release(tempName_);
    failStartLocked("Could not open output file " + tempName_);
    return false;
  }
  // Held for the recording's life: closing the file releases it.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    int error = errno;
    close(fd);
    release(tempName_);
    if (error == EACCES || error == EAGAIN) {
      reportLocked(RecorderStatus::SKIPPED, 0, startedElsewhere);
      return true;
    }
    failStartLocked(strerror(error));
    return false;
  }
  // A recording cut short by a kill left its fragments here: they are that
  // recording, finished under the final name, not a file to write over.
  if (ArchiveLeftovers::holdsFragments(tempName_) && rename(tempName_.c_str(), finalName_.c_str()) == 0) {
    close(fd);
    release(tempName_);
    reportLocked(RecorderStatus::SKIPPED, 0, "Recording to '" + finalName_ + " is already done");
    return true;
  }
  if (ftruncate(fd, 0) != 0 || (file_ = fdopen(fd, "r+")) == nullptr) {
    int error = errno;
    close(fd);
    release(tempName_);
    failStartLocked("Could not open output file " + tempName_ + ": " + strerror(error));
    return false;
  }
  fileBuffer_.resize(kFileBufferSize);
  setvbuf(file_, fileBuffer_.data(), _IOFBF, fileBuffer_.size());
  try {
    writer_.open(file_);
  } catch (const RecordingError& e) {
    release(tempName_);
    failStartLocked(e.what());
    return false;
  }
  reportLocked(RecorderStatus::STARTED, 0, std::string());
  try {
    threadStarted_ = true;
    thread_ = std::thread(&Recorder::writerLoop, this);
  } catch (const std::system_error&) {
    threadStarted_ = false;
    release(tempName_);
    failStartLocked("Could not create recorder thread");
    return false;
  }
  queueLog("Recording started to file " + tempName_ + "\n");
  return true;
}

void Recorder::addFrame(const RecorderStreamInfo& info, CPMediaFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The track needs a size; a frame without one (from a decoder that has
  // put out no picture yet) keeps the one known.
  const bool sized = info.width > 0 && info.height > 0;
  if (!sized && (info_.width <= 0 || info_.height <= 0)) return;
  if (firstFrame_.tv_sec == 0 && firstFrame_.tv_usec == 0) gettimeofday(&firstFrame_, nullptr);
  if (status_ != RecorderStatus::STARTED || frame.null()) return;
  if (!trackCreated_ && sized) {
    info_ = info;
    const uint8_t* stored = config_.empty() ? nullptr : config_.data();
    if (info.config != stored || static_cast<size_t>(info.configLength) != config_.size()) {
      if (info.config == nullptr || info.configLength <= 0) {
        config_.clear();
      } else {
        config_.assign(info.config, info.config + info.configLength);
      }
    }
  }
  const size_t size = static_cast<size_t>(frame->size);
  if (dropping_ && frame->notKey) return;
  if (queuedBytes_ + size > kQueueLimitBytes) {
    if (!dropping_) queueLog("Recording: the disk does not keep up, dropping frames up to the next key frame\n");
    dropping_ = true;
    return;
  }
  dropping_ = false;
  queuedBytes_ += size;
  queue_.push_back(frame);
  queued_.notify_one();
}

bool Recorder::hasStreamSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return info_.width > 0 && info_.height > 0;
}

void Recorder::stop(bool abort) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ == RecorderStatus::SKIPPED) {
    reportLocked(RecorderStatus::ENDED, 0, std::string());
    return;
  }
  if (status_ != RecorderStatus::STARTED) return;
  aborted_ = abort;
  const size_t waiting = queue_.size();
  reportLocked(RecorderStatus::ENDING, 0, std::string());
  queueLog(printed("Recording ending: %ld frames in queue\n", static_cast<long>(waiting), 0));
  queue_.push_back(CPMediaFrame());
  queued_.notify_one();
}

void Recorder::handleFrame(const CPMediaFrame& frame) {
  // The container writer belongs to this thread; the stream info is shared.
  if (!writer_.trackCreated()) {
    RecorderStreamInfo info;
    std::vector<uint8_t> config;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      info = info_;
      config = config_;
    }
    if (!writer_.createTrack(info, config, frame->data, static_cast<size_t>(frame->size))) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      trackCreated_ = true;
      writer_.writeTags(metadata_, frame->time.tv_sec);
    }
    char line[256];
    snprintf(line, sizeof(line), "Recording: video codec %s, %dx%d, extra data size %d\n", info.codec->name,
             info.width, info.height, info.configLength);
    queueLog(line);
    const std::vector<uint8_t>& bytes = writer_.config();
    for (size_t i = 0; i < bytes.size() && i < 180; ++i) fprintf(stderr, "%02X ", bytes[i]);
    fprintf(stderr, "\n");
  }
  const int64_t timeUs = microsOf(frame->time);
  writer_.writeSample(frame->data, static_cast<size_t>(frame->size), timeUs, frame->singleUnit);
}

void Recorder::writerLoop() {
  std::string error;
  unsigned n = 1;
  try {
    for (;;) {
      CPMediaFrame frame;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        queued_.wait(lock, [this] { return !queue_.empty(); });
        frame = std::move(queue_.front());
        queue_.pop_front();
        if (!frame.null()) queuedBytes_ -= static_cast<size_t>(frame->size);
      }
      deliverReports();
      if (frame.null()) break;
      try {
        handleFrame(frame);
      } catch (const RecordingError& e) {
        error = e.what();
        break;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ == RecorderStatus::ENDING) {
          reportLocked(RecorderStatus::ENDING, static_cast<int>(n / (queue_.size() + 1)), std::string());
        }
      }
      deliverReports();
      ++n;
    }
  } catch (const std::exception& e) {
    error = e.what()[0] != '\0' ? e.what() : "Unknown exception";
  } catch (...) {
    error = "Unknown exception";
  }
  finishRecording(error);
  // The last reports go out first: a host that starts the next recording
  // from the ENDED report must not find this recorder ready to delete on
  // its own thread.
  deliverReports();
  threadDone_ = true;
}

void Recorder::finishRecording(const std::string& failure) {
  std::string error = failure;
  const bool keyWritten = writer_.keyFrameWritten();
  // What was written stays: the trailer is tried after a failure too, once
  // a header and a key frame are in the file. A file whose trailer did not
  // go out still holds whole fragments up to its last flush, which any
  // reader plays; what a failed write left half-written after them is cut.
  bool finished = false;
  try {
    if (error.empty() || keyWritten) {
      writer_.finish();
      finished = keyWritten;
    }
  } catch (const RecordingError& e) {
    if (error.empty()) error = e.what();
  }
  const int64_t complete = writer_.completeBytes();
  writeFailed_ = writer_.writeFailed();
  writer_.reset();
  const bool keep = finished || (keyWritten && complete > 0);
  bool closed = true;
  if (file_ != nullptr) {
    if (!finished && keep) {
      // Bytes still in the stream's buffer would land after the cut, and
      // the stream keeps the failed write's error: whether the file closes
      // is told by its own descriptor, closed last.
      __fpurge(file_);
      const int fd = dup(fileno(file_));
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(complete)) != 0) closed = false;
      fclose(file_);
      if (fd >= 0 && close(fd) != 0) closed = false;
    } else if (fclose(file_) != 0) {
      closed = false;
    }
  }
  file_ = nullptr;
  if (!closed && error.empty()) error = "Could not write trailer";

  std::string tempName;
  std::string finalName;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tempName = tempName_;
    finalName = finalName_;
  }
  bool renamed = false;
  if (keep && closed) {
    renamed = rename(tempName.c_str(), finalName.c_str()) == 0;
    if (!renamed && error.empty()) error = std::string("Could not rename ") + tempName + ": " + strerror(errno);
  }
  // A file with recorded frames is never removed: one that could not be
  // closed or renamed stays under its temporary name, which the report
  // carries.
  if (!keep) remove(tempName.c_str());
  release(tempName);

  std::lock_guard<std::mutex> lock(mutex_);
  for (CPMediaFrame& left : queue_) left.reset();
  queue_.clear();
  queuedBytes_ = 0;
  if (!error.empty()) {
    if (status_ != RecorderStatus::ERROR) reportLocked(RecorderStatus::ERROR, 0, error, renamed);
    return;
  }
  std::string message;
  if (!keyWritten) {
    queueLog("Recording: didn't get key frame, writing was not started\n");
    message = "didn't get key frame, writing was not started";
  } else if (aborted_) {
    message = "Playback was stopped";
  }
  struct timeval now {};
  gettimeofday(&now, nullptr);
  long seconds = 0;
  long micros = 0;
  if (firstFrame_.tv_sec != 0 || firstFrame_.tv_usec != 0) {
    int64_t elapsed = microsOf(now) - microsOf(firstFrame_);
    seconds = static_cast<long>(elapsed / kMicrosPerSecond);
    micros = static_cast<long>(elapsed % kMicrosPerSecond);
  }
  queueLog(printed("Recording ended in %ld.%06ld secs\n", seconds, micros));
  reportLocked(RecorderStatus::ENDED, 0, message);
}

}  // namespace media
}  // namespace kestrova
