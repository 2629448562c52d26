#include "impl/playback/MyAudioVideoPlaybackController.h"

#include "ks_player.h"

namespace kestrova {
namespace media {

MyAudioVideoPlaybackController::MyAudioVideoPlaybackController(UsageEnvironment& env,
                                                               ControlledProducer* producer,
                                                               MediaStreamHandler* handler,
                                                               int cacheBytes, int jitterBufferMs)
    : AudioVideoPlaybackController(env, producer, handler, cacheBytes, jitterBufferMs) {}

// The jitter buffer's thread and a replay call setState: they end while
// this part of the controller still exists.
MyAudioVideoPlaybackController::~MyAudioVideoPlaybackController() {
  finishReplays();
  closeJitterBuffer();
}

void MyAudioVideoPlaybackController::setState(int state, int code) {
  if (state == ::PLAY_FROM_SERVER && producer_ != nullptr) producer_->onRtcpActivity();
  AudioVideoPlaybackController::setState(state, code);
}

}  // namespace media
}  // namespace kestrova
