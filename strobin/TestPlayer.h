#pragma once
// One player of the load test: its context, its callbacks and the stop
// thread that ends (and, in a loop, restarts) its recording. Created, opened
// and destroyed by the main thread; the callbacks run on the player's
// threads; the stop thread runs while a recording lasts.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "StrobinOptions.h"
#include "ks_player.h"

class TestPlayer {
public:
    TestPlayer(const StrobinOptions& options, int index);
    ~TestPlayer();

    TestPlayer(const TestPlayer&) = delete;
    TestPlayer& operator=(const TestPlayer&) = delete;

    // Creates the player context with this record's configuration and the
    // callback table. False when no context could be had.
    bool init();
    void setRecordFile(const std::string& file) { recordFile_ = file; }
    void setRecordTime(uint32_t seconds) { recordTime_ = seconds; }
    void setRecordLoop(uint32_t seconds) { recordLoop_ = seconds; }

    bool open(const std::string& url);
    void play();
    // Stops the stop thread (joined, whichever thread started it), then
    // destroys the player. Idempotent.
    void destroy();
    // Starts a recording and the stop thread that ends it, unless one runs.
    void startRecording();
    void endRecording();

    void pause();
    void resume();
    void setStepMode(bool on);
    void setPlaybackSpeed(float speed);
    void moveToTs(time_t target);

    int frameCount() const { return frameCount_; }
    // Runs on the stop thread each time it has read the stream's state
    // between two recordings, before it acts on it. For tests.
    void setLoopCheckHook(std::function<void()> hook) { loopCheckHook_ = std::move(hook); }

private:
    static void onFrame(const ks_player_frame_t* frame, const ks_player_time_range_t* range,
                        unsigned bufferIndex, void* clientData);
    static void onBufferRange(const ks_player_time_range_t* range, void* clientData);
    static void onStateChanged(int state, const ks_player_result_t* result, void* clientData);
    static void onNewStream(const ks_player_stream_info_t* info, void* clientData);
    static void onStreamInfo(const ks_player_stream_info_t* info, void* clientData);
    static void onRecordingStatus(const ks_player_recording_status_t* status, void* clientData);
    static void onLog(const char* text, void* clientData);

    void runStopThread();

    const StrobinOptions& options_;
    std::atomic<int> lastState_{-1};
    std::string recordFile_;
    uint32_t recordTime_;
    uint32_t recordLoop_;
    ks_player_config_t config_;
    ks_player_context_t* player_ = nullptr;
    std::atomic<int> frameCount_{0};
    int index_;
    std::atomic<bool> stopThreadRunning_{false};
    std::atomic<bool> recording_{false};
    std::atomic<bool> destroying_{false};
    std::thread stopThread_;
    // Guards stopThread_ and the decision to start a stop thread against
    // destroy; never held while calling the player.
    std::mutex mutex_;
    std::condition_variable wake_;  // destroy ends the wait between recordings
    std::function<void()> loopCheckHook_;
};
