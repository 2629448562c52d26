#pragma once
// The RTSP producer's controller: every request to enter PLAY_FROM_SERVER
// tells the producer that the server is alive (its RTCP watchdog), even when
// the state is not reported again. Threads as its base: the producer's
// onRtcpActivity is therefore called from any playing thread (the jitter
// buffer's, a replay's), not only from the producer's loop, and must hand
// the re-arm over to the loop thread itself.
#include "impl/playback/AudioVideoPlaybackController.h"

namespace kestrova {
namespace media {

class MyAudioVideoPlaybackController : public AudioVideoPlaybackController {
public:
  MyAudioVideoPlaybackController(UsageEnvironment& env, ControlledProducer* producer,
                                 MediaStreamHandler* handler, int cacheBytes, int jitterBufferMs);
  ~MyAudioVideoPlaybackController() override;

  void setState(int state, int code) override;
};

}  // namespace media
}  // namespace kestrova
