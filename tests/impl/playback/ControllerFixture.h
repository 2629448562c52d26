#pragma once
// A controller with a recording handler, a fake producer and fake audio and
// video consumers on a manual scheduler.
#include <gtest/gtest.h>

#include <string>

#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "impl/playback/MyAudioVideoPlaybackController.h"
#include "peers/FakeConsumer.h"
#include "peers/FakeProducer.h"
#include "peers/ManualTaskScheduler.h"
#include "peers/RecordingHandler.h"

namespace kestrova {
namespace media {
namespace test {

class ControllerFixture : public ::testing::Test {
protected:
  void SetUp() override { build(1 << 20); }
  void TearDown() override { destroy(); }

  void build(int cacheBytes) {
    env = AdaptiveUsageEnvironment::createNew(scheduler, &handler);
    controller = new MyAudioVideoPlaybackController(*env, &producer, &handler, cacheBytes, 0);
    producer.controller = controller;
    audio = FakeConsumer::createNew(*env, controller, 0);
    video = FakeConsumer::createNew(*env, controller, 1);
    controller->setConsumer(audio, 0);
    controller->setConsumer(video, 1);
  }
  void destroy() {
    if (controller == nullptr) return;
    controller->removeConsumer(audio);
    controller->removeConsumer(video);
    Medium::close(audio);
    Medium::close(video);
    Medium::close(controller);
    producer.controller = nullptr;
    controller = nullptr;
    env->forceReclaim();
    env = nullptr;
  }
  // A frame of `size` bytes ('K' first for a key frame) at the given time.
  void feed(FakeConsumer* consumer, bool key, long sec, long usec = 0, size_t size = 100) {
    std::string bytes(size, 'p');
    bytes[0] = key ? 'K' : 'P';
    struct timeval time = {sec, usec};
    consumer->addData(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(size), time, true,
                      nullptr);
  }

  ManualTaskScheduler scheduler;
  RecordingHandler handler;
  FakeProducer producer;
  AdaptiveUsageEnvironment* env = nullptr;
  AudioVideoPlaybackController* controller = nullptr;
  FakeConsumer* audio = nullptr;
  FakeConsumer* video = nullptr;
};

}  // namespace test
}  // namespace media
}  // namespace kestrova
