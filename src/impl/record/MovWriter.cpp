#include "impl/record/MovWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "impl/record/MovSample.h"
#include "impl/record/RecordingTags.h"
#include "impl/record/RecorderStreamInfo.h"

namespace kestrova {
namespace media {

namespace {

// Longest fragment: a second, also with key frames further apart.
const char* const kFragmentMicros = "1000000";

}  // namespace

MovWriter::MovWriter(std::function<void(const std::string&)> log)
    : log_(std::move(log)),
      file_(nullptr),
      format_(nullptr),
      io_(nullptr),
      stream_(nullptr),
      codecId_(AV_CODEC_ID_NONE),
      sampleEntryPending_(false),
      headerAttempted_(false),
      headerWritten_(false),
      keyFrameSeen_(false),
      awaitingKey_(false),
      baseUs_(-1),
      latestUs_(-1),
      previousUs_(-1),
      frameUs_(0),
      waiting_(nullptr),
      lastDuration_(0),
      completeBytes_(0),
      writeFailed_(false),
      writeErrno_(0) {}

MovWriter::~MovWriter() { reset(); }

int MovWriter::writePacket(void* opaque, uint8_t* buffer, int size) {
  MovWriter* self = static_cast<MovWriter*>(opaque);
  if (size <= 0) return 0;
  MovSample::patchSampleTable(buffer, static_cast<size_t>(size));
  if (self->sampleEntryPending_ && MovSample::patchSampleEntry(buffer, static_cast<size_t>(size))) {
    self->sampleEntryPending_ = false;
  }
  errno = 0;
  size_t written = fwrite(buffer, 1, static_cast<size_t>(size), self->file_);
  int error = errno;
  if (written < static_cast<size_t>(size) || error != 0) {
    fprintf(stderr, "bytes_written=%d, buf_size=%d, error=%s\n", static_cast<int>(written), size, strerror(error));
  }
  // A short write is a failure the muxer must see, or a full disk would go
  // unnoticed until the file turned out unreadable.
  if (written < static_cast<size_t>(size)) {
    self->writeFailed_ = true;
    if (self->writeErrno_ == 0) self->writeErrno_ = error != 0 ? error : EIO;
    return AVERROR(error != 0 ? error : EIO);
  }
  return static_cast<int>(written);
}

int64_t MovWriter::seek(void* opaque, int64_t offset, int whence) {
  MovWriter* self = static_cast<MovWriter*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return -1;
  if (fseeko(self->file_, static_cast<off_t>(offset), whence) != 0) return -1;
  return offset;
}

void MovWriter::open(FILE* file) {
  reset();
  file_ = file;
  completeBytes_ = 0;
  writeFailed_ = false;
  writeErrno_ = 0;
  if (avformat_alloc_output_context2(&format_, nullptr, "mov", nullptr) < 0 || format_ == nullptr) {
    format_ = nullptr;
    throw RecordingError("Could not allocate format context");
  }
  const AVOutputFormat* mov = av_guess_format(nullptr, ".mov", nullptr);
  if (mov == nullptr) {
    reset();
    throw RecordingError("Unable to find a suitable output format for '.mov' container");
  }
  format_->oformat = mov;
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
  if (buffer != nullptr) io_ = avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &writePacket, &seek);
  if (io_ == nullptr) {
    av_free(buffer);
    reset();
    throw RecordingError("Could not allocate format context");
  }
  io_->max_packet_size = kBufferSize;
  format_->pb = io_;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
}

bool MovWriter::createTrack(const RecorderStreamInfo& info, const std::vector<uint8_t>& streamConfig,
                            const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) return false;
  if (info.codec == nullptr || info.width == 0 || info.height == 0) throw RecordingError("Invalid stream info");
  const int id = info.codec->id;
  std::vector<uint8_t> config;
  if (id == AV_CODEC_ID_MPEG4) {
    size_t offset = 0;
    size_t length = 0;
    if (!MovSample::mpeg4Config(data, size, offset, length)) return false;
    config.assign(data + offset, data + offset + length);
  } else if (id == AV_CODEC_ID_MPEG2VIDEO) {
    bool tooSmall = false;
    if (!MovSample::isKey(id, data, size, tooSmall)) return false;
    size_t length = MovSample::mpeg2ConfigLength(data, size);
    if (length > MovSample::kMaxMpeg2Config) throw RecordingError("MPEG2 VIDEO_SEQUENCE and EXTENSION not found");
    config.assign(data, data + length);
  } else {
    size_t skip = MovSample::doubledStartCode(streamConfig.data(), streamConfig.size());
    if (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC) {
      // Sets from the session description and from the stream pile up in
      // the consumer's copy; the track keeps each once.
      config = MovSample::uniqueParameterSets(id, streamConfig.data() + skip, streamConfig.size() - skip);
    } else {
      config.assign(streamConfig.begin() + static_cast<long>(skip), streamConfig.end());
    }
  }
  if (format_ == nullptr) throw RecordingError("Pointer to buffer is NULL");
  AVStream* stream = avformat_new_stream(format_, nullptr);
  if (stream == nullptr) throw RecordingError("Could not alloc video stream");
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = static_cast<AVCodecID>(id);
  par->width = info.width;
  par->height = info.height;
  if (!config.empty()) {
    par->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) throw RecordingError("Could not alloc video stream");
    memcpy(par->extradata, config.data(), config.size());
    par->extradata_size = static_cast<int>(config.size());
  }
  stream->time_base = AVRational{1, kTimeBase};
  stream_ = stream;
  codecId_ = id;
  sampleEntryPending_ = id == AV_CODEC_ID_MPEG2VIDEO;
  config_.swap(config);
  return true;
}

void MovWriter::writeTags(const std::map<std::string, std::string>& metadata, time_t firstFrame) {
  if (format_ == nullptr) return;
  for (const auto& tag : RecordingTags::build(metadata, firstFrame)) {
    av_dict_set(&format_->metadata, tag.first.c_str(), tag.second.c_str(), 0);
    // The mov muxer keeps no "year" entry; its year is the "date" one.
    if (tag.first == "year") av_dict_set(&format_->metadata, "date", tag.second.c_str(), 0);
  }
}

void MovWriter::writeSample(const uint8_t* data, size_t size, int64_t timeUs, bool singleUnit) {
  if (data == nullptr || size == 0) return;
  if (format_ == nullptr || io_ == nullptr) throw RecordingError("Pointer to buffer is NULL");
  if (!headerAttempted_) {
    headerAttempted_ = true;
    // Written as fragments, each flushed to the file when it is complete
    // and put on the disk: a recording cut short by a kill keeps its frames
    // up to the last key frame or second, and so does one cut by a power
    // loss once the file's own entry in its directory reached the disk (the
    // system writes it back within seconds; the file is not synced when it
    // is created or renamed). The header's movie box goes out with the
    // first fragment, so that it still carries the track's edit.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+delay_moov", 0);
    av_dict_set(&options, "frag_duration", kFragmentMicros, 0);
    const int result = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (result < 0) throw RecordingError("Could not write header");
    headerWritten_ = true;
  }
  if (!headerWritten_) throw RecordingError("Could not write header");
  if (timeUs < 0) throw RecordingError("Invalid frame time");
  if (baseUs_ < 0) baseUs_ = timeUs;
  int64_t relative = timeUs - baseUs_;
  if (latestUs_ >= 0 && relative + kStepBackUs < latestUs_) {
    // The clock stepped back (a camera's or this host's time correction):
    // the track goes on a frame after its latest time at the frames' own
    // pace, instead of squeezing them behind it.
    baseUs_ = timeUs - (latestUs_ + (frameUs_ > 0 ? frameUs_ : kDefaultFrameUs));
    relative = timeUs - baseUs_;
  }
  if (previousUs_ >= 0 && relative > previousUs_ && (frameUs_ == 0 || relative - previousUs_ < frameUs_)) {
    frameUs_ = relative - previousUs_;
  }
  previousUs_ = relative;
  latestUs_ = std::max(latestUs_, relative);

  size_t offset = 0;
  size_t length = 0;
  bool noStart = false;
  MovSample::cut(codecId_, data, size, offset, length, noStart, singleUnit);
  if (noStart) log_("Recording: Start of frame not found. Skiping...\n");
  if (length == 0) return;
  const uint8_t* sample = data + offset;
  bool tooSmall = false;
  const bool key = MovSample::isKey(codecId_, sample, length, tooSmall);
  if (tooSmall) log_("Recording: Frame size is too small for parsing\n");
  if (!keyFrameSeen_) {
    if (!key) return;
    keyFrameSeen_ = true;
    log_("Recording: got key frame, writing started\n");
  }
  if (awaitingKey_) {
    if (!key) return;
    awaitingKey_ = false;
  }

  const int64_t ts = av_rescale_q_rnd(relative, AVRational{1, 1000000}, stream_->time_base, AV_ROUND_NEAR_INF);
  AVPacket* packet = av_packet_alloc();
  // The sample waits for its decoding time: it holds a copy of its bytes.
  if (packet == nullptr || av_new_packet(packet, static_cast<int>(length)) < 0) {
    av_packet_free(&packet);
    throw RecordingError("Could not write video frame");
  }
  memcpy(packet->data, sample, length);
  packet->stream_index = stream_->index;
  if (key) packet->flags |= AV_PKT_FLAG_KEY;
  held_.push_back(packet);
  timing_.add(ts);
  writeReady(false);
}

void MovWriter::writeReady(bool ending) {
  while (timing_.ready(ending)) {
    const SampleTiming::Times times = timing_.next(ending);
    AVPacket* packet = held_.front();
    held_.pop_front();
    packet->pts = times.pts;
    packet->dts = times.dts;
    // A sample lasts until the next one is decoded: the one before this
    // goes out now that its length is known.
    AVPacket* previous = waiting_;
    waiting_ = packet;
    if (previous != nullptr) {
      lastDuration_ = times.dts - previous->dts;
      writeOut(previous, lastDuration_);
    }
  }
  // The last sample lasts as long as the one before it.
  if (ending && waiting_ != nullptr) {
    AVPacket* last = waiting_;
    waiting_ = nullptr;
    writeOut(last, lastDuration_);
  }
}

void MovWriter::writeOut(AVPacket* packet, int64_t duration) {
  packet->duration = duration;
  int result = av_interleaved_write_frame(format_, packet);
  av_packet_free(&packet);
  if (result < 0) throw RecordingError(withCause("Could not write video frame"));
  // No flush of the muxer here: it would cut a fragment after every sample.
  // The muxer hands over each fragment when the next key frame or second
  // begins, and that goes to the file at once.
  flushToFile();
}

void MovWriter::flushToFile() {
  // Past the muxer's and the file stream's buffers: the bytes of a complete
  // fragment reach the system at once.
  avio_flush(io_);
  // The stream's error stays set after a failed write; a later flush
  // with nothing left to write would pass.
  if (!writeFailed_ && io_->error >= 0 && fflush(file_) != 0 && writeErrno_ == 0) writeErrno_ = errno;
  if (writeFailed_ || io_->error < 0 || ferror(file_)) {
    writeFailed_ = true;
    throw RecordingError(withCause("Could not flush video frame"));
  }
  // The muxer hands over whole fragments only: the file ends on one. Each
  // new fragment is put on the disk, so that a power loss too keeps the
  // recording up to its last fragment.
  const off_t end = ftello(file_);
  if (end > completeBytes_) {
    if (fdatasync(fileno(file_)) != 0 && errno != EINVAL && errno != EROFS) {
      writeFailed_ = true;
      if (writeErrno_ == 0) writeErrno_ = errno;
      throw RecordingError(withCause("Could not flush video frame"));
    }
    completeBytes_ = end;
  }
}

std::string MovWriter::withCause(const char* text) const {
  if (writeErrno_ == 0) return text;
  return std::string(text) + ": " + strerror(writeErrno_);
}

void MovWriter::finish() {
  if (headerWritten_) {
    try {
      for (size_t n = timing_.dropIncompleteTail(); n > 0; --n) {
        av_packet_free(&held_.back());
        held_.pop_back();
      }
      writeReady(true);
    } catch (const RecordingError&) {
      reset();
      throw;
    }
    headerWritten_ = false;
    int result = av_write_trailer(format_);
    if (result >= 0) avio_flush(io_);
    if (!writeFailed_ && result >= 0 && io_->error >= 0 && fflush(file_) != 0 && writeErrno_ == 0) {
      writeErrno_ = errno;
    }
    if (writeFailed_ || result < 0 || io_->error < 0 || ferror(file_)) {
      if (io_->error < 0 || ferror(file_)) writeFailed_ = true;
      const std::string text = withCause("Could not write trailer");
      reset();
      throw RecordingError(text);
    }
    const off_t end = ftello(file_);
    if (end > 0) completeBytes_ = end;
  }
  reset();
}

void MovWriter::reset() {
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (format_ != nullptr) {
    format_->pb = nullptr;
    avformat_free_context(format_);
    format_ = nullptr;
  }
  stream_ = nullptr;
  codecId_ = AV_CODEC_ID_NONE;
  sampleEntryPending_ = false;
  config_.clear();
  headerAttempted_ = false;
  headerWritten_ = false;
  keyFrameSeen_ = false;
  awaitingKey_ = false;
  baseUs_ = -1;
  latestUs_ = -1;
  previousUs_ = -1;
  frameUs_ = 0;
  for (AVPacket*& packet : held_) av_packet_free(&packet);
  held_.clear();
  av_packet_free(&waiting_);
  timing_.reset();
  lastDuration_ = 0;
}

}  // namespace media
}  // namespace kestrova
