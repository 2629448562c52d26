/*
 * Plays the video track of a single file, or of an archive's chunk files one after another, on the
 * thread that calls open(). There a read task takes one packet and schedules its delivery; the
 * delivery hands the frame to the consumer and schedules the next read, while backward the read
 * task schedules it itself. The end of a file closes it and opens the next. Host threads change
 * the course under the lock, by moving the demuxer or by leaving flags that the tasks pick up, and
 * wake the loop through one event trigger.
 */
#include "impl/producer/FileMediaStreamProducerImpl.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "ks_player.h"

#include "impl/MediaStreamHandler.h"
#include "impl/StreamDescription.h"
#include "impl/frame/VideoCodec.h"
#include "impl/consumer/VideoFrameConsumer.h"
#include "impl/playback/AudioVideoPlaybackController.h"
#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "impl/producer/ConfigurationRecord.h"
#include "impl/producer/FileUrl.h"
#include "impl/producer/KeyFrameSearch.h"
#include "impl/producer/LengthPrefixedUnits.h"
#include "impl/producer/StreamError.h"
#include "impl/record/ArchiveLayout.h"
#include "impl/record/RecordingTags.h"
#include "transport/eventloop/BasicTaskScheduler.h"
#include "transport/eventloop/MonotonicDeadline.h"

namespace kestrova {
namespace media {

namespace {

// Serialises the construction of file producers.
EngineMutex gFileConstructionMutex;

const char* const kSeekFailed = "Failed to start playing session: seek() failed";

// The name goes into the stream description. Null makes openFile() give up with "Unknown codec",
// even if a later video stream could be played.
const char* codecName(int id) {
  switch (id) {
  case AV_CODEC_ID_MPEG2VIDEO:
    return "MPV";
  case AV_CODEC_ID_MJPEG:
    return "JPEG";
  case AV_CODEC_ID_MPEG4:
    return "MP4V-ES";
  case AV_CODEC_ID_H264:
    return "H264";
  case AV_CODEC_ID_HEVC:
    return "HEVC";
  default:
    return nullptr;
  }
}

// Feeds configuration bytes to the consumer as frames, cut at up to
// `cuts` start codes 00 00 00 01.
void feedSets(VideoFrameConsumer* consumer, const std::vector<uint8_t>& sets, int cuts) {
  struct timeval zero = {0, 0};
  size_t from = 0;
  // With 10 bytes, a start code and 4 bytes, p = 10 matches: bytes 0 to 9 go out, `from` becomes
  // 14 and the last 4 bytes follow after the loop. Once the cuts are used up, later start codes
  // stay inside the last piece.
  for (size_t p = 0; p + 4 <= sets.size() && cuts > 0; ++p) {
    if (VideoCodec::startCode4At(sets.data() + p)) {
      // Sets that begin with a start code have nothing in front of it, and no empty frame is sent.
      if (p > from) consumer->addData(sets.data() + from, static_cast<unsigned>(p - from), zero, true, nullptr);
      from = p + 4;
      p += 3;
      --cuts;
    }
  }
  if (sets.size() > from) {
    consumer->addData(sets.data() + from, static_cast<unsigned>(sets.size() - from), zero, true, nullptr);
  }
}

}  // namespace

// ---- Construction -------------------------------------------------------

FileMediaStreamProducerImpl::FileMediaStreamProducerImpl(MediaStreamHandler* handler, const std::string& url,
                                                         int cacheBytes, int reserved, float speed)
    : MediaStreamProducerImpl(handler, url, cacheBytes, reserved, speed),
      consumer_(nullptr),
      input_(nullptr),
      videoIndex_(-1),
      codecId_(AV_CODEC_ID_NONE),
      timeBaseNum_(0),
      timeBaseDen_(0),
      direction_(1),
      readToken_(nullptr),
      deliverToken_(nullptr),
      kickTrigger_(0),
      readWanted_(false),
      clipStart_(0),
      discard_(false),
      lastReadPts_(0),
      hasLastRead_(false),
      startPts_(0),
      packet_(nullptr),
      flushDecoder_(false),
      backwardEnd_(false),
      firstOpen_(true),
      changing_(false),
      jumpToTimestamp_(0),
      chunkJump_(0),
      hostSpeed_(speed) {
  serverVersion_ = -1;
  archive_ = true;
  bool created;
  {
    MutexGuard guard(&gFileConstructionMutex);
    created = createSession([this](UsageEnvironment& env) {
      return new AudioVideoPlaybackController(env, this, handler_, cacheBytes_, 0);
    });
    // The trigger belongs to the session's scheduler, so it can only be made once the session
    // exists. 0 stands for no trigger, which the destructor checks.
    if (created)
      kickTrigger_ = scheduler_->createEventTrigger(&FileMediaStreamProducerImpl::kickHandler);
  }
  // Without an event loop the open is refused (sessionCreated), and said why.
  if (!created) reportFailedSession();
}

// The consumer and the file go first, under the lock. The tasks and the trigger carry a pointer to
// this object, so they are withdrawn before it goes; closeSession() comes last because these steps
// still need the scheduler.
FileMediaStreamProducerImpl::~FileMediaStreamProducerImpl() {
  {
    MutexGuard guard(&lock_);
    closeFileLocked();
  }
  if (scheduler_ != nullptr) {
    scheduler_->unscheduleDelayedTask(readToken_);
    scheduler_->unscheduleDelayedTask(deliverToken_);
    if (kickTrigger_ != 0) scheduler_->deleteEventTrigger(kickTrigger_);
  }
  closeSession();
}

// ---- Opening ------------------------------------------------------------

FileMediaStreamProducerImpl::FrameTime FileMediaStreamProducerImpl::frameTime(int64_t pts) const {
  // With no time base known (0/0) the value is taken as microseconds already.
  int64_t us = pts;
  if (timeBaseNum_ != 0 || timeBaseDen_ != 0) {
    us = av_rescale_q(pts, AVRational{timeBaseNum_, timeBaseDen_}, AVRational{1, 1000000});
  }
  // Rounded down: a pre-roll before the edit's start has negative times.
  FrameTime t;
  // Division truncates toward zero, so -40000 us gives 0 s and -40000 us; the correction makes it
  // -1 s and 960000 us. `micros` thus stays within 0 to 999999.
  t.seconds = us / 1000000;
  t.micros = us % 1000000;
  if (t.micros < 0) {
    t.micros += 1000000;
    t.seconds -= 1;
  }
  return t;
}

// Blocks its caller: the loop runs here until stop() sets the flag, and the tasks run on this
// thread. A failed first open returns at once, having reported STOPPED.
void FileMediaStreamProducerImpl::open() {
  if (controller_ == nullptr) return;  // STOPPED was reported at construction
  if (!openFile()) return;
  scheduler_->doEventLoop(&stopFlag_);
}

void FileMediaStreamProducerImpl::openInput() {
  // For an archive the URL is parsed once: later opens find root_ set and keep the position walk_
  // has reached. For a plain file root_ stays empty and the same path comes out again.
  if (root_.empty()) {
    FileUrl r = FileUrl::parse(url_);
    if (r.root.empty()) {
      currentPath_ = r.path;
    } else {
      if (r.objectId.empty()) throw StreamError(KS_RESULT_FAILURE, "Missing 'objid' argument in the URL");
      if (!FileUrl::validObjectId(r.objectId)) throw StreamError(KS_RESULT_FAILURE, "Invalid 'objid' argument in the URL");
      if (r.startTime == 0) throw StreamError(KS_RESULT_FAILURE, "Missing 's_time' argument in the URL");
      int64_t jump = 0;
      ArchiveWalk walk(r.startTime, r.endTime, r.backward, jump);
      // From here on host calls such as setDirection() may read or turn the walk, so its fields
      // are set together under the lock.
      MutexGuard guard(&lock_);
      root_ = r.root;
      objectId_ = r.objectId;
      walk_ = walk;
      direction_ = walk.direction();
      jumpToTimestamp_ = jump;
      publishWindowLocked();
    }
  }
  if (!root_.empty()) {
    int64_t chunk;
    {
      // Asked anew for each open: advance() or moveTo() has moved the walk, and this is where the
      // new position becomes a file name.
      MutexGuard guard(&lock_);
      chunk = walk_.chunk();
    }
    ArchiveLayout::Paths paths;
    if (!ArchiveLayout::paths(root_ + "/" + objectId_, chunk, paths)) {
      throw StreamError(KS_RESULT_FAILURE, "Failed to add chunk suffix");
    }
    currentPath_ = paths.file;
  }
  AVFormatContext* input = nullptr;
  // A chunk that cannot be opened is a failure for the first open, but the end of the archive once
  // a file has been opened.
  if (currentPath_.empty() || avformat_open_input(&input, currentPath_.c_str(), nullptr, nullptr) < 0) {
    std::string text = "Requested video fragment is not available in videoarchive (time gap): " + currentPath_;
    throw StreamError(firstOpen_ ? KS_RESULT_FAILURE : KS_RESULT_END_OF_ARCHIVE, text.c_str());
  }
  firstOpen_ = false;
  // Opened into a local first, so host threads that test input_ see either null or an open file.
  MutexGuard guard(&lock_);
  input_ = input;
}

// Runs on the loop's thread for the first file, the next chunk and a jump alike. It opens the
// file, builds a consumer for its video track and reports OPENED, or closes everything and reports
// STOPPED with the error's code. It schedules no read itself: reading starts when play() finds the
// state OPENED.
bool FileMediaStreamProducerImpl::openFile() {
  notifyState(::OPENING, 0);
  try {
    openInput();
    int duration = 0;
    std::string name;
    int extraSize = 0;
    int missingCodecs = 0;
    {
      MutexGuard guard(&lock_);
      videoIndex_ = -1;
      // The first video stream is the one that plays; the loop ends as soon as videoIndex_ is set.
      for (unsigned i = 0; i < input_->nb_streams && videoIndex_ < 0; ++i) {
        AVStream* stream = input_->streams[i];
        if (stream->codecpar == nullptr) {
          ++missingCodecs;
          continue;
        }
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        const char* codec = codecName(stream->codecpar->codec_id);
        // Leaving by exception gives up the guard before the handler below takes the lock again.
        if (codec == nullptr) throw StreamError(KS_RESULT_FAILURE, "Unknown codec");
        videoIndex_ = static_cast<int>(i);
        codecId_ = stream->codecpar->codec_id;
        timeBaseNum_ = stream->time_base.num;
        timeBaseDen_ = stream->time_base.den;
        name = codec;
        const AVRational us = {1, 1000000};
        int64_t streamUs = stream->duration > 0 ? av_rescale_q(stream->duration, stream->time_base, us) : 0;
        int64_t firstUs = 0;
        AVPacket* first = av_packet_alloc();
        startPts_ = 0;
        // Reads one packet only to learn where the track starts. This moves the demuxer, which is
        // why it is sent back to the beginning further down.
        if (av_seek_frame(input_, videoIndex_, 0, AVSEEK_FLAG_ANY) >= 0 && av_read_frame(input_, first) >= 0) {
          firstUs = av_rescale_q(first->pts, stream->time_base, us);
          startPts_ = first->pts;
        }
        av_packet_free(&first);
        // With B-frames the first packet need not show first.
        if (stream->start_time != AV_NOPTS_VALUE) startPts_ = stream->start_time;
        // The last packet read belongs to the previous file; searching from its timestamps would
        // land in the wrong place.
        hasLastRead_ = false;
        // Play starts with the file's first packet: where an edit list
        // starts the clip after a pre-roll, the key frame it decodes from
        // comes before media time 0, and a seek to 0 passes it.
        if (av_seek_frame(input_, videoIndex_, KeyFrameSearch::kEarliest, AVSEEK_FLAG_BACKWARD) < 0)
          av_seek_frame(input_, videoIndex_, 0, AVSEEK_FLAG_ANY);
        // A track of 10 s whose first packet shows at 40 ms gives (10000000 - 40000) / 1000 = 9960
        // ms.
        duration = static_cast<int>((streamUs - firstUs) / 1000);

        // Tags are collected per file: a clip start left over from the previous chunk would shift
        // the times of this one.
        metadata_.clear();
        const char* tags[] = {"title", "comment", "copyright", "author"};
        for (const char* tag : tags) {
          AVDictionaryEntry* e = av_dict_get(input_->metadata, tag, nullptr, 0);
          // The mov muxer stores "author" as "artist".
          if (e == nullptr && strcmp(tag, "author") == 0) e = av_dict_get(input_->metadata, "artist", nullptr, 0);
          if (e != nullptr) RecordingTags::read(tag, e->value, metadata_);
        }
        extraSize = stream->codecpar->extradata_size;
      }
    }
    // Only counted above and logged here, after the lock is given up.
    for (int i = 0; i < missingCodecs; ++i) *env_ << "Stream codec not found\n";
    if (videoIndex_ < 0) throw StreamError(KS_RESULT_FAILURE, "No sinks created");

    StreamDescription* description = new StreamDescription;
    description->mediaType = MEDIA_TYPE_VIDEO;
    description->reserved = reserved_;
    description->codecName = name;
    description->duration = duration;
    description->parameters = metadata_;
    VideoFrameConsumer* consumer = VideoFrameConsumer::createNew(*env_, controller_, kSinkBufferSize,
                                                                 decoderMode_, pixelFormat_, description, false);
    if (consumer == nullptr) throw StreamError(KS_RESULT_FAILURE, "Could not initialize video sink");
    addConsumer(consumer, MEDIA_TYPE_VIDEO);
    if (!consumer->initialize()) {
      // It is registered already but not yet in consumer_, so closeFileLocked() in the handler
      // would not reach it.
      closeConsumer(consumer);
      throw StreamError(KS_RESULT_FAILURE, "Could not initialize video sink");
    }
    std::vector<uint8_t> extradata;
    {
      MutexGuard guard(&lock_);
      consumer_ = consumer;
      AVCodecParameters* par = input_->streams[videoIndex_]->codecpar;
      // Copied under the lock, so that parsing and feeding the decoder below can do without it.
      if (par->extradata != nullptr && par->extradata_size > 0) {
        extradata.assign(par->extradata, par->extradata + par->extradata_size);
      }
      mpeg4Header_.clear();
      if (codecId_ == AV_CODEC_ID_MPEG4 && !extradata.empty()) {
        // The header runs through the first 00 00 01 B2, that code included: found at byte 20, it
        // makes 24 bytes. Without one the whole extradata is kept. onDeliver() puts it in front of
        // the first frame.
        size_t end = extradata.size();
        for (size_t p = 0; p + 4 < extradata.size(); ++p) {
          if (VideoCodec::startCode3At(extradata.data() + p) && extradata[p + 3] == 0xB2) {
            end = p + 4;
            break;
          }
        }
        mpeg4Header_.assign(extradata.begin(), extradata.begin() + static_cast<long>(end));
      }
    }
    if (!extradata.empty() && (codecId_ == AV_CODEC_ID_H264 || codecId_ == AV_CODEC_ID_HEVC)) {
      std::vector<uint8_t> sets;
      if (codecId_ == AV_CODEC_ID_H264) {
        sets = ConfigurationRecord::avccToParameterSets(extradata.data(), extradata.size());
      } else {
        fprintf(stderr, "Codecpar extradata size: %d\n", static_cast<int>(extradata.size()));
        for (size_t i = 0; i < extradata.size() && i < 180; ++i) fprintf(stderr, "0x%02x ", extradata[i]);
        fprintf(stderr, "\n");
        sets = ConfigurationRecord::hvccToParameterSets(extradata.data(), extradata.size());
        if (!sets.empty()) {
          fprintf(stderr, "Parsed extradata size: %d\n", static_cast<int>(sets.size()));
          for (size_t i = 0; i < sets.size() && i < 180; ++i) fprintf(stderr, "0x%02x ", sets[i]);
          fprintf(stderr, "\n");
        }
      }
      if (!sets.empty()) {
        consumer->setParameterSets(sets.data(), static_cast<unsigned>(sets.size()));
        // An H.264 record with one SPS and one PPS holds one start code and makes two frames; an
        // HEVC record with three arrays of one unit holds two and makes three. The cut counts
        // match these cases.
        feedSets(consumer, sets, codecId_ == AV_CODEC_ID_H264 ? 1 : 2);
      }
      MutexGuard guard(&lock_);
      // onDeliver() compares the sets found in the stream with these and passes them on only when
      // they differ.
      lastSets_ = sets;
    }
    env_->logFormat("Video stream found in file, extra data size %d\n", extraSize);
    env_->logFormat("Opened file %s, codec %s, duration %d ms\n", currentPath_.c_str(), name.c_str(), duration);
    // Seconds since the epoch at media time 0. onDeliver() adds it to a frame's time and
    // seekToKeyLocked() subtracts it from a jump's target, so both depend on it being set before
    // OPENED is reported.
    clipStart_ = RecordingTags::clipStart(metadata_);
    if (clipStart_ > 0) {
      env_->logFormat("Clip start time %s\n", RecordingTags::formatUtc(static_cast<time_t>(clipStart_)).c_str());
    } else {
      *env_ << "Clip start time is not found\n";
      // A chunk holds the 30 seconds its name gives, whatever wrote it.
      MutexGuard guard(&lock_);
      if (!root_.empty()) clipStart_ = walk_.chunk();
    }
  } catch (const StreamError& e) {
    {
      // Drops whatever the failed open got as far as creating, and does so before the host hears
      // of STOPPED.
      MutexGuard guard(&lock_);
      closeFileLocked();
    }
    std::string text = std::string(e.what()) + "\n";
    env_->setResultErrMsg(text.c_str());
    env_->setResultCode(e.code);
    notifyState(::STOPPED, e.code);
    return false;
  }
  bool jumpFailed = false;
  float speed;
  {
    MutexGuard guard(&lock_);
    // The new file has its own timestamps; pacing them against the old file's clock would give
    // meaningless waits.
    pacer_.restart();
    flushDecoder_ = false;
    printf("jumpToTimestamp_ = %ld\n", static_cast<long>(jumpToTimestamp_));
    fflush(stdout);
    // The open's own jump: the file is this open's, whatever host calls
    // the chunk change keeps away meanwhile.
    if (jumpToTimestamp_ > 0) {
      // A failed jump does not fail the open: it is logged below and the file still reports
      // OPENED.
      jumpFailed = !seekToKeyLocked(jumpToTimestamp_);
      jumpToTimestamp_ = 0;
      flushDecoder_ = false;  // a new decoder holds nothing yet
    }
    // Ends the change begun by endOfFile() or jumpToOtherChunk(). Until here jumpToTimestamp()
    // refuses and setDirection() leaves the demuxer alone.
    changing_ = false;
    speed = hostSpeed_;
  }
  if (jumpFailed) env_->logFormat("%s\n", kSeekFailed);
  // Set for each file, so a speed asked for between two chunks takes effect with the new one.
  controller_->setSpeed(speed);
  notifyState(::OPENED, 0);
  return true;
}

// The caller holds the lock. It can be called again or after a half-done open, since each pointer
// is cleared as its object goes. Codec, time base and clip start keep their old values until
// openFile() sets them.
void FileMediaStreamProducerImpl::closeFileLocked() {
  VideoFrameConsumer* consumer = consumer_;
  consumer_ = nullptr;
  closeConsumer(consumer);
  if (packet_ != nullptr) av_packet_free(&packet_);
  if (input_ != nullptr) avformat_close_input(&input_);
  mpeg4Header_.clear();
  lastSets_.clear();
  hasLastRead_ = false;
}

// ---- Tasks (open thread) ------------------------------------------------

void FileMediaStreamProducerImpl::readTask(void* self) { static_cast<FileMediaStreamProducerImpl*>(self)->onRead(); }
void FileMediaStreamProducerImpl::deliverTask(void* self) {
  static_cast<FileMediaStreamProducerImpl*>(self)->onDeliver();
}
void FileMediaStreamProducerImpl::kickHandler(void* self) {
  static_cast<FileMediaStreamProducerImpl*>(self)->onKick();
}

// Called from play() on a host thread, which schedules no task itself: it leaves a flag and wakes
// the loop, and onKick() does the scheduling there.
void FileMediaStreamProducerImpl::requestRead() {
  readWanted_ = true;
  scheduler_->triggerEvent(kickTrigger_, this);
}

// One trigger serves two requests, told apart by what is pending: a jump into another chunk goes
// before a wanted read. The lock is given up before jumpToOtherChunk(), which takes it itself.
void FileMediaStreamProducerImpl::onKick() {
  {
    MutexGuard guard(&lock_);
    if (stopping()) return;
    if (chunkJump_ == 0) {
      if (!readWanted_) return;
      readWanted_ = false;
      // A pending read or delivery already keeps play going; a second read beside it would start
      // another chain of tasks on the same demuxer and packet.
      if (readToken_ == nullptr && deliverToken_ == nullptr && input_ != nullptr) {
        readToken_ = scheduler_->scheduleDelayedTask(0, &readTask, this);
      }
      return;
    }
  }
  jumpToOtherChunk();
}

// Does on the loop's thread what jumpToTimestamp() asked for: ends the work on the current chunk,
// moves the walk to the target and opens the file there. The host sees OPENING and OPENED again.
void FileMediaStreamProducerImpl::jumpToOtherChunk() {
  {
    MutexGuard guard(&lock_);
    const int64_t target = chunkJump_;
    // Cleared before the checks, because the read and delivery tasks do nothing while it is set,
    // even if this jump is dropped.
    chunkJump_ = 0;
    if (stopping() || changing_ || input_ == nullptr) return;
    // Both tasks would work on the file closed below. The tokens must be null afterwards, as
    // onKick() takes a set token for a pending task.
    scheduler_->unscheduleDelayedTask(readToken_);
    scheduler_->unscheduleDelayedTask(deliverToken_);
    readToken_ = nullptr;
    deliverToken_ = nullptr;
    readWanted_ = false;
    discard_ = false;
    backwardEnd_ = false;
    // What the old chunk's decoder holds is from before the jump: it goes
    // with the file.
    closeFileLocked();
    changing_ = true;
    int64_t jump = 0;
    walk_.moveTo(target, jump);
    jumpToTimestamp_ = jump;
    publishWindowLocked();
  }
  // Called without the lock, which openFile() takes in parts and gives up before it reports states
  // to the host.
  openFile();
}

KeyFrameSearch::Position FileMediaStreamProducerImpl::positionLocked() const {
  KeyFrameSearch::Position at;
  at.hasLast = hasLastRead_;
  at.last = lastRead_;
  at.startPts = startPts_;
  return at;
}

// Moves the demuxer to the key frame before the packet just read and schedules the read of it; the
// caller holds the lock. False means that no earlier key frame was found, which onRead() takes as
// the start of the file.
bool FileMediaStreamProducerImpl::readPrevKeyLocked() {
  DemuxerPacketReader reader(input_, videoIndex_);
  PacketInfo key;
  if (!KeyFrameSearch::seekKeyBefore(reader, videoIndex_, lastRead_, key)) return false;
  const FrameTime keyTime = frameTime(key.pts);
  int64_t d = (current_.seconds - keyTime.seconds) * 1000000 + (current_.micros - keyTime.micros);
  // A key frame that shows later than the current one is read without a wait, not after a negative
  // one.
  if (d < 0) d = 0;
  // The gap is waited out before the read instead: from 10 s back to a key frame at 8 s at speed
  // 2, d = 2000000 and the read runs after 1000000 us.
  pacer_.restart();
  readToken_ = scheduler_->scheduleDelayedTask(static_cast<int64_t>(static_cast<float>(d) / controller_->speed()),
                                               &readTask, this);
  return true;
}

// Hands the walk's position, end and direction to the fields and the controller that judge frames
// by them. Both tasks call it first, so a turn made by a host thread takes effect before the next
// frame goes out. A single file has no window.
void FileMediaStreamProducerImpl::publishWindowLocked() {
  if (root_.empty()) return;
  startTime_ = walk_.position();
  endTime_ = walk_.end();
  controller_->setDirection(walk_.direction());
}

void FileMediaStreamProducerImpl::onRead() {
  MutexGuard guard(&lock_);
  // The running task's token is spent. Left set, it would look like a pending read and keep new
  // ones from being scheduled.
  readToken_ = nullptr;
  // A jump into another chunk is on its way: nothing more of this one.
  if (stopping() || input_ == nullptr || chunkJump_ != 0) return;
  publishWindowLocked();
  // A pause does not end the chain: the read is tried again after a while, before anything is
  // taken from the file, so no packet is lost and play() need not request a read.
  if (controller_->isPaused()) {
    readToken_ = scheduler_->scheduleDelayedTask(kPausePollMicroseconds, &readTask, this);
    return;
  }
  if (packet_ == nullptr) packet_ = av_packet_alloc();
  av_packet_unref(packet_);
  for (;;) {
    // Any read error counts as the end of the file. The lock is given up first because endOfFile()
    // takes it itself.
    if (av_read_frame(input_, packet_) < 0) {
      guard.release();
      endOfFile();
      return;
    }
    if (packet_->stream_index == videoIndex_) break;
    av_packet_unref(packet_);
  }
  // A packet may lack one of the two timestamps; each then stands in for the other.
  const int64_t pts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
  const int64_t dts = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : pts;
  // current_ becomes the frame's display time in onDeliver() and the base for the backward wait;
  // lastRead_ is where key frame searches and turns start from.
  current_ = frameTime(pts);
  lastReadPts_ = pts;
  lastRead_.stream = videoIndex_;
  lastRead_.pts = pts;
  lastRead_.dts = dts;
  lastRead_.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
  hasLastRead_ = true;
  const FrameTime decode = frameTime(dts);
  int64_t delay = 0;
  if ((packet_->flags & AV_PKT_FLAG_DISCARD) != 0) {
    // Pre-roll shows nothing: no wait, and the clock starts at the edit.
    pacer_.restart();
  } else {
    // Packets come in decoding order, so pacing uses the decoding time: with B-frames the display
    // times go back and forth.
    delay = pacer_.delayFor(decode.seconds * 1000000 + decode.micros, MonotonicDeadline::nowMicroseconds(),
                            controller_->speed());
  }
  deliverToken_ = scheduler_->scheduleDelayedTask(delay, &deliverTask, this);
  // Backward: the frame read plays, then the file's start moves to the
  // previous chunk.
  if (direction_ < 0 && !readPrevKeyLocked()) backwardEnd_ = true;
}

// Builds the frame under the lock, hands it to the consumer without it, then takes it again to
// continue the chain. What the unlocked part needs is copied into locals first.
void FileMediaStreamProducerImpl::onDeliver() {
  MutexGuard guard(&lock_);
  deliverToken_ = nullptr;
  if (stopping() || packet_ == nullptr || chunkJump_ != 0) return;
  publishWindowLocked();
  std::vector<uint8_t> frame;
  std::vector<uint8_t> newSets;
  bool deliver = false;
  bool scheduleRead = false;
  bool noFrame = false;
  const bool preRoll = (packet_->flags & AV_PKT_FLAG_DISCARD) != 0;
  // Set by a turn or a seek made while this packet was waiting. The packet is dropped, but a read
  // must follow or play would stop here.
  if (discard_) {
    discard_ = false;
    // The next read comes from here unless the backward search made one.
    scheduleRead = readToken_ == nullptr;
  } else if (packet_->data != nullptr && packet_->size > 0) {
    const uint8_t* data = packet_->data;
    const size_t size = static_cast<size_t>(packet_->size);
    if (codecId_ == AV_CODEC_ID_H264 || codecId_ == AV_CODEC_ID_HEVC) {
      std::vector<uint8_t> sets;
      // Finds where the picture starts among the length-prefixed units and collects parameter sets
      // met on the way. When no picture is found the packet is only logged, and reading goes on.
      const size_t start = LengthPrefixedUnits::frameStart(data, size, codecId_ == AV_CODEC_ID_HEVC, &sets);
      if (start != LengthPrefixedUnits::kNotFound) {
        frame = LengthPrefixedUnits::annexBFrame(data, size, start);
        deliver = true;
        // Sets that changed on the way go in front of this frame.
        if (!sets.empty() && sets != lastSets_) {
          lastSets_ = sets;
          newSets.swap(sets);
        }
      } else {
        noFrame = true;
      }
    } else {
      // Goes in front of the first frame only; cleared once used.
      if (!mpeg4Header_.empty()) {
        int grown = av_grow_packet(packet_, static_cast<int>(mpeg4Header_.size()));
        // The frame then goes out without the header, which is kept for the next one.
        if (grown < 0) {
          fprintf(stderr, "Failed to grow packet (code=%d)\n", grown);
          frame.assign(packet_->data, packet_->data + packet_->size);
        } else {
          // Growing may move the buffer, so packet_->data is read again here. A packet of 1000
          // bytes with a header of 24 now has size 1024: its 1000 bytes move up by 24, overlapping
          // themselves, hence memmove.
          const size_t original = static_cast<size_t>(packet_->size) - mpeg4Header_.size();
          memmove(packet_->data + mpeg4Header_.size(), packet_->data, original);
          memcpy(packet_->data, mpeg4Header_.data(), mpeg4Header_.size());
          frame.assign(packet_->data, packet_->data + packet_->size);
          mpeg4Header_.clear();
        }
      } else {
        frame.assign(data, data + size);
      }
      deliver = true;
    }
    // Backward, readPrevKeyLocked() has already scheduled the next read.
    scheduleRead = direction_ > 0;
  }
  // The frame's bytes are copied by now, so the packet can be emptied before the lock is given up.
  av_packet_unref(packet_);
  struct timeval time;
  // With a clip start of 1000 and a frame at 2.48 s the host gets 1002 s and 480000 us.
  time.tv_sec = static_cast<time_t>(clipStart_ + current_.seconds);
  time.tv_usec = static_cast<suseconds_t>(current_.micros);
  VideoFrameConsumer* consumer = consumer_;
  const bool backwardEnd = backwardEnd_;
  const bool backward = direction_ < 0;
  const bool hevc = codecId_ == AV_CODEC_ID_HEVC;
  // Without a frame to deliver the flush stays due for the next one.
  const bool flush = deliver && flushDecoder_;
  if (flush) flushDecoder_ = false;
  guard.release();
  // Handed on without the lock: the host may call back from the frame.
  if (noFrame) *env_ << (hevc ? "H265 frame not found, skiping frame\n" : "H264 frame not found, skiping frame\n");
  if (deliver && consumer != nullptr) {
    // The flush comes first: old pictures must be gone before new sets and the first frame after
    // the jump or turn reach the decoder.
    if (flush) consumer->flush();
    if (!newSets.empty()) consumer->setParameterSets(newSets.data(), static_cast<unsigned>(newSets.size()));
    consumer->setPreRoll(preRoll);
    consumer->addData(frame.data(), static_cast<unsigned>(frame.size()), time, true, nullptr);
    // Backward only key frames play, each on its own: its picture must not
    // wait for later frames to push it through the decoder.
    if (backward) consumer->drain();
  }
  guard.acquire();
  // A stop may have come during the hand-over; nothing more is scheduled then.
  if (stopping()) return;
  // The search in onRead() found no earlier key frame, so this was the last frame of the file
  // going backward.
  if (backwardEnd) {
    backwardEnd_ = false;
    guard.release();
    endOfFile();
    return;
  }
  if (scheduleRead && readToken_ == nullptr && input_ != nullptr) {
    readToken_ = scheduler_->scheduleDelayedTask(0, &readTask, this);
  }
}

// Called without the lock. Drains the decoder, closes the file and goes on with the next chunk;
// only when the walk has reached its end, or a single file its start going backward, does play end
// with IDLE.
void FileMediaStreamProducerImpl::endOfFile() {
  VideoFrameConsumer* consumer;
  {
    MutexGuard guard(&lock_);
    consumer = consumer_;
  }
  // The decoder's last pictures reach the host before the file closes. The
  // consumer is this thread's until the file closes below.
  if (consumer != nullptr) consumer->drain();
  bool more = true;
  {
    MutexGuard guard(&lock_);
    closeFileLocked();
    // From here until openFile() is done, a turn changes only the walk and where the next chunk is
    // entered.
    changing_ = true;
    if (!root_.empty()) {
      int64_t jump = 0;
      more = walk_.advance(jump);
      if (more) {
        jumpToTimestamp_ = jump;
        publishWindowLocked();
      }
    } else if (direction_ < 0) {
      // Backward at the start of a single file: nothing comes before it.
      more = false;
    }
  }
  if (!more) {
    *env_ << "End of stream\n";
    // Set before IDLE is reported. The loop keeps running until stop().
    env_->setResultCode(KS_RESULT_END_OF_STREAM);
    notifyState(::IDLE, KS_RESULT_END_OF_STREAM);
    return;
  }
  // A single file that ended going forward opens again from its beginning.
  openFile();
}

// ---- Control (host threads) ---------------------------------------------

void FileMediaStreamProducerImpl::play() {
  // Either resumes or starts. When paused, the read task is still polling and goes on by itself;
  // in a freshly opened file nothing is scheduled yet, so a read is requested.
  MutexGuard guard(&lock_);
  if (stopping()) return;
  if (consumersExist() && controller_->isPaused()) {
    // Otherwise the time spent paused would count as delay to catch up with.
    pacer_.restart();
    controller_->setPaused(false);
    controller_->setReceiving(true);
    controller_->setServerPaused(false);
  } else if (controller_->state() == ::OPENED) {
    requestRead();
  }
}

void FileMediaStreamProducerImpl::pause() {
  MutexGuard guard(&lock_);
  if (!consumersExist()) return;
  controller_->setReceiving(false);
  // While stepping, the server-side pause is not marked; setStepMode() does that when stepping
  // ends.
  if (!stepMode_.load()) controller_->setServerPaused(true);
  guard.release();
  controller_->setPaused(true);
}

// Pauses the output, then sets the flag that makes the loop in open() return. It does not wait for
// that, and a second call does nothing.
void FileMediaStreamProducerImpl::stop() {
  MutexGuard guard(&lock_);
  if (stopping()) return;
  if (consumersExist()) {
    controller_->setReceiving(false);
    guard.release();
    controller_->setPaused(true);
    guard.acquire();
  }
  // The tasks see the flag and end; the loop thread frees them.
  scheduler_->stopEventLoop(&stopFlag_);
}

void FileMediaStreamProducerImpl::close() { stop(); }

void FileMediaStreamProducerImpl::setDirection(int direction) {
  const int d = direction < 0 ? -1 : 1;
  MutexGuard guard(&lock_);
  // Asking for the current direction again must not cost a seek and a decoder flush.
  if (d == direction_) return;
  if (input_ != nullptr && !changing_) {
    // The frame read ahead belongs to the old direction.
    if (deliverToken_ != nullptr) discard_ = true;
    // Either way play goes on from the key frame that holds the last frame
    // read: backward shows key frames only, and forward decoding needs one.
    if (hasLastRead_) {
      // Done here on the host's thread; the lock keeps the tasks off the demuxer meanwhile.
      DemuxerPacketReader reader(input_, videoIndex_);
      reader.seekKey(lastRead_.pts);
    }
    // What the decoder holds back comes from the other side of the turn.
    flushDecoder_ = true;
  }
  direction_ = d;
  // The chunk that plays stays; what follows it and the window shown turn.
  // The open thread hands the new window to the controller.
  if (root_.empty()) return;
  walk_.turn(d);
  // A chunk being opened starts where the new direction enters it.
  if (changing_) jumpToTimestamp_ = d < 0 ? walk_.position() : 0;
}

void FileMediaStreamProducerImpl::setStepMode(bool on) {
  MutexGuard guard(&lock_);
  if (!consumersExist()) return;
  // Only the change from on to off pauses play; switching on, or off twice, just stores the value.
  const bool leaving = stepMode_.load() && !on;
  stepMode_.store(on);
  if (leaving) {
    controller_->setReceiving(false);
    controller_->setServerPaused(true);
    guard.release();
    controller_->setPaused(true);
  }
}

void FileMediaStreamProducerImpl::setPlaybackSpeed(float speed) {
  // Written this way round to refuse NaN as well as zero and negative speeds; the backward wait is
  // divided by the speed.
  if (!(speed > 0.0f)) return;
  MutexGuard guard(&lock_);
  // Kept for the chunks that follow, also when asked between two of them.
  hostSpeed_ = speed;
  controller_->setSpeed(speed);
}

// Takes the target on the clip's clock and moves the demuxer to the key frame at or before it:
// with a clip start of 1000, target 1012 means 12 s into the file. The caller holds the lock. On
// false, the waiting packet and the decoder are left as they were.
bool FileMediaStreamProducerImpl::seekToKeyLocked(int64_t target) {
  if (input_ == nullptr || videoIndex_ < 0) return false;
  int64_t seconds;
  // A difference that does not fit is held at the nearest limit instead of wrapping to the other
  // end of the range.
  if (__builtin_sub_overflow(target, clipStart_, &seconds)) seconds = target < 0 ? INT64_MIN : INT64_MAX;
  const int64_t at = KeyFrameSearch::toStreamTime(seconds, timeBaseNum_, timeBaseDen_);
  // Before the second of the track's first frame there is nothing to show.
  const FrameTime start = frameTime(startPts_);
  // Whole seconds are compared: with a first frame at 0.5 s, second 0 is still accepted and second
  // -1 is not.
  if (seconds < start.seconds) return false;
  DemuxerPacketReader reader(input_, videoIndex_);
  PacketInfo key;
  if (!KeyFrameSearch::seekKeyAtOrBefore(reader, videoIndex_, at, positionLocked(), key)) return false;
  // The next frame shows at once; the clock starts again from it.
  pacer_.restart();
  // A packet already waiting for delivery is from before the jump.
  if (deliverToken_ != nullptr) discard_ = true;
  flushDecoder_ = true;
  return true;
}

// A target in the current chunk is sought right here; one in another chunk is left to the loop's
// thread, which alone opens and closes files. Failures are logged and play goes on where it was.
void FileMediaStreamProducerImpl::jumpToTimestamp(time_t target, bool) {
  MutexGuard guard(&lock_);
  if (!consumersExist()) return;
  const int64_t t = static_cast<int64_t>(target);
  if (!root_.empty() && !changing_ && t > 0 && walk_.chunkFor(t) != walk_.chunk()) {
    // Another chunk: the loop thread opens it, unless it is not there.
    ArchiveLayout::Paths paths;
    const bool named = ArchiveLayout::paths(root_ + "/" + objectId_, walk_.chunkFor(t), paths);
    struct stat st;
    // Checked before anything is given up: jumpToOtherChunk() closes the current file first, and a
    // failed open after that would end in STOPPED.
    if (named && stat(paths.file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Besides naming the target, this makes both tasks stop handing on the current chunk. 0
      // means no jump, which is why only targets above 0 come this way.
      chunkJump_ = t;
      scheduler_->triggerEvent(kickTrigger_, this);
      return;
    }
    guard.release();
    env_->logFormat("Requested video fragment is not available in videoarchive (time gap): %s\n",
                    named ? paths.file.c_str() : "");
    env_->logFormat("%s\n", kSeekFailed);
    return;
  }
  // While a file is being changed there is no demuxer to seek in, so the jump is refused, not kept
  // for later.
  const bool done = !changing_ && seekToKeyLocked(t);
  guard.release();
  if (!done) env_->logFormat("%s\n", kSeekFailed);
}

}  // namespace media
}  // namespace kestrova
