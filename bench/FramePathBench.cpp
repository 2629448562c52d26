// Frames per second through a consumer's intake, the playback controller and
// the frame cache into a consumer, and the cost of jumps inside a full cache.
// Run by hand: build/bench/frame_path_bench [frames] [frame bytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchMeasure.h"
#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "impl/playback/Cache.h"
#include "impl/playback/MyAudioVideoPlaybackController.h"
#include "peers/FakeConsumer.h"
#include "peers/FakeProducer.h"
#include "peers/ManualTaskScheduler.h"
#include "peers/RecordingHandler.h"

using namespace kestrova::media;
using namespace kestrova::media::test;
using kestrova::bench::Clock;
using kestrova::bench::secondsSince;

int main(int argc, char** argv) {
  long frames = argc > 1 ? atol(argv[1]) : 200000;
  unsigned size = argc > 2 ? static_cast<unsigned>(atol(argv[2])) : 20000;
  const int cacheBytes = 64 << 20;

  ManualTaskScheduler scheduler;
  RecordingHandler handler;
  FakeProducer producer;
  AdaptiveUsageEnvironment* env = AdaptiveUsageEnvironment::createNew(scheduler, &handler);
  AudioVideoPlaybackController* controller =
      new MyAudioVideoPlaybackController(*env, &producer, &handler, cacheBytes, 0);
  // The controller takes the producer in its constructor, so the link back can only be set
  // afterwards.
  producer.controller = controller;
  FakeConsumer* video = FakeConsumer::createNew(*env, controller, 1, size);
  controller->setConsumer(video, 1);
  long delivered = 0;
  // Counts the frames that reach the consumer's play hook, to be printed beside the number fed in.
  video->playHook = [&](CPMediaFrame&) { ++delivered; };

  // One buffer serves all frames, so the timed loop builds no payload of its own and only changes
  // the first byte.
  std::string bytes(size, 'p');
  auto start = Clock::now();
  for (long i = 0; i < frames; ++i) {
    bytes[0] = i % 25 == 0 ? 'K' : 'P';
    // Timestamps advance at 25 frames per second from second 1000: frame 30 gets 1001 s and 200000
    // us. The 'K' therefore falls on the first frame of each whole second.
    struct timeval time = {1000 + i / 25, (i % 25) * 40000};
    video->addData(reinterpret_cast<const uint8_t*>(bytes.data()), size, time, true, nullptr);
  }
  double intake = secondsSince(start);
  printf("intake: %ld frames of %u bytes in %.3f s: %.0f frames/s (%ld delivered, cache %zu frames)\n", frames,
         size, intake, frames / intake, delivered, controller->cache()->frameCount());

  const int jumps = 200;
  size_t held = controller->cache()->frameCount();
  long newest = 1000 + (frames - 1) / 25;
  // Takes the cache to hold the newest frames without gaps. With 200000 frames fed and 3000 held,
  // newest is 8999 and oldest is 8999 - 120 + 1 = 8880.
  long oldest = newest - static_cast<long>(held / 25) + 1;
  start = Clock::now();
  // Walks forward through the held seconds one at a time and wraps to the oldest, so with 120
  // seconds held, jump 120 lands where jump 0 did.
  for (int j = 0; j < jumps; ++j) controller->seekCache(oldest + j % (newest - oldest + 1), false);
  double seek = secondsSince(start);
  printf("seek: %d jumps in a cache of %zu frames: %.1f us each\n", jumps, held, seek / jumps * 1e6);

  // The consumer is detached from the controller before either is closed, and the environment both
  // were created on is reclaimed last.
  controller->removeConsumer(video);
  Medium::close(video);
  Medium::close(controller);
  env->forceReclaim();
  return 0;
}
