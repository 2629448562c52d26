// One player on an RTSP URL (RTP interleaved in the connection) that counts the
// decoded pictures it is given until the stream ends or the time is up. Run by
// bench/loss_bench.py, beside the ffmpeg CLI on the same server:
//   loss_bench_host URL [seconds=60] [log]
// (with "log", the player's log text goes to standard error).
// Prints "pictures <n> first_ms <ms from open to the first picture, -1 none>
// longest_gap_ms <longest wait between two pictures>".

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ks_player.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Count {
    std::mutex mutex;
    std::condition_variable changed;
    int pictures = 0;
    bool ended = false;
    Clock::time_point opened;
    Clock::time_point last;
    long long firstMs = -1;
    long long longestGapMs = 0;
    ks_player_context_t* ctx = nullptr;
};

void onFrame(const ks_player_frame_t* frame, const ks_player_time_range_t*, unsigned, void* data) {
    Count* count = static_cast<Count*>(data);
    if (frame->stream == nullptr || frame->stream->media_type != 1 || frame->width == 0) return;
    std::lock_guard<std::mutex> lock(count->mutex);
    Clock::time_point now = Clock::now();
    if (count->pictures == 0) {
        count->firstMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - count->opened).count();
    } else {
        count->longestGapMs = std::max<long long>(
            count->longestGapMs, std::chrono::duration_cast<std::chrono::milliseconds>(now - count->last).count());
    }
    count->last = now;
    ++count->pictures;
}

void onState(int state, const ks_player_result_t*, void* data) {
    Count* count = static_cast<Count*>(data);
    if (state == OPENED) ks_player_play(count->ctx);
    if (state == STOPPED) {
        std::lock_guard<std::mutex> lock(count->mutex);
        count->ended = true;
        count->changed.notify_all();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s URL [seconds]\n", argv[0]);
        return 2;
    }
    int seconds = argc > 2 ? atoi(argv[2]) : 60;
    Count count;
    ks_player_config_t config = {};
    config.rtp_transport = 0;
    config.decoder_mode = 2;
    config.pixel_format = KS_PLAYER_PIXEL_FORMAT_YUV420P;
    config.client_data = &count;
    count.ctx = ks_player_create(&config);
    ks_player_callbacks_t callbacks = {};
    callbacks.on_frame = onFrame;
    callbacks.on_state_changed = onState;
    if (argc > 3) callbacks.on_log = [](const char* text, void*) { fputs(text, stderr); };
    ks_player_set_callbacks(count.ctx, &callbacks);
    count.opened = Clock::now();
    if (!ks_player_open(count.ctx, argv[1], 0.0f, nullptr)) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    {
        std::unique_lock<std::mutex> lock(count.mutex);
        count.changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return count.ended; });
    }
    ks_player_destroy(count.ctx);
    std::lock_guard<std::mutex> lock(count.mutex);
    printf("pictures %d first_ms %lld longest_gap_ms %lld\n", count.pictures, count.firstMs, count.longestGapMs);
    return 0;
}
