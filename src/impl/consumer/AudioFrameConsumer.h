#pragma once
// The frame consumer of an audio stream: AAC ("MPEG4-GENERIC") is decoded
// with FAAD2 into 16-bit PCM as each unit arrives, before the frame reaches
// the controller; other codecs pass unchanged. Playing hands the frame to
// the handler unless the player is paused. Audio is never recorded.
//
// Threads: addData (and the decoder) on the thread that feeds the consumer;
// playFrame on the controller's playing thread; no lock of its own.
#include <cstdint>
#include <string>

#include "impl/consumer/AacDecoder.h"
#include "impl/consumer/FrameConsumer.h"

namespace kestrova {
namespace media {

class AudioFrameConsumer : public FrameConsumer {
public:
  static const unsigned kPcmBufferSize = 192000;

  // Constructs and initialises; null (result code 10100 left in the
  // environment) when the stream cannot be decoded.
  static AudioFrameConsumer* createNew(UsageEnvironment& env, PlaybackPort* controller,
                                       unsigned bufferSize, int decoderMode, StreamDescription* stream);

  bool initialize() override;
  void playFrame(CPMediaFrame& frame, bool play) override;
  void addData(const uint8_t* data, unsigned size, const struct timeval& time, bool inBand,
               const std::string* metadata) override;

  bool isDecoding() const { return decoder_.isOpen(); }

protected:
  AudioFrameConsumer(UsageEnvironment& env, PlaybackPort* controller, unsigned bufferSize,
                     int decoderMode, StreamDescription* stream);
  ~AudioFrameConsumer() override;

  void classifyFrame(CPMediaFrame& frame) override;

private:
  bool fail(const char* message);

  AacDecoder decoder_;
  uint8_t* pcm_;
};

}  // namespace media
}  // namespace kestrova
