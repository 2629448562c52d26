#include "impl/consumer/VideoFrameConsumer.h"

#include <cstdio>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/rational.h>
#include <libswscale/swscale.h>
}

#include "ks_player.h"

#include "impl/FrameDescription.h"
#include "impl/MediaStreamHandler.h"
#include "impl/Mutex.h"
#include "impl/record/RecorderHandOver.h"
#include "impl/StreamDescription.h"
#include "impl/consumer/StreamStats.h"
#include "impl/vda/VDA.h"
#include "impl/vda/VDAImpl.h"
#include "transport/rtp/RTPSource.h"

// Recording switch: frames go to the controller's current recorder.
#define KS_VIDEO_CONSUMER_RECORDS 1
#if KS_VIDEO_CONSUMER_RECORDS
#include "impl/record/Recorder.h"
#endif

namespace kestrova {
namespace media {

namespace {

// Serialises decoder set-up and tear-down of every player in the process.
// Never destroyed: a session thread still tearing down at exit finds it.
Mutex& decoderMutex() {
  static Mutex* mutex = new Mutex;
  return *mutex;
}

// Frames whose pictures are still inside the decoder; a decoder holds far
// fewer, so anything beyond this is a packet that never gave a picture.
const size_t kMaxInFlight = 64;

AVPixelFormat ordinaryYuv(int format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    default: return static_cast<AVPixelFormat>(format);
  }
}

// A converter between two formats. swscale wants full-range pictures as the
// ordinary format with the range set (it warns on the "J" formats).
SwsContext* makeConverter(int width, int height, AVPixelFormat source, AVPixelFormat target) {
  const AVPixelFormat from = ordinaryYuv(source);
  const AVPixelFormat to = ordinaryYuv(target);
  SwsContext* converter =
      sws_getContext(width, height, from, width, height, to, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  if (converter != nullptr && (from != source || to != target)) {
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(converter, coefficients, from != source ? 1 : 0, coefficients, to != target ? 1 : 0, 0,
                             1 << 16, 1 << 16);
  }
  return converter;
}

}  // namespace

VideoFrameConsumer* VideoFrameConsumer::createNew(UsageEnvironment& env, PlaybackPort* controller,
                                                  unsigned bufferSize, int decoderMode, int pixelFormat,
                                                  StreamDescription* stream, bool transcoded) {
  return new VideoFrameConsumer(env, controller, bufferSize, decoderMode, pixelFormat, stream, transcoded);
}

VideoFrameConsumer::VideoFrameConsumer(UsageEnvironment& env, PlaybackPort* controller,
                                       unsigned bufferSize, int decoderMode, int pixelFormat,
                                       StreamDescription* stream, bool transcoded)
    : FrameConsumer(env, controller, bufferSize, decoderMode, stream),
      kind_(stream != nullptr ? VideoCodec::fromName(stream->codecName) : VideoCodec::kNone),
      pixelFormat_(pixelFormat),
      transcoded_(transcoded),
      intake_(env, kind_, transcoded),
      stats_(nullptr),
      incoming_(nullptr),
      converter_(nullptr),
      target_(-1),
      lastDecoded_(-1),
      lastDecodedSlot_(-1),
      lastWidth_(0),
      lastHeight_(0),
      lastFormat_(-1),
      hostBase_(nullptr),
      ownPlanes_(false),
      bufferCount_(1),
      currentBuffer_(0),
      aspectRatio_(0.0f),
      nextChunkBoundary_(0),
      hardware_(nullptr),
      assembler_(kind_) {}

std::atomic<int64_t> VideoFrameConsumer::stallBoundMs_{VideoFrameConsumer::kStallBound.count()};
constexpr std::chrono::milliseconds VideoFrameConsumer::kStallBound;

void VideoFrameConsumer::setStallBoundForTests(std::chrono::milliseconds bound) {
  stallBoundMs_.store(bound.count());
}

VideoFrameConsumer::~VideoFrameConsumer() {
  delete stats_;
  inFlight_.clear();
  if (decoderMode_ != 0) {
    MutexGuard lock(&decoderMutex());
    decoder_.close();
    sws_freeContext(converter_);
    converter_ = nullptr;
    for (int i = 0; i < kMaxBuffers; ++i) freeSlot(i);
    av_frame_free(&incoming_);
    if (hardware_ != nullptr) {
      hardware_->close();
      delete hardware_;
      hardware_ = nullptr;
    }
  }
}

bool VideoFrameConsumer::initialize() {
  if (!initDecoder()) return false;
  if (controller_ != nullptr && controller_->handler() != nullptr) controller_->handler()->onNewStream(stream_);
  return true;
}

bool VideoFrameConsumer::initDecoder() {
  MutexGuard lock(&decoderMutex());
  const std::string codecName = stream_ != nullptr ? stream_->codecName : std::string();
  if (VideoDecoder::find(kind_) == nullptr) {
    char message[512];
    snprintf(message, sizeof message, "Cannot initialize decoding facility (unsupported codec: %s)",
             codecName.c_str());
    envir().setResultMsg(message);
    envir().setResultCode(KS_RESULT_FAILURE);
    return false;
  }
  if (decoderMode_ == 0) return true;

  const int codecId = VideoCodec::codecId(kind_);
  const std::vector<uint8_t>& sets = intake_.sessionParameterSets();
  if (decoderMode_ == 1) {
    int flags = VDAImpl::processorFeatures();
    fprintf(stderr, "CPU: %d, SSE4: %d\n", flags, flags & VDAImpl::kSse41);
    if (flags & VDAImpl::kSse41) {
      VDA* probe = VDA::createNew();
      fprintf(stderr, "fVDA=%d", probe != nullptr ? 1 : 0);
      if (probe != nullptr) {
        if (probe->init(codecId) != 0) {
          fprintf(stderr, "Failed to init VDA\n");
        } else if (probe->setup(nullptr, nullptr, 640, 480, sets.data(), static_cast<int>(sets.size())) != 0) {
          fprintf(stderr, "Failed to setup VDA\n");
          probe->close();
        } else {
          probe->close();
          hardware_ = VDA::createNew();
          if (hardware_ != nullptr && hardware_->init(codecId) != 0) {
            fprintf(stderr, "Failed to init VDA\n");
            delete hardware_;
            hardware_ = nullptr;
          }
        }
        delete probe;
      }
    }
  }

  if (incoming_ == nullptr) incoming_ = av_frame_alloc();
  if (!allocateSlot(0) || incoming_ == nullptr) {
    envir().setResultErrMsg("Memory allocation failed: ");
    freeSlot(0);
    av_frame_free(&incoming_);
    return false;
  }
  VideoDecoder::Settings settings;
  settings.kind = kind_;
  settings.decoderMode = decoderMode_;
  settings.parameterSets = sets;
  settings.opaque = this;
  settings.hardware = hardware_ != nullptr;
  settings.hardwareHandle = hardware_;
  std::string error;
  if (!decoder_.open(settings, error)) {
    char message[512];
    snprintf(message, sizeof message, "Cannot initialize decoding facility (failed to open decoder: %s)",
             codecName.c_str());
    envir().setResultMsg(message);
    envir().setResultCode(KS_RESULT_FAILURE);
    freeSlot(0);
    av_frame_free(&incoming_);
    return false;
  }
  std::string threading = decoder_.threadingLine();
  if (!threading.empty()) fputs(threading.c_str(), stderr);
  return true;
}

bool VideoFrameConsumer::allocateSlot(int index) {
  Slot& slot = slots_[index];
  if (slot.decoded == nullptr) slot.decoded = av_frame_alloc();
  if (slot.output == nullptr) slot.output = av_frame_alloc();
  if (hardware_ != nullptr && slot.hardware == nullptr) slot.hardware = av_frame_alloc();
  return slot.decoded != nullptr && slot.output != nullptr && (hardware_ == nullptr || slot.hardware != nullptr);
}

void VideoFrameConsumer::freeSlot(int index) {
  Slot& slot = slots_[index];
  // Host planes have no buffer of their own: freeing only forgets them.
  av_frame_free(&slot.decoded);
  av_frame_free(&slot.output);
  av_frame_free(&slot.hardware);
}

void VideoFrameConsumer::clearOutputPlanes() {
  for (Slot& slot : slots_) {
    if (slot.output != nullptr) av_frame_unref(slot.output);
  }
  ownPlanes_ = false;
  hostBase_ = nullptr;
}

void VideoFrameConsumer::setParameterSets(const uint8_t* bytes, unsigned length) {
  intake_.setParameterSets(bytes, length);
}

void VideoFrameConsumer::addData(const uint8_t* data, unsigned size, const struct timeval& time, bool inBand,
                                 const std::string* metadata) {
  if (data == nullptr || size == 0) return;
  if (stats_ == nullptr && rtpSource() != nullptr) {
    stats_ = new StreamStats(envir(), rtpSource(), stream_, controller_ != nullptr ? controller_->handler() : nullptr);
  }
  if (controller_ != nullptr && controller_->isServerPaused()) envir() << "Got frame but server paused: " << size << "\n";

  VideoFrameIntake::Plan plan;
  if (!intake_.take(data, size, time, inBand, metadata, serverVersion(), plan)) return;
  MediaFrame* frame = newFrame(plan.frameSize);
  if (frame == nullptr) return;
  // The delivery side reads the last parameter sets under the frame mutex.
  Mutex* lastSetsLock =
      intake_.pendingLength() != 0 && controller_ != nullptr ? &controller_->frameMutex() : nullptr;
  intake_.write(plan, frame->data, lastSetsLock);
  frame->time = plan.time;
  frame->singleUnit = plan.singleUnit;
  frame->metadata.swap(plan.metadata);
  frame->preRoll = preRoll_;
  CPMediaFrame handle(frame);
  // Other producers give whole frames; RTP gives H.264 and HEVC a unit at a
  // time, and every stage after this one takes whole access units.
  if (rtpSource() == nullptr || !AccessUnitAssembler::joins(kind_)) {
    handOver(handle);
    return;
  }
  std::vector<AccessUnitAssembler::Parts> complete;
  assembler_.add(handle, rtpSource()->curPacketMarkerBit(), complete);
  for (AccessUnitAssembler::Parts& parts : complete) handOverUnit(parts);
}

void VideoFrameConsumer::onSourceClosure() {
  if (!assembler_.empty()) {
    AccessUnitAssembler::Parts parts = assembler_.take();
    handOverUnit(parts);
  }
  FrameConsumer::onSourceClosure();
}

void VideoFrameConsumer::handOverUnit(AccessUnitAssembler::Parts& parts) {
  if (parts.empty()) return;
  if (parts.size() == 1) {
    handOver(parts.front());
    return;
  }
  size_t size = 0;
  for (const CPMediaFrame& part : parts) size += static_cast<size_t>(part->size);
  MediaFrame* frame = newFrame(size);
  if (frame == nullptr) return;
  // Made of earlier units: damaged only if one of them was.
  frame->damaged = false;
  size_t at = 0;
  bool singleUnits = true;
  for (const CPMediaFrame& part : parts) {
    memcpy(frame->data + at, part->data, static_cast<size_t>(part->size));
    at += static_cast<size_t>(part->size);
    singleUnits = singleUnits && part->singleUnit;
    // A picture with a damaged part is damaged: the decoder conceals it.
    frame->damaged = frame->damaged || part->damaged;
    // The header of the picture's last unit that carried metadata speaks for it.
    if (!part->metadata.empty()) frame->metadata = part->metadata;
  }
  frame->time = parts.front()->time;
  // Each part is its sets and one unit: the joined picture ends with a slice.
  frame->singleUnit = singleUnits;
  parts.clear();
  CPMediaFrame handle(frame);
  handOver(handle);
}

void VideoFrameConsumer::classifyFrame(CPMediaFrame& frame) {
  frame->mediaType = MEDIA_TYPE_VIDEO;
  frame->notKey = !VideoCodec::isKeyFrame(kind_, frame->data, frame->size);
}

bool VideoFrameConsumer::mayShow() {
  return controller_ == nullptr || controller_->isStepMode() || !controller_->isPaused();
}

void VideoFrameConsumer::playFrame(CPMediaFrame& frame, bool play) {
  if (frame.null() || controller_ == nullptr) return;
  // Pre-roll is decoded for the pictures after it and shows nothing.
  const bool preRoll = frame->preRoll;
  if (preRoll) play = false;
  // One playing thread at a time, for the whole play: the host may still
  // read the picture of a delivery while it is inside a callback.
  MutexGuard playing(&playLock_);
  if (decoderMode_ == 0) {
    if (mayShow()) deliverUndecoded(*frame, play);
    return;
  }
  if (!decoder_.isOpen()) return;

  if (frame->sequenceNumber == lastDecoded_) {
    fprintf(stderr, "Skip frame (num:%ld, size:%ld). Reason: was decoded early\n",
            static_cast<long>(frame->sequenceNumber), static_cast<long>(frame->size));
    if (controller_->isStepMode() && lastDecodedSlot_ >= 0) deliverDecoded(lastDecodedSlot_, *frame, play);
    return;
  }
  lastDecoded_ = frame->sequenceNumber;

  AVCodecContext* context = decoder_.context();
  // Without play, a frame is decoded only until the picture size is known
  // (pre-roll always is, for the pictures after it).
  if (play || preRoll || context->width == 0 || context->height == 0)
    decodeUnit(frame, frame->data, static_cast<size_t>(frame->size), play);
  // Frames too far behind to come out of the decoder any more gave no
  // picture: their metadata goes out alone.
  const uint64_t delay = pictureDelay();
  while (!inFlight_.empty()) {
    auto oldest = inFlight_.begin();
    for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it)
      if (it->second.sent < oldest->second.sent) oldest = it;
    if (oldest->second.sent + delay >= packetsSent_) break;
    retire(oldest, play);
  }
  // A frame that failed to decode is still recorded: the recording must not
  // break at a decode error.
  record(frame);
}

void VideoFrameConsumer::decodeUnit(const CPMediaFrame& owner, const uint8_t* data, size_t size, bool play) {
  if (waitingForKey_) {
    // Any picture the decoder can start from ends the wait: an open group of
    // pictures has no IDR after its first.
    if (!VideoCodec::startsDecoding(kind_, data, size)) {
      if (!owner->metadata.empty() && mayShow()) deliverMetadataOnly(*owner, play);
      return;
    }
    waitingForKey_ = false;
  }
  const uint64_t sent = ++packetsSent_;
  inFlight_[owner->sequenceNumber] = InFlight{owner, sent, play};
  while (inFlight_.size() > kMaxInFlight) retire(inFlight_.begin(), play);
  bool gotPicture = false;
  // With frame threads a send also reports an earlier packet's failed decoding, and this
  // packet was taken all the same: its entry stays until its picture comes out or it falls
  // too far behind, and the pictures that are ready are read either way.
  const bool accepted = decoder_.send(data, size, owner->sequenceNumber, owner->damaged) >= 0;
  if (!accepted) envir() << "Error while decoding frame (size: " << static_cast<unsigned>(size) << ")\n";
  const bool decoded = drainPictures(owner, play, gotPicture) && accepted;
  if (!gotPicture) {
    // A decoder that holds pictures back (frame threads, reordering) may
    // still give this frame's picture, with its metadata, later.
    auto own = inFlight_.find(owner->sequenceNumber);
    if (own != inFlight_.end() && pictureDelay() == 0) retire(own, play);
  }
  if (decoded && !gotPicture) {
    size_t setsSize;
    {
      MutexGuard frameLock(&controller_->frameMutex());
      setsSize = intake_.lastParameterSets().size();
    }
    if (play && size != setsSize) {
      const uint8_t* d = data;  // the padding makes bytes 4 to 11 readable
      fprintf(stderr,
              "Empty picture. Size: %ld, data: 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x (%ld.%d)\n",
              static_cast<long>(size), d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11],
              static_cast<long>(owner->time.tv_sec), static_cast<int>(owner->time.tv_usec));
    }
  }
  notePictures(gotPicture);
}

void VideoFrameConsumer::notePictures(bool gotPicture) {
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  if (gotPicture) {
    unitsWithoutPicture_ = 0;
    stallTold_ = false;
    return;
  }
  if (unitsWithoutPicture_++ == 0) noPictureSince_ = now;
  const std::chrono::milliseconds stopped =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - noPictureSince_);
  if (unitsWithoutPicture_ <= pictureDelay() + kStallUnits || stopped.count() < stallBoundMs_.load()) return;
  // A decoder that takes units and gives no pictures may stay so (state
  // left by a damaged unit): it starts again from the next key frame.
  if (!stallTold_) {
    stallTold_ = true;
    envir() << "No picture from the last " << unitsWithoutPicture_ << " video units ("
            << static_cast<unsigned>(stopped.count())
            << " ms) while they keep coming: decoding starts again at the next key frame\n";
  }
  decoder_.reset();
  while (!inFlight_.empty()) {
    auto entry = inFlight_.begin();
    retire(entry, entry->second.play);
  }
  unitsWithoutPicture_ = 0;
  waitingForKey_ = true;
}

void VideoFrameConsumer::drain() {
  if (decoderMode_ == 0 || controller_ == nullptr) return;
  MutexGuard playing(&playLock_);
  // Nothing held back: the decoder gives each picture with its packet.
  if (!decoder_.isOpen() || inFlight_.empty()) return;
  bool gotPicture = false;
  if (decoder_.sendEnd() >= 0) drainPictures(CPMediaFrame(), false, gotPicture);
  decoder_.reset();
  while (!inFlight_.empty()) {
    auto entry = inFlight_.begin();
    retire(entry, entry->second.play);
  }
}

void VideoFrameConsumer::flush() {
  if (decoderMode_ == 0 || controller_ == nullptr) return;
  MutexGuard playing(&playLock_);
  if (!decoder_.isOpen()) return;
  decoder_.reset();
  inFlight_.clear();
}

uint64_t VideoFrameConsumer::pictureDelay() const {
  const AVCodecContext* context = decoder_.context();
  if (context == nullptr) return 0;
  uint64_t delay = context->has_b_frames > 0 ? static_cast<uint64_t>(context->has_b_frames) : 0;
  if ((context->active_thread_type & FF_THREAD_FRAME) != 0 && context->thread_count > 1)
    delay += static_cast<uint64_t>(context->thread_count);
  // A margin for decoders that report their delay late.
  return delay == 0 ? 0 : delay + 2;
}

void VideoFrameConsumer::retire(std::map<int64_t, InFlight>::iterator entry, bool play) {
  CPMediaFrame frame = entry->second.frame;
  inFlight_.erase(entry);
  if (!frame->metadata.empty() && mayShow()) deliverMetadataOnly(*frame, play);
}

bool VideoFrameConsumer::drainPictures(const CPMediaFrame& current, bool play, bool& gotPicture) {
  for (;;) {
    // A receive call that finds nothing clears its frame, so pictures are
    // read into a frame of their own and only then take the current slot.
    int ret = decoder_.receive(incoming_);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
    if (ret < 0) {
      const unsigned size = current.null() ? 0 : static_cast<unsigned>(current->size);
      envir() << "Error while decoding frame (size: " << size << ")\n";
      return false;
    }
    gotPicture = true;
    const int slot = currentBuffer_;
    AVFrame* picture = slots_[slot].decoded;
    av_frame_unref(picture);
    av_frame_move_ref(picture, incoming_);
    CPMediaFrame owner = current;
    bool shown = play;
    // A picture whose packet is no longer waiting (its metadata went out alone) is shown
    // with the current frame's time, and without metadata: the current frame's own goes
    // out with its own picture.
    bool ownMetadata = current.null() || inFlight_.count(current->sequenceNumber) == 0;
    auto it = inFlight_.find(picture->pts);
    if (it != inFlight_.end()) {
      owner = it->second.frame;
      shown = it->second.play;
      ownMetadata = true;
      inFlight_.erase(it);
    }
    setUpOutput(picture);
    lastDecodedSlot_ = slot;
    if (!owner.null() && mayShow()) deliverDecoded(slot, *owner, shown, ownMetadata);
  }
}

int VideoFrameConsumer::targetFormat(int decoderFormat) {
  const bool hw = hardware_ != nullptr;
  switch (pixelFormat_) {
    case KS_PLAYER_PIXEL_FORMAT_NATIVE:
      return -1;
    case KS_PLAYER_PIXEL_FORMAT_YUV420P:
      if (decoderFormat == AV_PIX_FMT_YUVJ420P) {
        fprintf(stderr, "Fix AV_PIX_FMT_YUV420P => AV_PIX_FMT_YUVJ420P\n");
        return AV_PIX_FMT_YUVJ420P;
      }
      return AV_PIX_FMT_YUV420P;
    case KS_PLAYER_PIXEL_FORMAT_BGR24:
      return hw ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR24;
    case KS_PLAYER_PIXEL_FORMAT_BGRA:
      return hw ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA;
    case KS_PLAYER_PIXEL_FORMAT_RGBA:
      return hw ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA;
    default:
      envir() << "Unknown pixel format";
      return decoderFormat;
  }
}

void VideoFrameConsumer::setUpOutput(const AVFrame* picture) {
  const int width = picture->width;
  const int height = picture->height;
  const int format = picture->format;
  if (lastHeight_ != 0 && (height != lastHeight_ || width != lastWidth_ || format != lastFormat_)) {
    // The output pictures and the converter were made for the old geometry.
    sws_freeContext(converter_);
    converter_ = nullptr;
    clearOutputPlanes();
  }
  if (slots_[0].output->data[0] != nullptr) return;

  aspectRatio_ = 0.0f;
  AVRational sar = picture->sample_aspect_ratio;
  if (sar.num != 0 && sar.den != 0) {
    int num = 0;
    int den = 0;
    av_reduce(&num, &den, static_cast<int64_t>(width) * sar.num, static_cast<int64_t>(height) * sar.den, 1048576);
    if (den != 0) aspectRatio_ = static_cast<float>(num) / static_cast<float>(den);
  }
  target_ = targetFormat(format);

  int count = bufferCount_;
  void* base = nullptr;
  MediaStreamHandler* handler = controller_->handler();
  if (handler != nullptr) {
    base = handler->onAllocateBuffers(static_cast<unsigned>(width), static_cast<unsigned>(height), &count,
                                      aspectRatio_);
  }
  // The consumer has pictures for at most kMaxBuffers host buffers.
  if (count < 1) count = 1;
  if (count > kMaxBuffers) count = kMaxBuffers;
  bufferCount_ = count;
  // Host buffers need a layout: without a requested format, the decoder's.
  if (base != nullptr && target_ < 0) target_ = format;
  hostBase_ = static_cast<uint8_t*>(base);

  if (hostBase_ != nullptr) {
    const AVPixelFormat target = static_cast<AVPixelFormat>(target_);
    int single = av_image_fill_arrays(slots_[0].output->data, slots_[0].output->linesize, hostBase_, target, width,
                                      height, 1);
    fprintf(stderr, "Single buffer size: %d\n", single);
    for (int i = 1; i < bufferCount_; ++i) {
      if (!allocateSlot(i)) {
        freeSlot(i);
        bufferCount_ = i;
        break;
      }
      av_image_fill_arrays(slots_[i].output->data, slots_[i].output->linesize,
                           hostBase_ + static_cast<size_t>(i) * static_cast<size_t>(single), target, width, height, 1);
    }
  } else if (target_ >= 0) {
    for (int i = 0; i < bufferCount_; ++i) {
      if (!allocateSlot(i)) {
        freeSlot(i);
        bufferCount_ = i > 0 ? i : 1;
        break;
      }
      AVFrame* output = slots_[i].output;
      output->format = target_;
      output->width = width;
      output->height = height;
      if (av_frame_get_buffer(output, 0) < 0) {
        envir() << "Cannot allocate output picture " << i << "\n";
        bufferCount_ = i > 0 ? i : 1;
        break;
      }
    }
    ownPlanes_ = true;
  } else {
    // The decoder's own pictures, in slot 0 only: a count the host asked
    // for without giving a base has no slots behind it.
    bufferCount_ = 1;
  }
  for (int i = 0; i < bufferCount_; ++i) {
    if (slots_[i].output == nullptr) continue;
    slots_[i].output->format = target_;
    slots_[i].output->width = width;
    slots_[i].output->height = height;
  }

  if (target_ >= 0 && (format != target_ || hostBase_ != nullptr)) {
    const AVPixelFormat source = hardware_ != nullptr ? AV_PIX_FMT_YUV420P : static_cast<AVPixelFormat>(format);
    converter_ = makeConverter(width, height, source, static_cast<AVPixelFormat>(target_));
    if (converter_ == nullptr) {
      envir() << "Cannot convert pictures to the requested pixel format; delivering the decoder's own\n";
    }
  }
  lastWidth_ = width;
  lastHeight_ = height;
  lastFormat_ = format;
  if (currentBuffer_ >= bufferCount_) currentBuffer_ = 0;
}

void VideoFrameConsumer::deliverDecoded(int slot, const MediaFrame& frame, bool play, bool withMetadata) {
  AVFrame* source = slots_[slot].decoded;
  if (source == nullptr || source->data[0] == nullptr) return;
  if (hardware_ != nullptr && slots_[slot].hardware != nullptr) {
    hardware_->copyPicture(slots_[slot].hardware, source);
    source = slots_[slot].hardware;
  }
  MediaStreamHandler* handler = controller_->handler();
  const bool converting = converter_ != nullptr;
  const bool host = converting && hostBase_ != nullptr;
  if (host) {
    // The host's buffers are written only between an accepted lock and its
    // unlock: once the player refuses, they may be gone.
    int index = handler != nullptr ? handler->onLockBuffer(static_cast<unsigned>(currentBuffer_))
                                   : MediaStreamHandler::kRefuseBuffer;
    if (index == MediaStreamHandler::kRefuseBuffer) return;
    // An answer outside the granted buffers is ignored.
    if (index >= 0 && index < bufferCount_) currentBuffer_ = index;
  }
  AVFrame* destination = slots_[currentBuffer_].output;
  if (converting) {
    sws_scale(converter_, source->data, source->linesize, 0, source->height, destination->data,
              destination->linesize);
  }
  if (host) handler->onUnlockBuffer(static_cast<unsigned>(currentBuffer_));

  FrameDescription description;
  describe(frame, description);
  if (!withMetadata) description.metadata.clear();
  const AVFrame* planes = converting ? destination : source;
  for (int i = 0; i < 3; ++i) {
    description.data[i] = planes->data[i];
    description.linesize[i] = planes->linesize[i];
  }
  // Hosts read the decoder's picture object through plane 3 and must see
  // the ordinary YUV formats.
  if (!converting) source->format = ordinaryYuv(source->format);
  description.data[3] = reinterpret_cast<uint8_t*>(source);
  description.linesize[3] = KS_PLAYER_DECODED_FRAME_TAG;
  description.width = source->width;
  description.height = source->height;
  deliver(description, play);
}

void VideoFrameConsumer::describe(const MediaFrame& frame, FrameDescription& description) const {
  description.stream = stream_;
  description.aspectRatio = aspectRatio_;
  description.time = &frame.time;
  description.metadata = frame.metadata;
}

void VideoFrameConsumer::deliverUndecoded(const MediaFrame& frame, bool play) {
  FrameDescription description;
  describe(frame, description);
  description.data[0] = frame.data;
  description.linesize[0] = static_cast<int>(frame.size);
  deliver(description, play);
}

void VideoFrameConsumer::deliverMetadataOnly(const MediaFrame& frame, bool play) {
  FrameDescription description;
  describe(frame, description);
  description.width = decoder_.context()->width;
  description.height = decoder_.context()->height;
  deliver(description, play);
}

void VideoFrameConsumer::deliver(FrameDescription& description, bool play) {
  TimeRange range = controller_->cacheRange();
  if (!play) return;
  MediaStreamHandler* handler = controller_->handler();
  if (handler != nullptr) handler->onFrame(&description, &range, static_cast<unsigned>(currentBuffer_));
  currentBuffer_ = (currentBuffer_ + 1) % bufferCount_;
}

void VideoFrameConsumer::recordOnly(CPMediaFrame& frame) {
  if (frame.null() || controller_ == nullptr || controller_->isPaused()) return;
  {
    MutexGuard playing(&playLock_);
    if (decoderMode_ == 0 || !decoder_.isOpen()) return;
    recordLocked(frame);
  }
#if KS_VIDEO_CONSUMER_RECORDS
  controller_->deliverRecordingReports();
#endif
}

void VideoFrameConsumer::record(CPMediaFrame& frame) {
  // A replayed frame was recorded when it arrived.
  if (controller_->isPaused() || controller_->playingReplayOnThisThread()) return;
  recordLocked(frame);
#if KS_VIDEO_CONSUMER_RECORDS
  // What the recorders have to report goes out with no lock held.
  controller_->deliverRecordingReports();
#endif
}

void VideoFrameConsumer::recordLocked(CPMediaFrame& frame) {
  // The intake thread writes the parameter sets under the frame mutex.
  MutexGuard frameLock(&controller_->frameMutex());
  RecorderStreamInfo info;
  info.codec = decoder_.codec();
  info.width = decoder_.context()->width;
  info.height = decoder_.context()->height;
  const std::vector<uint8_t>& sets = intake_.lastParameterSets();
  info.config = sets.empty() ? nullptr : sets.data();
  info.configLength = static_cast<int>(sets.size());
#if KS_VIDEO_CONSUMER_RECORDS
  RecorderHandOver::run(*controller_, frame, info, nextChunkBoundary_);
#else
  (void)frame;
#endif
}

}  // namespace media
}  // namespace kestrova
