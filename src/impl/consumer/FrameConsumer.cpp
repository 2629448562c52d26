#include "impl/consumer/FrameConsumer.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <new>

#include "transport/framework/FramedSource.h"
#include "impl/Microseconds.h"
#include "impl/consumer/AccessUnitAssembler.h"
#include "impl/StreamDescription.h"
#include "transport/rtp/RTPSource.h"

namespace kestrova {
namespace media {

namespace {

// Seconds that a stream's timeline may run ahead of the clock when a sender
// report first synchronises it.
constexpr time_t kTimelineLead = 1;

bool isZero(const struct timeval& t) { return t.tv_sec == 0 && t.tv_usec == 0; }

// a - b for a >= b.
struct timeval difference(const struct timeval& a, const struct timeval& b) {
  struct timeval d = {a.tv_sec - b.tv_sec, a.tv_usec - b.tv_usec};
  if (d.tv_usec < 0) {
    d.tv_usec += 1000000;
    --d.tv_sec;
  }
  return d;
}

bool later(const struct timeval& a, const struct timeval& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

}  // namespace

const unsigned FrameConsumer::kMaxBufferSize = static_cast<unsigned>(AccessUnitAssembler::kMaxBytes);

FrameConsumer::FrameConsumer(UsageEnvironment& env, PlaybackPort* controller,
                             unsigned bufferSize, int decoderMode, StreamDescription* stream)
    : MediaSink(env),
      controller_(controller),
      buffer_(new uint8_t[bufferSize]),
      bufferSize_(bufferSize),
      nextSequenceNumber_(0),
      stream_(stream),
      decoderMode_(decoderMode),
      rtpSource_(nullptr),
      truncationNoted_(false),
      incomingDamaged_(false) {}

FrameConsumer::~FrameConsumer() {
  stopPlaying();  // the source must not write into the buffer freed below
  if (stream_ != nullptr) {
    delete[] stream_->config;
    delete stream_;
  }
  delete[] buffer_;
}

bool FrameConsumer::startPlaying(MediaSource& source, afterPlayingFunc* afterFunc,
                                    void* afterClientData) {
  rtpSource_ = source.isRTPSource() ? static_cast<RTPSource*>(&source) : nullptr;
  return MediaSink::startPlaying(source, afterFunc, afterClientData);
}

bool FrameConsumer::continuePlaying() {
  if (fSource == nullptr) return false;
  fSource->getNextFrame(buffer_, bufferSize_, afterGettingFrame, this, MediaSink::onSourceClosure, this,
                        growBuffer, this);
  return true;
}

bool FrameConsumer::growBuffer(void* clientData, unsigned needed, unsigned kept, unsigned char*& buffer,
                               unsigned& size) {
  FrameConsumer* self = static_cast<FrameConsumer*>(clientData);
  if (!self->growBuffer(needed, kept)) return false;
  buffer = self->buffer_;
  size = self->bufferSize_;
  return true;
}

bool FrameConsumer::growBuffer(unsigned needed, unsigned kept) {
  if (needed <= bufferSize_ || bufferSize_ >= kMaxBufferSize || kept > bufferSize_) return false;
  // Doubling keeps the copies few for a key frame that grows packet by packet.
  unsigned size = bufferSize_ > kMaxBufferSize / 2 ? kMaxBufferSize : bufferSize_ * 2;
  if (size < needed) size = needed < kMaxBufferSize ? needed : kMaxBufferSize;
  uint8_t* grown = new (std::nothrow) uint8_t[size];
  if (grown == nullptr) return false;
  if (kept > 0) memcpy(grown, buffer_, kept);
  delete[] buffer_;
  buffer_ = grown;
  bufferSize_ = size;
  return true;
}

void FrameConsumer::afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                      struct timeval presentationTime, unsigned /*duration*/) {
  static_cast<FrameConsumer*>(clientData)->afterGettingFrame(frameSize, numTruncatedBytes, presentationTime);
}

void FrameConsumer::afterGettingFrame(unsigned frameSize, unsigned numTruncatedBytes,
                                      const struct timeval& presentationTime) {
  if (numTruncatedBytes > 0 && !truncationNoted_) {
    // The frame still goes on (a cut key frame is better than none); the
    // stream's receive buffer is too small for it.
    truncationNoted_ = true;
    envir() << "Frame truncated by " << numTruncatedBytes << " bytes (receive buffer of " << bufferSize_
            << " bytes)\n";
  }
  incomingDamaged_ = rtpSource_ != nullptr && rtpSource_->curFrameIsDamaged();
  addData(buffer_, frameSize, frameTime(presentationTime), true, nullptr);
  incomingDamaged_ = false;
  continuePlaying();
}

struct timeval FrameConsumer::frameTime(const struct timeval& presentationTime) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  if (fSource == nullptr || !fSource->isRTPSource()) return now;
  RTPSource* source = static_cast<RTPSource*>(fSource);
  if (!source->hasBeenSynchronizedUsingRTCP()) {
    lastUnsynchronised_.seen = true;
    lastUnsynchronised_.time = presentationTime;
    lastUnsynchronised_.rtpTimestamp = source->curPacketRTPTimestamp();
    return presentationTime;
  }
  struct timeval result;
  if (isZero(rtpTimeOffset_.offset)) {
    // The first synchronised frame keeps the time it would have had without
    // the sender report, so the stream's timeline goes on without a step
    // however late the frame is handled. A timeline runs ahead of the clock
    // by how late its first packet was handled, less how late this one is;
    // one more than kTimelineLead ahead is not believed (a sender that sent
    // faster than real time) and the frame gets its arrival, as does the
    // first frame of a stream synchronised from its start. The player's
    // streams share the offset the first of them fixes this way.
    struct timeval anchor = now;
    if (lastUnsynchronised_.seen && source->timestampFrequency() != 0) {
      struct timeval continued = continuedTime(lastUnsynchronised_.time, lastUnsynchronised_.rtpTimestamp,
                                               source->curPacketRTPTimestamp(), source->timestampFrequency());
      struct timeval limit = {now.tv_sec + kTimelineLead, now.tv_usec};
      if (!later(continued, limit)) anchor = continued;
    }
    RtpTimeOffset offset;
    shiftPresentationTime(presentationTime, anchor, offset, result);
    if (controller_ != nullptr) controller_->shareSenderTimeOffset(offset.offset, offset.add);
    rtpTimeOffset_ = offset;
    fprintf(stderr, "RTP time diff: %s%ld.%ld\n", rtpTimeOffset_.add ? "+" : "-",
            static_cast<long>(rtpTimeOffset_.offset.tv_sec), static_cast<long>(rtpTimeOffset_.offset.tv_usec));
    if (isZero(rtpTimeOffset_.offset)) return result;  // computed again at the next frame
  }
  shiftPresentationTime(presentationTime, now, rtpTimeOffset_, result);
  return result;
}

struct timeval FrameConsumer::continuedTime(const struct timeval& time, uint32_t rtpTimestamp,
                                            uint32_t laterRtpTimestamp, unsigned frequency) {
  // The difference as RTP does it: modulo 2^32, either way up to half of that.
  int64_t ticks = static_cast<int32_t>(laterRtpTimestamp - rtpTimestamp);
  int64_t micros = microsOf(time) + ticks * kMicrosPerSecond / static_cast<int64_t>(frequency);
  if (micros < 0) return {0, 0};
  struct timeval result;
  result.tv_sec = static_cast<time_t>(micros / kMicrosPerSecond);
  result.tv_usec = static_cast<suseconds_t>(micros % kMicrosPerSecond);
  return result;
}

bool FrameConsumer::shiftPresentationTime(const struct timeval& pt, const struct timeval& anchor,
                                          RtpTimeOffset& offset, struct timeval& result) {
  bool computed = false;
  if (isZero(offset.offset)) {
    if (later(anchor, pt)) {
      offset.offset = difference(anchor, pt);
    } else {
      offset.offset = difference(pt, anchor);
      offset.add = false;
    }
    computed = true;
  }
  if (offset.add) {
    result.tv_sec = pt.tv_sec + offset.offset.tv_sec;
    result.tv_usec = pt.tv_usec + offset.offset.tv_usec;
    if (result.tv_usec > 999999) {
      result.tv_usec -= 1000000;
      ++result.tv_sec;
    }
  } else {
    result.tv_sec = pt.tv_sec - offset.offset.tv_sec;
    result.tv_usec = pt.tv_usec - offset.offset.tv_usec;
    if (result.tv_usec < 0) {
      result.tv_usec += 1000000;
      --result.tv_sec;
    }
    if (result.tv_sec < 0) result = {0, 0};
  }
  return computed;
}

MediaFrame* FrameConsumer::newFrame(size_t size) {
  MediaFrame* frame = new (std::nothrow) MediaFrame(controller_ != nullptr ? controller_->memoryCounter() : nullptr);
  if (frame == nullptr) {
    envir().setResultErrMsg("Request memory for pMediaFrame fail: ");
    envir() << envir().getResultMsgCopy().c_str();
    return nullptr;
  }
  if (!frame->allocate(size)) {
    envir().setResultErrMsg("Request memory for pMediaFrame->data fail: ");
    envir() << envir().getResultMsgCopy().c_str();
    delete frame;
    return nullptr;
  }
  // Made of the bytes the source is delivering: marked as they are.
  frame->damaged = incomingDamaged_;
  return frame;
}

void FrameConsumer::addData(const uint8_t* data, unsigned size, const struct timeval& time, bool /*inBand*/,
                            const std::string* /*metadata*/) {
  assert(data != 0);
  if (data == nullptr || size == 0) return;  // also in builds without assertions
  MediaFrame* frame = newFrame(size);
  if (frame == nullptr) return;
  memcpy(frame->data, data, size);
  frame->time = time;
  CPMediaFrame handle(frame);
  handOver(handle);
}

void FrameConsumer::setParameterSets(const uint8_t* /*bytes*/, unsigned /*length*/) {}

void FrameConsumer::handOver(CPMediaFrame& frame) {
  if (frame.null() || frame->data == nullptr || frame->size == 0) return;
  classifyFrame(frame);
  frame->sequenceNumber = nextSequenceNumber_++;
  if (controller_ != nullptr) controller_->addFrame(frame);
}

int FrameConsumer::serverVersion() const {
  if (controller_ == nullptr || controller_->producer() == nullptr) return 0;
  return controller_->producer()->serverVersion();
}

}  // namespace media
}  // namespace kestrova
