/*
 * Calls a test has no interest in are empty overrides, while stops, step mode, RTCP activity and
 * jumps leave a trace the test can read. State changes and recording requests go straight to the
 * controller the test has attached; without one they do nothing or return false. The counters and
 * the step flag are atomic and the jump list has its own mutex, so a test can read them while
 * another thread calls in.
 */
#pragma once
// A producer for controller tests: counts what the controller asks of it and
// lets a test set the members the controller reads. Its stop pauses the
// controller first, as the RTSP producer does.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "impl/playback/AudioVideoPlaybackController.h"
#include "impl/producer/MediaStreamProducerImpl.h"

namespace kestrova {
namespace media {
namespace test {

class FakeProducer : public MediaStreamProducerImpl {
public:
  void open() override {}
  void play() override {}
  void pause() override {}
  // Counts each call, including those made through close(), so close() followed by stop() gives
  // stops == 2. The stop flag is set last, and also when there is no controller to pause.
  void stop() override {
    stops.fetch_add(1);
    if (controller != nullptr && pauseOnStop) {
      controller->setReceiving(false);
      controller->setPaused(true);
    }
    stopFlag_ = 1;
  }
  void close() override { stop(); }
  void setDirection(int) override {}
  void setStepMode(bool on) override { stepMode.store(on); }
  void setPlaybackSpeed(float) override {}
  void setJitterBufferLen(unsigned) override {}
  void jumpToTimestamp(time_t target, bool lookInCache) override {
    std::lock_guard<std::mutex> lock(jumpMutex_);
    jumps_.push_back({target, lookInCache});
  }
  // Recorded as a cache jump: moveToTs(5) and jumpToTimestamp(5, true) look the same in jumps().
  void moveToTs(time_t target) override { jumpToTimestamp(target, true); }
  void notifyState(int state, int code) override {
    if (controller != nullptr) controller->setState(state, code);
  }
  bool isArchive() override { return false; }
  bool isStepMode() override { return stepMode.load(); }
  void onRtcpActivity() override { rtcpActivity.fetch_add(1); }
  bool startRecording(const char* fileName, const std::map<std::string, std::string>& metadata) override {
    return controller != nullptr && controller->startRecording(fileName, metadata);
  }
  bool endRecording(bool abort) override { return controller != nullptr && controller->endRecording(abort); }

  void setWindow(int64_t start, int64_t end) {
    startTime_ = start;
    endTime_ = end;
  }
  void setStoreMode(bool on) { storeMode_ = on ? 1 : 0; }
  // A base directory makes recordings archive chunks.
  void setBaseDirectory(const std::string& directory) { baseDirectory_ = directory; }

  struct Jump {
    time_t target;
    bool lookInCache;
    bool operator==(const Jump& other) const {
      return target == other.target && lookInCache == other.lookInCache;
    }
  };
  // Returns a copy made under the lock, so the caller can go through it while new jumps are added.
  std::vector<Jump> jumps() {
    std::lock_guard<std::mutex> lock(jumpMutex_);
    return jumps_;
  }

  // Not owned; it must stay alive as long as calls can arrive here.
  AudioVideoPlaybackController* controller = nullptr;
  bool pauseOnStop = true;
  std::atomic<int> stops{0};
  std::atomic<int> rtcpActivity{0};
  std::atomic<bool> stepMode{false};

private:
  std::mutex jumpMutex_;
  std::vector<Jump> jumps_;
};

}  // namespace test
}  // namespace media
}  // namespace kestrova
