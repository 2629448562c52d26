#pragma once
// A MediaStreamHandler that records what the engine reports, for tests.
// Any thread; each record is taken under one mutex. An optional hook runs on
// every state change (after it is recorded, without the mutex), as a host
// calling back into the player would.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "impl/MediaStreamHandler.h"
#include "peers/TestSecrets.h"

namespace kestrova {
namespace media {
namespace test {

class RecordingHandler : public MediaStreamHandler {
public:
  struct State {
    int state;
    int code;
    std::string message;
  };

  void onFrame(const FrameDescription*, const TimeRange*, unsigned) override {}
  void onBufferRange(const TimeRange* range) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ranges_.push_back(*range);
  }
  void onStateChanged(int state, const OperationResult* result) override {
    std::function<void(int)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back({state, result->code, result->message});
      hook = stateHook;
    }
    if (hook) hook(state);
  }
  void onNewStream(const StreamDescription*) override {
    if (newStreamHook) newStreamHook();
  }
  void onStreamInfo(const StreamDescription*) override {}
  void onStatistics(const StreamStatsReport* report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(*report);
  }
  void* onAllocateBuffers(unsigned, unsigned, int*, float) override { return nullptr; }
  int onLockBuffer(unsigned proposedIndex) override { return static_cast<int>(proposedIndex); }
  void onUnlockBuffer(unsigned) override {}
  void onRecordingStatus(const ks_player_recording_status_t*) override {}
  void onLog(const char* text) override {
    kestrova::peers::secrets::keepLogText("RecordingHandler", text);
    std::lock_guard<std::mutex> lock(mutex_);
    logs_.push_back(text);
  }
  void awaitHandOff(const std::function<void()>& wait) override {
    if (waitForHandOff) wait();
  }

  std::vector<State> states() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::vector<int> stateValues() {
    std::vector<int> values;
    for (const State& s : states()) values.push_back(s.state);
    return values;
  }
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_;
  }
  std::vector<TimeRange> ranges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
  }
  std::vector<StreamStatsReport> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.clear();
    logs_.clear();
    ranges_.clear();
    reports_.clear();
  }

  std::function<void(int)> stateHook;
  // Whether a state decided while another thread delivers waits for its
  // delivery, as a player's control call does.
  std::atomic<bool> waitForHandOff{false};
  // Runs on every new stream, without the mutex.
  std::function<void()> newStreamHook;

private:
  std::mutex mutex_;
  std::vector<State> states_;
  std::vector<std::string> logs_;
  std::vector<TimeRange> ranges_;
  std::vector<StreamStatsReport> reports_;
};

}  // namespace test
}  // namespace media
}  // namespace kestrova
