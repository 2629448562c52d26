#pragma once
// One FFmpeg video decoder context set up the way the video consumer needs
// it: a fixed few frame threads (one thread in decoder mode 3), the
// session's parameter sets as extradata,
// packets numbered through their pts so that every picture can be matched
// with the frame it came from even when frame threads delay it.
// Opening and closing must be serialised by the caller (the process-wide
// decoder mutex); decoding runs on the consumer's playing thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "impl/frame/VideoCodec.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace kestrova {
namespace media {

class VideoDecoder {
public:
  struct Settings {
    VideoCodec::Kind kind = VideoCodec::kNone;
    int decoderMode = 2;  // 3: one thread; others: kFrameThreads
    // Annex B units without a leading start code (H.264, HEVC), or empty.
    std::vector<uint8_t> parameterSets;
    void* opaque = nullptr;
    // A hardware decoder is in use: no frame threads, the negotiation hook.
    bool hardware = false;
    void* hardwareHandle = nullptr;  // printed by the negotiation hook
  };

  // Frame threads of every decoder but those that run on one thread
  // (decoder mode 3, MPEG-2 video, hardware decoding). The ThreadSanitizer
  // build decodes on the calling thread: FFmpeg's frame threads hand their
  // work over through atomics of a library it does not instrument, which it
  // would report as races of the kit's threads.
#ifdef KS_DECODE_ON_CALLING_THREAD
  static constexpr int kFrameThreads = 1;
#else
  static constexpr int kFrameThreads = 2;
#endif

  VideoDecoder();
  ~VideoDecoder();

  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // The library's decoder for the codec, or null.
  static const AVCodec* find(VideoCodec::Kind kind);

  // False with the reason in `error` when the decoder cannot be opened.
  bool open(const Settings& settings, std::string& error);
  void close();
  bool isOpen() const { return context_ != nullptr; }

  // Feeds one packet numbered `number`; the library's result (0 or an
  // AVERROR; AVERROR(EAGAIN) when pictures must be read first).
  // `damaged`: bytes of the unit were lost on the way (the packet is marked corrupt).
  int send(const uint8_t* data, size_t size, int64_t number, bool damaged = false);
  // Reads the next picture into `frame`: 0 a picture (frame->pts is the
  // number of its packet), AVERROR(EAGAIN) none yet, other values errors.
  int receive(AVFrame* frame);
  // Tells the decoder that no packet follows: receive() then gives every
  // picture it still holds, and AVERROR_EOF after the last.
  int sendEnd();
  // Forgets what the decoder holds, so that packets may be sent again after
  // sendEnd(); the next packet should be a key frame.
  void reset();

  AVCodecContext* context() const { return context_; }
  const AVCodec* codec() const { return codec_; }
  // The line describing the threading in use, as written to standard error.
  std::string threadingLine() const;

private:
  const AVCodec* codec_;
  AVCodecContext* context_;
  AVPacket* packet_;
};

}  // namespace media
}  // namespace kestrova
