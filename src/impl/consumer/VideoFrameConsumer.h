#pragma once
// The frame consumer of a video stream. Intake (addData): the in-band header
// gives each frame its time and object metadata, H.264/HEVC parameter sets
// are put in front of the next frame, key frames are told per codec.
// Output (playFrame): decodes with FFmpeg, converts with libswscale into the
// player's pixel format (optionally into frame buffers of the host) and
// hands the picture to the handler; with decoding off, frames go out as
// received.
//
// Threads: addData, setParameterSets and classifyFrame on the thread that
// feeds the consumer; playFrame on any of the controller's playing threads
// (the producer's loop, the jitter buffer's thread, a replay, a thread
// draining a jitter buffer), one at a time under the consumer's play lock,
// which a host callback on that thread may re-enter. No other engine lock is
// held across a host callback: the controller's frame mutex guards only the
// parameter sets the intake writes and the hand-over to the recorder.
// initialize and the destructor on the producer's open thread.
// Decoder set-up and tear-down of all players are serialised by one
// process-wide mutex.
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "impl/consumer/AccessUnitAssembler.h"
#include "impl/consumer/FrameConsumer.h"
#include "impl/frame/VideoCodec.h"
#include "impl/consumer/VideoDecoder.h"
#include "impl/consumer/VideoFrameIntake.h"

struct AVFrame;
struct SwsContext;

namespace kestrova {
namespace media {

class StreamStats;
class VDA;
struct FrameDescription;

class VideoFrameConsumer : public FrameConsumer {
public:
  // Most host frame buffers the consumer rotates over.
  static const int kMaxBuffers = 3;

  static VideoFrameConsumer* createNew(UsageEnvironment& env, PlaybackPort* controller,
                                       unsigned bufferSize, int decoderMode, int pixelFormat,
                                       StreamDescription* stream, bool transcoded);

  // Sets up the decoder and reports the stream; false (result code 10100)
  // when the stream cannot be consumed.
  bool initialize() override;
  bool initDecoder();
  void playFrame(CPMediaFrame& frame, bool play) override;
  void addData(const uint8_t* data, unsigned size, const struct timeval& time, bool inBand,
               const std::string* metadata) override;
  void setParameterSets(const uint8_t* bytes, unsigned length) override;
  // The frames added from now on are pre-roll (decoded, never shown), or
  // no longer. On the thread that calls addData.
  void setPreRoll(bool on) { preRoll_ = on; }
  // Delivers the pictures the decoder still holds back (frame threads,
  // reordering) at the end of a stream or before a jump in it; the decoder
  // then takes a key frame to go on. On a playing thread of the controller.
  void drain();
  // Forgets the pictures the decoder still holds back, without delivering
  // them, after a jump in a stream; the decoder then takes a key frame to go
  // on. On a playing thread of the controller.
  void flush();
  void recordOnly(CPMediaFrame& frame) override;

  VideoCodec::Kind codecKind() const { return kind_; }
  const VideoDecoder& decoder() const { return decoder_; }
  // 00 00 00 01 + the parameter sets last put in front of a frame; read
  // with the controller's frame mutex held.
  const std::vector<uint8_t>& lastParameterSets() const { return intake_.lastParameterSets(); }
  int bufferCount() const { return bufferCount_; }

  // How long pictures may stop while units still come before the decoder is
  // reset to wait for a key frame (default kStallBound; tests shorten it).
  static void setStallBoundForTests(std::chrono::milliseconds bound);
  static constexpr std::chrono::milliseconds kStallBound{3000};
  // Units without a picture, beyond the decoder's own delay, that a stall
  // takes at least.
  static const unsigned kStallUnits = 8;

protected:
  VideoFrameConsumer(UsageEnvironment& env, PlaybackPort* controller, unsigned bufferSize,
                     int decoderMode, int pixelFormat, StreamDescription* stream, bool transcoded);
  ~VideoFrameConsumer() override;

  void classifyFrame(CPMediaFrame& frame) override;
  // The stream's end: the access unit being gathered goes on first.
  void onSourceClosure() override;

private:
  struct Slot {
    AVFrame* decoded = nullptr;
    AVFrame* output = nullptr;
    AVFrame* hardware = nullptr;
  };

  bool allocateSlot(int index);
  void freeSlot(int index);
  void clearOutputPlanes();
  // Reads every picture the decoder has ready and delivers it.
  bool drainPictures(const CPMediaFrame& current, bool play, bool& gotPicture);
  void setUpOutput(const AVFrame* picture);
  int targetFormat(int decoderFormat);
  void deliverDecoded(int slot, const MediaFrame& frame, bool play, bool withMetadata = true);
  // Stream, aspect, time and metadata of a delivery.
  void describe(const MediaFrame& frame, FrameDescription& description) const;
  void deliverUndecoded(const MediaFrame& frame, bool play);
  void deliverMetadataOnly(const MediaFrame& frame, bool play);
  void deliver(FrameDescription& description, bool play);
  bool mayShow();
  struct InFlight {
    CPMediaFrame frame;
    uint64_t sent;  // packetsSent_ when it went to the decoder
    bool play;      // its picture is shown when it comes out
  };
  // Packets after which a picture that has not come out never will.
  uint64_t pictureDelay() const;
  // Gives up on an in-flight frame's picture; its metadata goes out alone.
  void retire(std::map<int64_t, InFlight>::iterator entry, bool play);
  // Decodes one access unit (the frame `owner`) and delivers what comes out.
  void decodeUnit(const CPMediaFrame& owner, const uint8_t* data, size_t size, bool play);
  // Hands one access unit on: its one frame, or its frames joined in one.
  void handOverUnit(AccessUnitAssembler::Parts& parts);
  // Watches for pictures that stop while units come: resets the decoder.
  void notePictures(bool gotPicture);
  void record(CPMediaFrame& frame);
  // The hand-over to the controller's recorder, under the frame mutex.
  void recordLocked(CPMediaFrame& frame);

  VideoCodec::Kind kind_;
  int pixelFormat_;
  bool transcoded_;
  VideoFrameIntake intake_;
  StreamStats* stats_;

  VideoDecoder decoder_;
  Slot slots_[kMaxBuffers];
  AVFrame* incoming_;  // receives each picture before it takes a slot
  SwsContext* converter_;
  int target_;  // AVPixelFormat of delivered pictures, -1 the decoder's own
  int64_t lastDecoded_;
  int lastDecodedSlot_;
  int lastWidth_;
  int lastHeight_;
  int lastFormat_;
  uint8_t* hostBase_;
  bool ownPlanes_;
  int bufferCount_;
  int currentBuffer_;
  float aspectRatio_;
  int64_t nextChunkBoundary_;
  bool preRoll_ = false;  // the intake thread's
  VDA* hardware_;
  // Frames given to the decoder whose pictures have not come out yet, by
  // sequence number (the packets' pts): frame threads return pictures some
  // packets later, and each must carry its own frame's time and metadata.
  std::map<int64_t, InFlight> inFlight_;
  uint64_t packetsSent_ = 0;
  // H.264/HEVC units that RTP delivers one per frame, joined into access
  // units at the intake; intake thread only.
  AccessUnitAssembler assembler_;
  // Units decoded since the last picture, and when the first of them was.
  unsigned unitsWithoutPicture_ = 0;
  std::chrono::steady_clock::time_point noPictureSince_;
  bool stallTold_ = false;     // the current stop of pictures is in the log
  bool waitingForKey_ = false;  // after a reset: units wait for a key frame
  static std::atomic<int64_t> stallBoundMs_;
};

}  // namespace media
}  // namespace kestrova
