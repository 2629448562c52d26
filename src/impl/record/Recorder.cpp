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
#include "impl/RunReporting.h"
#include "impl/record/ArchiveLayout.h"
#include "impl/record/ArchiveLeftovers.h"
#include "impl/record/RecordedFootage.h"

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
      continued_(false),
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

void Recorder::reportLocked(RecorderStatus status, int progress, const std::string& message, bool finalName,
                            bool noFile) {
  if (status == status_ && progress == progress_ && message == message_) return;
  status_ = status;
  progress_ = progress;
  message_ = message;
  Note note;
  note.status = true;
  if (!noFile) note.fileName = (status == RecorderStatus::ENDED || finalName) ? finalName_ : tempName_;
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
  continuation_.clear();

  const std::string startedElsewhere = "Recording to '" + tempName_ + "' is already started";
  if (!claimName(tempName_)) {
    reportLocked(RecorderStatus::SKIPPED, 0, startedElsewhere);
    return true;
  }
  // Whoever holds the temporary file's lock writes it; a file whose lock is
  // free was left by a writer that is gone, whatever its age. The lock is
  // held for the recording's life: closing the file releases it.
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = open(tempName_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && access(finalName_.c_str(), F_OK) == 0) {
      // A directory that takes no new file, beside a recording done.
      release(tempName_);
      reportLocked(RecorderStatus::SKIPPED, 0, "Recording to '" + finalName_ + " is already done");
      return true;
    }
    if (fd < 0) {
      release(tempName_);
      failStartLocked("Could not open output file " + tempName_);
      return false;
    }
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
    struct stat st {};
    const bool same = ArchiveLeftovers::isOpenAs(fd, tempName_);
    if (same && fstat(fd, &st) == 0 && st.st_size == 0) break;
    // Renamed or removed by its writer since it was opened, or left by a
    // recording cut short: finished under the final name (its fragments
    // are that recording, not a file to write over) or cleared away, and
    // the name taken afresh.
    const ArchiveLeftovers::Settled settled =
        same ? ArchiveLeftovers::settleLocked(tempName_, finalName_) : ArchiveLeftovers::Settled::kRemoved;
    close(fd);
    fd = -1;
    if (settled == ArchiveLeftovers::Settled::kLeft || attempt == kOpenAttempts) {
      release(tempName_);
      failStartLocked("Could not open output file " + tempName_ + ": a recording left there cannot be finished");
      return false;
    }
  }
  if (access(finalName_.c_str(), F_OK) == 0) {
    // A chunk whose footage ends before its slot does is taken up again:
    // the new file begins with that footage and replaces it when it ends.
    int64_t firstUs = 0;
    int64_t endUs = 0;
    const bool partial = chunkMode_ && RecordedFootage::span(finalName_, firstUs, endUs) &&
                         endUs < (chunkTime_ + ArchiveLayout::kChunkSeconds) * kMicrosPerSecond - kDoneSlackUs;
    if (!partial) {
      remove(tempName_.c_str());
      close(fd);
      release(tempName_);
      reportLocked(RecorderStatus::SKIPPED, 0, "Recording to '" + finalName_ + " is already done");
      return true;
    }
    continuation_ = finalName_;
  }
  if ((file_ = fdopen(fd, "r+")) == nullptr) {
    int error = errno;
    remove(tempName_.c_str());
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
    remove(tempName_.c_str());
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
    remove(tempName_.c_str());
    release(tempName_);
    failStartLocked("Could not create recorder thread");
    return false;
  }
  queueLog("Recording started to file " + tempName_ + "\n");
  if (!continuation_.empty()) {
    queueLog("Recording: " + finalName_ + " ends before its slot: it goes on from the next key frame\n");
  }
  return true;
}

void Recorder::refuse(const char* fileName, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != RecorderStatus::IDLE) return;
  if (fileName != nullptr && fileName[0] != '\0') {
    finalName_ = fileName;
    tempName_ = finalName_ + ".tmp";
  }
  reportLocked(RecorderStatus::ERROR, 0, reason, false, fileName == nullptr || fileName[0] == '\0');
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
    // The file done, or being written elsewhere: ENDED names it only once
    // it is there.
    if (access(finalName_.c_str(), F_OK) == 0) {
      reportLocked(RecorderStatus::ENDED, 0, std::string());
    } else {
      reportLocked(RecorderStatus::ENDED, 0, "Recording to '" + tempName_ + "' is written elsewhere", false, true);
    }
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
    RecordedFootage earlier;
    if (!continuation_.empty()) {
      if (!earlier.open(continuation_)) throw RecordingError("Could not read " + continuation_);
      if (earlier.codecId() != info.codec->id || earlier.width() != info.width || earlier.height() != info.height) {
        throw RecordingError("Recording to '" + continuation_ + " cannot go on: the stream is not the one recorded there");
      }
      // Its pictures keep the times its readers saw.
      writer_.startAt(earlier.startSeconds() * kMicrosPerSecond);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      trackCreated_ = true;
      writer_.writeTags(metadata_, continuation_.empty() ? frame->time.tv_sec : static_cast<time_t>(earlier.startSeconds()));
    }
    char line[256];
    snprintf(line, sizeof(line), "Recording: video codec %s, %dx%d, extra data size %d\n", info.codec->name,
             info.width, info.height, info.configLength);
    queueLog(line);
    const std::vector<uint8_t>& bytes = writer_.config();
    for (size_t i = 0; i < bytes.size() && i < 180; ++i) fprintf(stderr, "%02X ", bytes[i]);
    fprintf(stderr, "\n");
    if (!continuation_.empty()) {
      RecordedFootage::Picture picture;
      while (earlier.next(picture)) writer_.writeSample(picture.bytes.data(), picture.bytes.size(), picture.timeUs);
      // What follows is another run of the camera's pictures: it begins at
      // a key frame.
      writer_.resumeAtKeyFrame();
      continued_ = true;
    }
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
  // Nothing may leave the writer thread: a failure of the ending itself (no
  // memory left) is this recording's ERROR.
  runReporting([&] { finishRecording(error); }, [&](const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    reportLocked(RecorderStatus::ERROR, 0, text);
  });
  // The last reports go out first: a host that starts the next recording
  // from the ENDED report must not find this recorder ready to delete on
  // its own thread.
  runReporting([&] { deliverReports(); }, [](const char*) {});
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
  // A chunk taken up again replaces its earlier file only once the new one
  // holds all of that footage.
  const bool keep = (finished || (keyWritten && complete > 0)) && (continuation_.empty() || continued_);
  std::string tempName;
  std::string finalName;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tempName = tempName_;
    finalName = finalName_;
  }
  bool closed = true;
  bool renamed = false;
  if (file_ != nullptr) {
    const int fd = fileno(file_);
    if (!finished && keep) {
      // Bytes still in the stream's buffer would land after the cut.
      __fpurge(file_);
      if (ftruncate(fd, static_cast<off_t>(complete)) != 0) closed = false;
    } else if (fflush(file_) != 0) {
      closed = false;
    }
    // Renamed or removed while this recorder still holds the file's lock:
    // a recorder starting on the name meanwhile finds it taken, never a
    // complete file without a writer.
    if (keep && closed) {
      renamed = rename(tempName.c_str(), finalName.c_str()) == 0;
      if (!renamed && error.empty()) error = std::string("Could not rename ") + tempName + ": " + strerror(errno);
    }
    if (!keep) remove(tempName.c_str());
    // The stream keeps a failed write's error: whether the file closes is
    // told by its own descriptor, closed last.
    const int own = dup(fd);
    fclose(file_);
    if (own < 0 || close(own) != 0) closed = false;
  } else if (!keep) {
    remove(tempName.c_str());
  }
  file_ = nullptr;
  if (!closed && error.empty()) error = "Could not write trailer";
  // A file with recorded frames is never removed: one that could not be
  // closed or renamed stays under its temporary name, which the report
  // carries.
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
