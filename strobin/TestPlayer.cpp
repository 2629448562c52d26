/*
 * Drives one ks_player context from creation through playing and recording to its end. init has to
 * succeed before open; from then on the state callback moves things along, calling play on OPENED
 * and starting a recording on PLAY_FROM_SERVER when a file is set. A stop thread ends that
 * recording and may start the next. The callbacks and this thread share the atomics lastState_,
 * recording_ and stopThreadRunning_, while mutex_ orders thread starts against destroy.
 */
#include "TestPlayer.h"

#include <stdio.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <system_error>

namespace {

const char* mediaName(const ks_player_stream_info_t* stream) {
    return stream != nullptr && stream->media_type == 0 ? "audio" : "video";
}

const char* recordingStatusName(int status) {
    static const char* const names[] = {"IDLE", "STARTED", "ENDING", "ENDED", "ERROR", "SKIPPED"};
    if (status < 0 || status >= static_cast<int>(sizeof names / sizeof names[0])) return "UNKNOWN";
    return names[status];
}

// Buffering counts as playing, so a stall at the moment the loop interval ends does not stop the
// recording loop.
bool playing(int state) {
    return state == PLAY_FROM_SERVER || state == PLAY_FROM_BUFFER || state == BUFFERING;
}

}  // namespace

// The configuration carries this object's address, which the static callbacks cast back to
// TestPlayer. options is kept by reference and must outlive the player.
TestPlayer::TestPlayer(const StrobinOptions& options, int index)
    : options_(options),
      recordTime_(options.recordTime),
      recordLoop_(options.recordLoop),
      config_(strobinPlayerConfig(options, this)),
      index_(index) {}

TestPlayer::~TestPlayer() { destroy(); }

bool TestPlayer::init() {
    player_ = ks_player_create(&config_);
    if (player_ == nullptr) return false;
    ks_player_callbacks_t callbacks = {};
    callbacks.on_frame = onFrame;
    callbacks.on_buffer_range = onBufferRange;
    callbacks.on_state_changed = onStateChanged;
    callbacks.on_new_stream = onNewStream;
    callbacks.on_stream_info = onStreamInfo;
    callbacks.on_recording_status = onRecordingStatus;
    callbacks.on_log = onLog;
    ks_player_set_callbacks(player_, &callbacks);
    return true;
}

bool TestPlayer::open(const std::string& url) {
    return ks_player_open(player_, url.c_str(), 1.0f, nullptr);
}

void TestPlayer::play() { ks_player_play(player_); }

void TestPlayer::destroy() {
    std::thread stopThread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (destroying_) return;
        destroying_ = true;
        stopThread = std::move(stopThread_);
        wake_.notify_all();
    }
    // Joined without the lock, because the stop thread takes mutex_ on its way out and would
    // otherwise wait for this thread forever. The player is destroyed only afterwards, as the stop
    // thread still calls it.
    if (stopThread.joinable()) stopThread.join();
    ks_player_destroy(player_);
    player_ = nullptr;
}

void TestPlayer::startRecording() {
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (destroying_ || stopThreadRunning_) return;
        stopThreadRunning_ = true;
        // The old thread object must be moved out and joined before a new one is assigned:
        // assigning to a joinable std::thread terminates the program.
        finished = std::move(stopThread_);
    }
    if (finished.joinable()) finished.join();  // an earlier stop thread, already done
    ks_player_start_recording(player_, recordFile_.c_str(), nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    // destroy may have run since the first check and found no thread to join, so none may be
    // started now.
    if (destroying_) {
        stopThreadRunning_ = false;
        return;
    }
    try {
        stopThread_ = std::thread(&TestPlayer::runStopThread, this);
    } catch (const std::system_error&) {
        stopThreadRunning_ = false;
        printf("Could not create stop thread\n");
    }
}

void TestPlayer::endRecording() { ks_player_end_recording(player_); }

void TestPlayer::pause() { ks_player_pause(player_); }

void TestPlayer::resume() { ks_player_resume(player_, 1); }

void TestPlayer::setStepMode(bool on) { ks_player_set_step_mode(player_, on ? 1 : 0); }

void TestPlayer::setPlaybackSpeed(float speed) { ks_player_set_playback_speed(player_, speed); }

void TestPlayer::moveToTs(time_t target) { ks_player_move_to_ts(player_, target); }

// Records for the record time, then, with a loop interval, waits that long
// and records again while the stream plays.
void TestPlayer::runStopThread() {
    for (;;) {
        // wake_ does not cut this sleep short. A destroy during a recording waits in its join
        // until the record time is over and endRecording has been called.
        std::this_thread::sleep_for(std::chrono::seconds(recordTime_));
        endRecording();
        bool again = false;
        if (recordLoop_ != 0 && !destroying_) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The predicate is tested before the first wait, so a destroy that notified
                // earlier is not missed.
                wake_.wait_for(lock, std::chrono::seconds(recordLoop_),
                               [this] { return destroying_.load(); });
            }
            again = playing(lastState_);
            if (loopCheckHook_) loopCheckHook_();
        }
        if (!again) {
            // This thread is done before the recording is: a PLAY_FROM_SERVER
            // from here on starts a new stop thread. One that came after the
            // state was read above found the recording still on, so it is
            // taken up here.
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stopThreadRunning_ = false;
            }
            // Without a loop recording_ stays true, so a later PLAY_FROM_SERVER does not record a
            // second time.
            if (recordLoop_ == 0) return;
            // recording_ is cleared before lastState_ is read again, while onStateChanged stores
            // the state before it tests recording_. With this order a stream that resumes just now
            // is noticed by at least one side, and exchange lets only one of them take the
            // recording.
            recording_ = false;
            if (!playing(lastState_) || recording_.exchange(true)) return;
            std::lock_guard<std::mutex> lock(mutex_);
            // A stop thread started meanwhile (or destroy) owns the loop.
            if (stopThreadRunning_ || destroying_) return;
            stopThreadRunning_ = true;
            again = true;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (destroying_) {
                stopThreadRunning_ = false;
                return;
            }
        }
        // destroy joins this thread before it destroys the player.
        ks_player_start_recording(player_, recordFile_.c_str(), nullptr);
    }
}

void TestPlayer::onFrame(const ks_player_frame_t* frame, const ks_player_time_range_t*, unsigned,
                         void* clientData) {
    auto* self = static_cast<TestPlayer*>(clientData);
    // The local copy keeps the test and the printed number the same if another callback raises the
    // counter meanwhile.
    int count = ++self->frameCount_;
    if (count % 100 == 0)
        printf("[%d] Got %d frames (%dx%d)\n", self->index_, count, frame->width, frame->height);
    if (!self->options_.verbose) return;
    timeval now;
    gettimeofday(&now, nullptr);
    timeval stamp = frame->timestamp != nullptr ? *frame->timestamp : timeval{0, 0};
    time_t seconds = stamp.tv_sec;
    tm utc;
    char text[32] = "";
    if (gmtime_r(&seconds, &utc) != nullptr) strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
    printf("%ld.%d Got frame (%s). Time: %ld.%d(%s)\n", static_cast<long>(now.tv_sec),
           static_cast<int>(now.tv_usec), mediaName(frame->stream), static_cast<long>(stamp.tv_sec),
           static_cast<int>(stamp.tv_usec), text);
    if (frame->metadata != nullptr)
        printf("Metadata: %.*s\n", frame->metadata_len, frame->metadata);
}

void TestPlayer::onBufferRange(const ks_player_time_range_t*, void*) {}

void TestPlayer::onStateChanged(int state, const ks_player_result_t* result, void* clientData) {
    auto* self = static_cast<TestPlayer*>(clientData);
    timeval now;
    gettimeofday(&now, nullptr);
    int code = result != nullptr ? result->code : 0;
    const char* message = result != nullptr && result->message != nullptr ? result->message : "";
    printf("[%d] %ld.%ld State_changed: %s (%d). result: %s(%d)\n", self->index_,
           static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec),
           ks_player_state_name(state), state, message, code);
    self->lastState_ = state;
    if (state == OPENED) self->play();
    // exchange stands last so that the flag is taken only when a recording is really due.
    // Returning to this state after buffering finds it set and starts nothing.
    if (state == PLAY_FROM_SERVER && !self->recordFile_.empty() && !self->recording_.exchange(true))
        self->startRecording();
    if (code == KS_RESULT_END_OF_CHUNK && self->options_.fastPlay) self->play();
}

void TestPlayer::onNewStream(const ks_player_stream_info_t* info, void* clientData) {
    auto* self = static_cast<TestPlayer*>(clientData);
    printf("New stream: %s. Duration: %d ms\n", mediaName(info), info->duration_ms);
    if (!self->options_.verbose || info->metadata == nullptr) return;
    printf("Metadata:\n");
    // The list ends at a null pointer. Pairs with a null key or value are passed over, since
    // printf's %s needs a string.
    for (ks_kv_t** pair = info->metadata; *pair != nullptr; ++pair) {
        if ((*pair)->key != nullptr && (*pair)->value != nullptr)
            printf("%s: %s\n", (*pair)->key, (*pair)->value);
    }
}

void TestPlayer::onStreamInfo(const ks_player_stream_info_t*, void*) {}

void TestPlayer::onRecordingStatus(const ks_player_recording_status_t* status, void*) {
    std::string line = "Recording status: ";
    line += recordingStatusName(status->status);
    line += ".";
    // Zero progress is left out: status 1 with progress 40 and no message gives "Recording status:
    // STARTED. Progress: 40."
    if (status->progress != 0) line += " Progress: " + std::to_string(status->progress) + ".";
    if (status->message != nullptr) {
        line += " Error: ";
        line += status->message;
    }
    printf("%s\n", line.c_str());
}

void TestPlayer::onLog(const char* text, void* clientData) {
    auto* self = static_cast<TestPlayer*>(clientData);
    if (self->options_.verbose) printf("[%d] %s", self->index_, text != nullptr ? text : "");
}
