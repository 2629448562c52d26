// Several threads playing into one video consumer at once, as the jitter
// buffer's thread, a replay and a thread draining a buffer may: they take
// turns for whole plays, host callbacks included.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "impl/consumer/ConsumerFixture.h"
#include "impl/consumer/EncodedClip.h"
#include "impl/consumer/VideoFrameConsumer.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

class VideoConsumerThreads : public ConsumerFixture {
protected:
  gstpeer::TempDir dir;
};

}  // namespace

TEST_F(VideoConsumerThreads, PlayingThreadsTakeTurnsAcrossHostCallbacks) {
  const int frames = 12;
  EncodedClip clip = makeClip(dir, "turns.mjpeg", counterSource(64, 48, frames) + " -c:v mjpeg -pix_fmt yuvj420p -f mjpeg");
  ASSERT_TRUE(clip.ok);
  // Host buffers, so a second player would write into a buffer the host
  // may still be reading.
  handler.grant = 2;
  handler.hostBytes = 2 * 64 * 48 * 4;
  handler.frameDelay = std::chrono::milliseconds(2);
  VideoFrameConsumer* consumer = VideoFrameConsumer::createNew(*env, controller, 1000000, 3,
                                                               KS_PLAYER_PIXEL_FORMAT_RGBA, stream(1, "JPEG"), false);
  attach(consumer, 1);
  ASSERT_TRUE(consumer->initialize());
  std::vector<std::thread> players;
  for (int t = 0; t < 3; ++t) {
    players.emplace_back([&, t] {
      for (int i = 0; i < frames; ++i) {
        MediaFrame* f = new MediaFrame(controller->memoryCounter());
        f->assign(clip.packets[i].data(), clip.packets[i].size());
        f->mediaType = 1;
        f->sequenceNumber = t * frames + i;
        f->time = {static_cast<time_t>(1000 + i), 0};
        CPMediaFrame frame(f);
        consumer->playFrame(frame, true);
      }
    });
  }
  for (std::thread& p : players) p.join();
  EXPECT_EQ(handler.frames.size(), static_cast<size_t>(3 * frames));
  EXPECT_EQ(handler.overlaps.load(), 0);
}
