/*
 * Turns incoming audio units into frames for the controller and later passes those frames to the
 * player's handler. Initialising decides the route: if it opens the decoder, each later unit is
 * decoded to PCM, otherwise units go on as they came. Intake settles the unit's time, decodes if
 * the decoder is open, and leaves copying, numbering and hand-over to the base class. The
 * controller then gives the frame back to be played, under the play lock.
 */
#include "impl/consumer/AudioFrameConsumer.h"

#include <cstring>

#include "ks_player.h"

#include "impl/Mutex.h"

#include "impl/FrameDescription.h"
#include "impl/frame/InBandHeader.h"
#include "impl/MediaStreamHandler.h"
#include "impl/StreamDescription.h"

namespace kestrova {
namespace media {

namespace {

// The header tag must start within the first bytes of an audio unit.
const size_t kHeaderWindow = 10;

}  // namespace

AudioFrameConsumer* AudioFrameConsumer::createNew(UsageEnvironment& env, PlaybackPort* controller,
                                                  unsigned bufferSize, int decoderMode, StreamDescription* stream) {
  // The consumer owns `stream` from construction, so the caller must not free it even when null
  // comes back.
  AudioFrameConsumer* consumer = new AudioFrameConsumer(env, controller, bufferSize, decoderMode, stream);
  if (!consumer->initialize()) {
    Medium::close(consumer);
    return nullptr;
  }
  return consumer;
}

AudioFrameConsumer::AudioFrameConsumer(UsageEnvironment& env, PlaybackPort* controller,
                                       unsigned bufferSize, int decoderMode, StreamDescription* stream)
    : FrameConsumer(env, controller, bufferSize, decoderMode, stream), pcm_(new uint8_t[kPcmBufferSize]) {}

AudioFrameConsumer::~AudioFrameConsumer() { delete[] pcm_; }

bool AudioFrameConsumer::fail(const char* message) {
  envir().setResultMsg(message);
  envir().setResultCode(KS_RESULT_FAILURE);
  return false;
}

// A stream that isn't decoded still succeeds: the decoder stays closed, which addData later reads
// as "pass the unit on".
bool AudioFrameConsumer::initialize() {
  MediaStreamHandler* handler = controller_ != nullptr ? controller_->handler() : nullptr;
  if (decoderMode_ == 0 || stream_ == nullptr || stream_->codecName != "MPEG4-GENERIC") {
    if (handler != nullptr) handler->onNewStream(stream_);
    return true;
  }
  if (stream_->config == nullptr || stream_->configLength == 0) {
    return fail("Cannot initialize decoding facility (No configuration data provided)");
  }
  if (!decoder_.open()) return fail("Cannot initialize decoding facility (Failed to open decoder)");
  unsigned long rate = 0;
  unsigned char channels = 0;
  if (decoder_.init(stream_->config, stream_->configLength, rate, channels) < 0) {
    return fail("Cannot initialize decoding facility");
  }
  envir() << "Audio decoder has inited (rate:" << static_cast<unsigned>(rate) << ", channels:"
          << static_cast<unsigned>(channels) << ")\n";
  decoder_.setPcm16();
  // The decoder's values replace the described ones before onNewStream, so the handler is told the
  // format of the PCM it will get.
  stream_->clockRate = static_cast<int>(rate);
  stream_->bitsPerSample = 16;
  stream_->channels = channels;
  if (handler != nullptr) handler->onNewStream(stream_);
  return true;
}

void AudioFrameConsumer::addData(const uint8_t* data, unsigned size, const struct timeval& time, bool inBand,
                                 const std::string* /*metadata*/) {
  if (data == nullptr || size == 0) return;
  struct timeval frameTime = time;
  if (inBand) {
    long pos = InBandHeader::findNear(data, size, kHeaderWindow);
    if (pos < 0) {
      // Without a tag, a unit goes on with the caller's time only when the server version is 0.
      // Any other version, including -1 for files, drops it.
      if (serverVersion() != 0) {
        envir() << "Frame does not have extra headers. Skiping..\n";
        return;
      }
    } else {
      InBandHeader::Fields f = InBandHeader::parseTime(data + pos, size - pos);
      // Both seconds and microseconds are needed to replace the time.
      if (f.count < 2) {
        char text[InBandHeader::kMaxText + 1];
        InBandHeader::text(data + pos, size - pos, text);
        envir() << "Unexpected extra headers (" << text << ") Skiping..\n";
        return;
      }
      // The header bytes stay in the unit.
      frameTime.tv_sec = static_cast<time_t>(f.seconds);
      frameTime.tv_usec = static_cast<suseconds_t>(f.microseconds);
    }
  }

  const uint8_t* unit = data;
  unsigned unitSize = size;
  if (decoder_.isOpen()) {
    AacDecoder::Output out = decoder_.decode(data, size);
    if (out.error != 0) {
      envir() << "Decode error: " << out.errorText << "\n";
      return;
    }
    // Counts 1 to 6 and 8 go on.
    if (out.channels == 0 || out.channels > 8 || out.channels == 7) {
      envir() << "Invalid channels count: " << out.channels << "\n";
      return;
    }
    if (out.samples == 0 || out.pcm == nullptr) {
      envir() << "Decoded zero samples\n";
      return;
    }
    // Samples are counted over all channels at two bytes each: 1024 per channel in stereo gives
    // 2048 samples, 4096 bytes. Output beyond the 192000 bytes of pcm_ is cut off.
    size_t bytes = out.samples * 2;
    if (bytes > kPcmBufferSize) bytes = kPcmBufferSize;
    memcpy(pcm_, out.pcm, bytes);
    unit = pcm_;
    unitSize = static_cast<unsigned>(bytes);
  }
  // The base copies the bytes into a new frame, so pcm_ can be reused for the next unit. Units
  // dropped above take no sequence number.
  FrameConsumer::addData(unit, unitSize, frameTime, inBand, nullptr);
}

void AudioFrameConsumer::classifyFrame(CPMediaFrame& frame) {
  frame->mediaType = MEDIA_TYPE_AUDIO;
  // Every audio frame counts as a key frame.
  frame->notKey = false;
}

void AudioFrameConsumer::playFrame(CPMediaFrame& frame, bool play) {
  if (frame.null() || controller_ == nullptr) return;
  MutexGuard playing(&playLock_);
  TimeRange range = controller_->cacheRange();
  if (!play || controller_->isPaused()) return;
  MediaStreamHandler* handler = controller_->handler();
  if (handler == nullptr) return;
  FrameDescription description;
  description.stream = stream_;
  // The description points into the frame without copying, so it is good only while the frame
  // lives.
  description.data[0] = frame->data;
  description.linesize[0] = static_cast<int>(frame->size);
  description.time = &frame->time;
  handler->onFrame(&description, &range, 0);
}

}  // namespace media
}  // namespace kestrova
