// Time from ks_player_open to the first frame callback, over a number of
// opens one after another. Run by hand (bench/rtsp_bench.py runs it):
//   first_frame_bench URL [opens=20] [decoder_mode=3]
// Prints one line per open and "median_ms <value>".

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "BenchMeasure.h"
#include "ks_player.h"

namespace {

// State of one open, shared by main and the player's callbacks through client_data. The mutex
// guards seen and at; ctx is filled in before the callbacks are set, so onState can use it.
struct Waiter {
    std::mutex mutex;
    std::condition_variable gotFrame;
    bool seen = false;
    kestrova::bench::Clock::time_point at;
    ks_player_context_t* ctx = nullptr;
};

void onFrame(const ks_player_frame_t* frame, const ks_player_time_range_t*, unsigned, void* data) {
    Waiter* waiter = static_cast<Waiter*>(data);
    if (frame->stream == nullptr || frame->stream->media_type != 1) return;
    std::lock_guard<std::mutex> lock(waiter->mutex);
    // Later frames are ignored, so at keeps the arrival of the first one.
    if (waiter->seen) return;
    waiter->seen = true;
    waiter->at = kestrova::bench::Clock::now();
    waiter->gotFrame.notify_all();
}

void onState(int state, const ks_player_result_t*, void* data) {
    // Playback is requested from the callback as soon as the state is OPENED, so the time this
    // takes is part of the measured span.
    if (state == OPENED) ks_player_play(static_cast<Waiter*>(data)->ctx);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s URL [opens] [decoder_mode]\n", argv[0]);
        return 2;
    }
    int opens = argc > 2 ? atoi(argv[2]) : 20;
    int decoderMode = argc > 3 ? atoi(argv[3]) : 3;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<double> times;
    for (int i = 0; i < opens; ++i) {
        Waiter waiter;
        ks_player_config_t config = {};
        config.rtp_transport = 1;
        config.decoder_mode = decoderMode;
        config.pixel_format = KS_PLAYER_PIXEL_FORMAT_BGR24;
        config.client_data = &waiter;
        waiter.ctx = ks_player_create(&config);
        ks_player_callbacks_t callbacks = {};
        callbacks.on_frame = onFrame;
        callbacks.on_state_changed = onState;
        ks_player_set_callbacks(waiter.ctx, &callbacks);
        // The clock starts after the player is created and configured, which leaves that set-up
        // out of the result.
        auto start = kestrova::bench::Clock::now();
        ks_player_open(waiter.ctx, argv[1], 0.0f, nullptr);
        bool seen;
        {
            std::unique_lock<std::mutex> lock(waiter.mutex);
            // The predicate covers a frame that arrived before the wait began as well as spurious
            // wake-ups; after 20 seconds without one, seen is false.
            seen = waiter.gotFrame.wait_for(lock, std::chrono::seconds(20),
                                            [&] { return waiter.seen; });
        }
        // The player goes first, while the waiter its callbacks point to still exists.
        ks_player_destroy(waiter.ctx);
        if (!seen) {
            printf("open %d: no frame\n", i);
            continue;
        }
        double ms = kestrova::bench::millis(waiter.at - start);
        printf("open %d: %.1f ms\n", i, ms);
        times.push_back(ms);
    }
    if (times.empty()) return 1;
    // Opens without a frame are not in times. With 20 samples the index is 0.5 * 19 + 0.5 = 10,
    // the upper of the two middle ones, so the printed value is a measured time and not a mean.
    printf("median_ms %.1f\n", kestrova::bench::percentile(times, 0.5));
    return 0;
}
