#pragma once
// A host of one player in tests that play a URL: creates the player from a configuration, sets
// its callbacks, opens the URL, plays from the OPENED callback as a host does, and keeps what
// the callbacks report (states with their results, frames, sizes, frame times) for the test to
// wait on and check. The callbacks come on the player's threads; read the record under `mutex`.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ks_player.h"
#include "peers/TestSecrets.h"

namespace kestrova::playertest {

// A configuration with the given RTP transport (1 UDP, 0 interleaved), decoder mode (0 none,
// 3 software on one thread) and pixel format; no cache, no jitter buffer.
inline ks_player_config_t playerConfig(int rtpTransport, int decoderMode = 0,
                                       int pixelFormat = KS_PLAYER_PIXEL_FORMAT_NATIVE) {
    ks_player_config_t config = {};
    config.rtp_transport = rtpTransport;
    config.decoder_mode = decoderMode;
    config.pixel_format = pixelFormat;
    return config;
}

class PlayerTestHost {
public:
    struct StateChange {
        int state;
        int code;
        std::string message;
    };

    PlayerTestHost() = default;
    PlayerTestHost(const PlayerTestHost&) = delete;
    PlayerTestHost& operator=(const PlayerTestHost&) = delete;
    ~PlayerTestHost() { destroy(); }

    // Keeps the player's log lines for the secrets scan under this name (see keepLogText).
    void keepLogAs(const char* source) { logSource_ = source; }

    // Creates the player and sets the callbacks; the configuration's client data becomes this
    // host. Use with ASSERT_NO_FATAL_FAILURE.
    void create(ks_player_config_t config) {
        config.client_data = this;
        ctx = ks_player_create(&config);
        ASSERT_NE(ctx, nullptr);
        ks_player_callbacks_t table = {};
        table.on_frame = onFrame;
        table.on_state_changed = onState;
        table.on_recording_status = onRecordingStatus;
        if (logSource_ != nullptr) table.on_log = onLog;
        ks_player_set_callbacks(ctx, &table);
    }

    // Creates the player (see create) and opens the URL live. Use with ASSERT_NO_FATAL_FAILURE.
    void start(const ks_player_config_t& config, const std::string& url) {
        ASSERT_NO_FATAL_FAILURE(create(config));
        ASSERT_TRUE(ks_player_open(ctx, url.c_str(), 0.0f, nullptr)) << url;
    }

    // Destroys the player once; the record stays readable.
    void destroy() {
        if (ctx == nullptr || destroyed_) return;
        destroyed_ = true;
        ks_player_destroy(ctx);
    }

    // Waits until the predicate, called under `mutex`, holds; false on time-out.
    template <typename Predicate>
    bool waitUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }
    bool waitVideoFrames(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitUntil([&] { return videoFrames >= count; }, timeout);
    }
    bool waitFrames(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitUntil([&] { return frames >= count; }, timeout);
    }

    // Under `mutex`: the position of the first report of the state, -1 when none came.
    int indexOf(int state) const {
        for (size_t i = 0; i < states.size(); ++i)
            if (states[i].state == state) return static_cast<int>(i);
        return -1;
    }
    bool sawState(int state) const { return indexOf(state) >= 0; }
    int lastState() const { return states.empty() ? -1 : states.back().state; }

    // Copies taken under `mutex`.
    int videoFrameCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return videoFrames;
    }
    int frameCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }

    ks_player_context_t* ctx = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<StateChange> states;
    int frames = 0;         // every frame, audio and video
    int videoFrames = 0;    // frames of a video stream
    int audioFrames = 0;    // the others
    int width = 0;          // of the last frame of any kind
    int videoWidth = 0;     // of the last video frame
    int videoHeight = 0;
    std::vector<timeval> times;  // of the frames that carry one, in order
    std::vector<int> recordingStatuses;  // each status a recording reported, in order

private:
    static void onState(int state, const ks_player_result_t* result, void* clientData) {
        auto* host = static_cast<PlayerTestHost*>(clientData);
        {
            std::lock_guard<std::mutex> lock(host->mutex);
            host->states.push_back({state, result != nullptr ? result->code : 0,
                                    result != nullptr ? result->message : ""});
        }
        host->changed.notify_all();
        if (state == OPENED) ks_player_play(host->ctx);
    }

    static void onFrame(const ks_player_frame_t* frame, const ks_player_time_range_t*, unsigned,
                        void* clientData) {
        auto* host = static_cast<PlayerTestHost*>(clientData);
        {
            std::lock_guard<std::mutex> lock(host->mutex);
            ++host->frames;
            host->width = frame->width;
            if (frame->stream != nullptr && frame->stream->media_type == 1) {
                ++host->videoFrames;
                host->videoWidth = frame->width;
                host->videoHeight = frame->height;
            } else {
                ++host->audioFrames;
            }
            if (frame->timestamp != nullptr) host->times.push_back(*frame->timestamp);
        }
        host->changed.notify_all();
    }

    static void onRecordingStatus(const ks_player_recording_status_t* status, void* clientData) {
        auto* host = static_cast<PlayerTestHost*>(clientData);
        {
            std::lock_guard<std::mutex> lock(host->mutex);
            host->recordingStatuses.push_back(status->status);
        }
        host->changed.notify_all();
    }

    static void onLog(const char* text, void* clientData) {
        peers::secrets::keepLogText(static_cast<PlayerTestHost*>(clientData)->logSource_, text);
    }

    const char* logSource_ = nullptr;
    bool destroyed_ = false;
};

}  // namespace kestrova::playertest
