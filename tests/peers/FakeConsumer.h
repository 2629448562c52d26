#pragma once
// A frame consumer for tests: frames whose first byte is 'K' are key frames,
// its media type is its stream's; playFrame records what it was given and
// can run a test hook while it is "playing".
#include <functional>
#include <mutex>
#include <vector>

#include "impl/playback/AudioVideoPlaybackController.h"
#include "impl/consumer/FrameConsumer.h"
#include "impl/StreamDescription.h"

namespace kestrova {
namespace media {
namespace test {

class FakeConsumer : public FrameConsumer {
public:
  struct Played {
    int64_t sequenceNumber;
    int mediaType;
    long seconds;
    bool play;
  };

  static FakeConsumer* createNew(UsageEnvironment& env, AudioVideoPlaybackController* controller,
                                 int mediaType, unsigned bufferSize = 4096) {
    StreamDescription* stream = new StreamDescription();
    stream->mediaType = mediaType;
    stream->codecName = mediaType == 1 ? "H264" : "MPEG4-GENERIC";
    stream->config = new unsigned char[2]{0x11, 0x88};
    stream->configLength = 2;
    return new FakeConsumer(env, controller, bufferSize, stream);
  }

  bool initialize() override { return true; }
  void playFrame(CPMediaFrame& frame, bool play) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      played_.push_back({frame->sequenceNumber, frame->mediaType, static_cast<long>(frame->time.tv_sec), play});
    }
    if (playHook) playHook(frame);
  }

  std::vector<Played> played() {
    std::lock_guard<std::mutex> lock(mutex_);
    return played_;
  }

  std::function<void(CPMediaFrame&)> playHook;

  using FrameConsumer::handOver;
  using FrameConsumer::newFrame;

protected:
  FakeConsumer(UsageEnvironment& env, AudioVideoPlaybackController* controller, unsigned bufferSize,
               StreamDescription* stream)
      : FrameConsumer(env, controller, bufferSize, 2, stream) {}

  void classifyFrame(CPMediaFrame& frame) override {
    frame->mediaType = stream()->mediaType;
    frame->notKey = frame->data[0] != 'K';
  }

private:
  std::mutex mutex_;
  std::vector<Played> played_;
};

}  // namespace test
}  // namespace media
}  // namespace kestrova
