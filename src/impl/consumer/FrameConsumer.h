#pragma once
// Base of the frame consumers: a sink that pulls whole frames from its
// source, gives each a time, copies it into a MediaFrame, classifies and
// numbers it and hands it to the playback controller (through its
// PlaybackPort), which later gives it back to playFrame. Producers without
// RTP call addData directly.
//
// Threads: startPlaying, afterGettingFrame, addData and handOver run on the
// thread that feeds the consumer (the producer's loop, or the thread that
// runs a non-RTP producer's intake); playFrame on the controller's playing
// thread.
#include <sys/time.h>

#include <cstdint>
#include <string>

#include "transport/framework/MediaSink.h"
#include "impl/Mutex.h"
#include "impl/frame/CPMediaFrame.h"
#include "impl/consumer/PlaybackPort.h"

class RTPSource;

namespace kestrova {
namespace media {

struct StreamDescription;

class FrameConsumer : public MediaSink {
public:
  // Offset between sender time and the stream's own timeline, fixed at the
  // first frame that RTCP has synchronised (with a controller, the one the
  // player's first synchronised stream fixed).
  struct RtpTimeOffset {
    struct timeval offset = {0, 0};
    bool add = true;  // false: subtract
  };

  // The time of a synchronised frame with presentation time `pt`. While the
  // offset is still {0, 0} it is computed so that this frame gets `anchor`
  // (and true is returned: the caller notes it); later frames keep their
  // distance to it in sender time.
  static bool shiftPresentationTime(const struct timeval& pt, const struct timeval& anchor,
                                    RtpTimeOffset& offset, struct timeval& result);
  // `time` (of a packet with `rtpTimestamp`) moved on by the RTP time up to
  // `laterRtpTimestamp` at `frequency` Hz; {0, 0} rather than a negative time.
  static struct timeval continuedTime(const struct timeval& time, uint32_t rtpTimestamp,
                                      uint32_t laterRtpTimestamp, unsigned frequency);

  // The largest receive buffer a frame from the source may grow it to: the
  // most one access unit holds.
  static const unsigned kMaxBufferSize;

  bool startPlaying(MediaSource& source, afterPlayingFunc* afterFunc, void* afterClientData) override;

  // Sets up decoding and reports the stream; false: it cannot be consumed.
  virtual bool initialize() = 0;
  // Decodes and delivers a frame; `play` false shows nothing.
  virtual void playFrame(CPMediaFrame& frame, bool play) = 0;
  // One unit from the producer. `inBand`: the unit may carry the platform's
  // in-band header; `metadata`: object metadata carried outside the frame.
  virtual void addData(const uint8_t* data, unsigned size, const struct timeval& time, bool inBand,
                       const std::string* metadata);
  // Video parameter sets from the session description; ignored here.
  virtual void setParameterSets(const uint8_t* bytes, unsigned length);
  // A live frame that does not play (a replay or a hold runs) but is still
  // recorded; ignored here. Takes the play lock.
  virtual void recordOnly(CPMediaFrame& frame) { (void)frame; }

  PlaybackPort* controller() const { return controller_; }
  // Held across each playFrame (by the controller, and by the consumer's
  // own play step): frames reach a consumer from one thread at a time.
  Mutex& playLock() { return playLock_; }
  const StreamDescription* stream() const { return stream_; }
  int decoderMode() const { return decoderMode_; }
  unsigned bufferSize() const { return bufferSize_; }
  // The RTP source given to startPlaying, or null.
  RTPSource* rtpSource() const { return rtpSource_; }

protected:
  // Owns `stream` (and its configuration bytes) from here on.
  FrameConsumer(UsageEnvironment& env, PlaybackPort* controller, unsigned bufferSize,
                int decoderMode, StreamDescription* stream);
  ~FrameConsumer() override;

  bool continuePlaying() override;
  // Sets media type and not-key of a new frame.
  virtual void classifyFrame(CPMediaFrame& frame) = 0;
  // Numbers a new frame and gives it to the controller.
  void handOver(CPMediaFrame& frame);
  // A new frame of `size` bytes of the controller, or null after logging why.
  MediaFrame* newFrame(size_t size);
  // The producer's server version (0 without a producer).
  int serverVersion() const;

  PlaybackPort* controller_;
  // Taken around playFrame for its whole run: frames are played into a
  // consumer by one thread at a time, and a thread that re-enters from a
  // host callback (a jitter buffer drained from inside onFrame) goes on.
  Mutex playLock_;
  uint8_t* buffer_;
  unsigned bufferSize_;
  int64_t nextSequenceNumber_;
  StreamDescription* stream_;
  int decoderMode_;
  RtpTimeOffset rtpTimeOffset_;
  // The last frame before RTCP synchronised the source.
  struct {
    bool seen = false;
    struct timeval time = {0, 0};
    uint32_t rtpTimestamp = 0;
  } lastUnsynchronised_;
  RTPSource* rtpSource_;

private:
  static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                struct timeval presentationTime, unsigned durationInMicroseconds);
  // The source's request for room for a frame larger than the buffer: the
  // buffer grows (at most to kMaxBufferSize) and keeps what is written.
  static bool growBuffer(void* clientData, unsigned needed, unsigned kept, unsigned char*& buffer,
                         unsigned& size);
  bool growBuffer(unsigned needed, unsigned kept);
  void afterGettingFrame(unsigned frameSize, unsigned numTruncatedBytes,
                         const struct timeval& presentationTime);
  struct timeval frameTime(const struct timeval& presentationTime);

  bool truncationNoted_;
  // The frame the source is delivering is damaged: frames made of it are marked.
  bool incomingDamaged_;
};

}  // namespace media
}  // namespace kestrova
