#pragma once
// A playback controller with a fake producer and a handler that records
// every frame, buffer callback and log piece, for the video and audio
// consumer tests. Frames fed to a consumer are played at once (no jitter
// buffer), so each test runs on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "impl/playback/AudioVideoPlaybackController.h"
#include "impl/consumer/FrameConsumer.h"
#include "impl/FrameDescription.h"
#include "impl/MediaStreamHandler.h"
#include "impl/StreamDescription.h"
#include "impl/LockProbe.h"
#include "peers/FakeProducer.h"
#include "peers/ManualTaskScheduler.h"

namespace kestrova {
namespace media {
namespace test {

class VersionedProducer : public FakeProducer {
public:
  void setServerVersion(int version) { serverVersion_ = version; }
};

// What one onFrame call carried.
struct DeliveredFrame {
  int width = 0, height = 0;
  bool planes[4] = {false, false, false, false};
  int linesize[4] = {0, 0, 0, 0};
  int pictureFormat = -1;  // format of the picture object in plane 3
  std::vector<uint8_t> firstBytes;   // plane 0, first 8 bytes
  int centre = -1;                   // plane 0 byte at the centre (YUV) or -1
  struct timeval time = {0, 0};
  std::string metadata;
  unsigned bufferIndex = 0;
  const uint8_t* plane0 = nullptr;
  const uint8_t* pictureData0 = nullptr;  // plane 0 of the picture object
  float aspect = 0.0f;
};

class CapturingHandler : public MediaStreamHandler {
public:
  void onFrame(const FrameDescription* f, const TimeRange*, unsigned bufferIndex) override {
    probe("frame");
    // Playing threads of one consumer take turns: another one here would
    // reuse the picture this host is reading.
    if (inFrame.fetch_add(1) != 0) overlaps.fetch_add(1);
    if (frameDelay.count() > 0) std::this_thread::sleep_for(frameDelay);
    DeliveredFrame d;
    d.width = f->width;
    d.height = f->height;
    for (int i = 0; i < 4; ++i) {
      d.planes[i] = f->data[i] != nullptr;
      d.linesize[i] = f->linesize[i];
    }
    if (f->linesize[3] == 0x41564652 && f->data[3] != nullptr)
    {
      d.pictureFormat = reinterpret_cast<const AVFrame*>(f->data[3])->format;
      d.pictureData0 = reinterpret_cast<const AVFrame*>(f->data[3])->data[0];
    }
    if (f->data[0] != nullptr) {
      size_t n = f->linesize[0] > 0 ? std::min<size_t>(8, static_cast<size_t>(f->linesize[0])) : 0;
      d.firstBytes.assign(f->data[0], f->data[0] + n);
      if (f->width > 0 && f->height > 0) d.centre = f->data[0][(f->height / 2) * f->linesize[0] + f->width / 2];
    }
    d.plane0 = f->data[0];
    d.aspect = f->aspectRatio;
    d.time = *f->time;
    d.metadata = f->metadata;
    d.bufferIndex = bufferIndex;
    frames.push_back(d);
    calls.push_back("frame " + std::to_string(bufferIndex));
    inFrame.fetch_sub(1);
  }
  void onBufferRange(const TimeRange*) override {}
  void onStateChanged(int, const OperationResult*) override {}
  void onNewStream(const StreamDescription* stream) override { newStreams.push_back(*stream); }
  void onStreamInfo(const StreamDescription*) override {}
  void onStatistics(const StreamStatsReport*) override {}
  void* onAllocateBuffers(unsigned width, unsigned height, int* bufferCount, float aspect) override {
    probe("allocate");
    calls.push_back("allocate " + std::to_string(width) + "x" + std::to_string(height) + " " +
                    std::to_string(*bufferCount));
    aspects.push_back(aspect);
    if (countWithoutBase != 0) {
      *bufferCount = countWithoutBase;
      return nullptr;
    }
    if (grant == 0) return nullptr;
    *bufferCount = grant;
    hostMemory.assign(static_cast<size_t>(hostBytes), 0);
    return hostMemory.data();
  }
  int onLockBuffer(unsigned proposed) override {
    probe("lock");
    calls.push_back("lock " + std::to_string(proposed));
    auto it = lockAnswers.find(proposed);
    if (it != lockAnswers.end()) {
      int answer = it->second;
      lockAnswers.erase(it);
      return answer;
    }
    return static_cast<int>(proposed);
  }
  void onUnlockBuffer(unsigned index) override {
    probe("unlock");
    calls.push_back("unlock " + std::to_string(index));
  }
  void onRecordingStatus(const ks_player_recording_status_t*) override {}
  void onLog(const char* text) override {
    probe("log");
    logs.push_back(text);
  }

  bool logged(const std::string& piece) const { return std::find(logs.begin(), logs.end(), piece) != logs.end(); }

  std::vector<DeliveredFrame> frames;
  std::vector<std::string> calls;
  std::vector<std::string> logs;
  std::vector<float> aspects;
  std::vector<StreamDescription> newStreams;
  // Host buffers: granted count (0: none) and the block's size.
  int grant = 0;
  long hostBytes = 0;
  std::vector<uint8_t> hostMemory;
  std::map<unsigned, int> lockAnswers;  // proposed index -> answer, once
  // A count granted with no base (0: not done).
  int countWithoutBase = 0;
  // How long each onFrame lasts, and how often two overlapped.
  std::chrono::milliseconds frameDelay{0};
  std::atomic<int> inFrame{0};
  std::atomic<int> overlaps{0};
  // The callbacks that found `watched` held when it is set.
  Mutex* watched = nullptr;
  std::vector<std::string> calledWithWatchedHeld;

private:
  void probe(const char* callback) {
    if (watched != nullptr && isLockedElsewhere(*watched)) calledWithWatchedHeld.push_back(callback);
  }
};

class ConsumerFixture : public ::testing::Test {
protected:
  void SetUp() override {
    env = AdaptiveUsageEnvironment::createNew(scheduler, &handler);
    controller = new AudioVideoPlaybackController(*env, &producer, &handler, 0, 0);
    producer.controller = controller;
    producer.setServerVersion(-1);
  }
  void TearDown() override {
    for (FrameConsumer* c : consumers) {
      controller->removeConsumer(c);
      Medium::close(c);
    }
    Medium::close(controller);
    producer.controller = nullptr;
    env->forceReclaim();
  }
  static StreamDescription* stream(int mediaType, const std::string& codec,
                                   const std::vector<uint8_t>& config = {}) {
    StreamDescription* s = new StreamDescription();
    s->mediaType = mediaType;
    s->codecName = codec;
    if (!config.empty()) {
      s->config = new unsigned char[config.size()];
      std::copy(config.begin(), config.end(), s->config);
      s->configLength = static_cast<unsigned>(config.size());
    }
    return s;
  }
  void attach(FrameConsumer* consumer, int mediaType) {
    consumers.push_back(consumer);
    controller->setConsumer(consumer, mediaType);
  }
  // Ends the last attached consumer before a table's next case.
  void dismissLast() {
    FrameConsumer* consumer = consumers.back();
    consumers.pop_back();
    controller->removeConsumer(consumer);
    Medium::close(consumer);
  }

  ManualTaskScheduler scheduler;
  CapturingHandler handler;
  VersionedProducer producer;
  AdaptiveUsageEnvironment* env = nullptr;
  AudioVideoPlaybackController* controller = nullptr;
  std::vector<FrameConsumer*> consumers;
};

}  // namespace test
}  // namespace media
}  // namespace kestrova
