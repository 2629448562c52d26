// Many contexts driven at random (seeded) by several host threads while the
// callbacks call back into the player. Fails when a call hangs (watchdog),
// when two control operations of one producer run at once on different
// threads, when two callbacks of one context run at once, or when a
// callback arrives after ks_player_destroy has returned. Meant to run clean
// under ThreadSanitizer too. KS_STRESS_SECONDS lengthens it.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ks_player.h"
#include "top/ScriptedProducerImpl.h"

namespace {

using namespace std::chrono_literals;

// Several host threads run a seeded random mix of create, open, control and destroy calls on a
// shared set of slots, while the callbacks of each context make control calls of their own. Every
// callback passes through a guard that counts overlaps within one context and arrivals after its
// destroy has returned. The test waits for the host threads and then for the producers to go, and
// only then reads these counters. They are shared by all contexts and are not reset, so they hold
// totals for the process.
std::atomic<int> concurrentCallbacks{0};
std::atomic<int> callbacksAfterDestroy{0};
std::atomic<int> callbackCalls{0};

// The host's view of one context.
struct Player {
    ks_player_context_t* ctx = nullptr;
    // Its session may play a whole stream inside the OPENED callback, holding
    // the control lock for as long as it lasts: host threads leave it alone
    // apart from destroying it.
    bool blocking = false;
    std::atomic<bool> destroyed{false};
    std::atomic<unsigned> random{1};
    std::mutex mutex;  // guards owner and depth
    std::thread::id owner;
    int depth = 0;

    // The atomic add gives each caller its own step, so callbacks on different threads can draw
    // without a lock; the shifts and the multiply then mix the bits. From 1 the draw is
    // 0x2C19FDDE, and the next one starts at 0x9E3779BA.
    unsigned next() {
        unsigned value = random.fetch_add(0x9E3779B9u);
        value ^= value >> 15;
        value *= 0x2C1B3C6Du;
        return value ^ (value >> 12);
    }
    // Nesting on one thread is allowed, since a control call made in a callback may report a state
    // on that same thread. Only a second thread arriving while depth is above 0 counts as an
    // overlap.
    void enter() {
        if (destroyed) ++callbacksAfterDestroy;
        std::lock_guard<std::mutex> lock(mutex);
        if (depth > 0 && owner != std::this_thread::get_id()) ++concurrentCallbacks;
        owner = std::this_thread::get_id();
        ++depth;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mutex);
        --depth;
    }
    // The host's own code is not running while it waits in a player call.
    int suspend() {
        // With depth at 0, callbacks on other threads are not counted as overlaps while this one
        // waits in the player. The caller must hand the returned depth to resume.
        std::lock_guard<std::mutex> lock(mutex);
        int saved = depth;
        depth = 0;
        return saved;
    }
    void resume(int saved) {
        std::lock_guard<std::mutex> lock(mutex);
        // A depth above 0 under another owner means that another thread's callback is still
        // running as this one goes back to host code.
        if (depth > 0 && owner != std::this_thread::get_id()) ++concurrentCallbacks;
        owner = std::this_thread::get_id();
        depth = saved;
    }
};

// Ties enter and leave to a scope, so leave runs on every way out of a callback.
struct Callback {
    explicit Callback(void* data) : player(static_cast<Player*>(data)) { player->enter(); }
    ~Callback() { player->leave(); }
    Player* player;
};

// One control call from inside a callback.
void callBack(Player* p, unsigned choice) {
    ++callbackCalls;
    int saved = p->suspend();
    // The remainder picks the call and higher bits pick its argument: 22 gives case 2 with bit 16
    // set, so resume forwards, while 2 gives resume backwards.
    switch (choice % 10) {
        case 0: ks_player_play(p->ctx); break;
        case 1: ks_player_pause(p->ctx); break;
        case 2: ks_player_resume(p->ctx, choice & 16 ? 1 : -1); break;
        case 3: ks_player_set_step_mode(p->ctx, choice & 32); break;
        case 4: ks_player_set_playback_speed(p->ctx, choice & 64 ? 2.0f : 1.0f); break;
        case 5: ks_player_set_jitter_buffer_len(p->ctx, choice & 128 ? 4 : 0); break;
        case 6: ks_player_move_to_ts(p->ctx, 1000); break;
        case 7: ks_player_start_recording(p->ctx, "stress.mov", nullptr); break;
        case 8: ks_player_end_recording(p->ctx); break;
        default: ks_player_play(p->ctx); break;
    }
    p->resume(saved);
}

void onFrame(const ks_player_frame_t*, const ks_player_time_range_t*, unsigned, void* data) {
    Callback cb(data);
    unsigned r = cb.player->next();
    // One frame in eight calls back. The shift drops the bits just tested, so they don't bias the
    // choice: 176 passes the test and hands on 22.
    if (r % 8 == 0) callBack(cb.player, r >> 3);
}

void onState(int state, const ks_player_result_t*, void* data) {
    Callback cb(data);
    Player* p = cb.player;
    // Both calls below can report further states before they return, so the depth is set aside
    // around them.
    int saved = p->suspend();
    if (state == OPENED) ks_player_play(p->ctx);
    if (state == PLAY_FROM_SERVER) ks_player_start_recording(p->ctx, "stress.mov", nullptr);
    p->resume(saved);
    unsigned r = p->next();
    if (r % 4 == 0) callBack(p, r >> 2);
}

void onRecording(const ks_player_recording_status_t*, void* data) {
    Callback cb(data);
    unsigned r = cb.player->next();
    // The fixed choice 8 is end_recording, so a recording may be ended from inside its own status
    // callback.
    if (r % 3 == 0) callBack(cb.player, 8);
}

void onLog(const char*, void* data) { Callback cb(data); }

// The order matters: control draws from the first four only, and host alone can pick the blocking
// one, which it then marks on the player.
const char* const kUrls[] = {"scripted:loop", "scripted:stops", "scripted:fails",
                             "gopher://none", "scripted:blocking"};

struct Slot {
    std::shared_mutex gate;  // control calls shared, create and destroy exclusive
    Player* player = nullptr;
};

class Workload {
public:
    Workload(int slots, int threads, double seconds, unsigned seed)
        : slots_(slots), threads_(threads), seconds_(seconds), seed_(seed) {}

    void run() {
        std::vector<std::thread> hosts;
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds_));
        for (int t = 0; t < threads_; ++t)
            hosts.emplace_back([this, t, deadline] { host(seed_ + t, deadline); });
        for (auto& h : hosts) h.join();
        // The host threads are joined, so no gate is needed here.
        for (Slot& slot : slots_) destroy(slot);
    }

    ~Workload() {
        for (Player* p : all_) delete p;
    }

private:
    Player* create(std::mt19937& rng) {
        ks_player_config_t config = {1, 3, 2, 1, 0, nullptr};
        config.jitter_buffer_ms = rng() % 3 == 0 ? 5 : 0;
        auto* p = new Player;
        p->random = rng();
        config.client_data = p;
        p->ctx = ks_player_create(&config);
        ks_player_callbacks_t callbacks = {};
        callbacks.on_frame = onFrame;
        callbacks.on_state_changed = onState;
        callbacks.on_recording_status = onRecording;
        callbacks.on_log = onLog;
        ks_player_set_callbacks(p->ctx, &callbacks);
        // The caller's gate covers one slot only, and threads may be creating players in other
        // slots at the same time.
        std::lock_guard<std::mutex> lock(allMutex_);
        all_.push_back(p);
        return p;
    }

    void destroy(Slot& slot) {
        if (slot.player == nullptr) return;
        ks_player_destroy(slot.player->ctx);
        // Set only after the call has returned, because callbacks that arrive while destroy is
        // still running are allowed.
        slot.player->destroyed = true;
        slot.player = nullptr;
    }

    void control(Player* p, std::mt19937& rng) {
        switch (rng() % 12) {
            case 0: ks_player_open(p->ctx, kUrls[rng() % 4], 1.0f, nullptr); break;
            case 1: ks_player_play(p->ctx); break;
            case 2: ks_player_pause(p->ctx); break;
            case 3: ks_player_resume(p->ctx, rng() % 2 ? 1 : -1); break;
            case 4: ks_player_set_step_mode(p->ctx, rng() % 2); break;
            case 5: ks_player_set_playback_speed(p->ctx, 0.5f); break;
            case 6: ks_player_set_jitter_buffer_len(p->ctx, rng() % 2 ? 3 : 0); break;
            case 7: ks_player_move_to_ts(p->ctx, 77); break;
            case 8: ks_player_start_recording(p->ctx, "host.mov", nullptr); break;
            case 9: ks_player_end_recording(p->ctx); break;
            case 10: ks_player_store(p->ctx, kUrls[rng() % 4], "/archive"); break;
            default: ks_player_play(p->ctx); break;
        }
    }

    void host(unsigned seed, std::chrono::steady_clock::time_point deadline) {
        std::mt19937 rng(seed);
        while (std::chrono::steady_clock::now() < deadline) {
            Slot& slot = slots_[rng() % slots_.size()];
            unsigned action = rng() % 100;
            // Of 100 draws, 0 to 8 replace the player, 9 to 11 leave the slot empty and the other
            // 88 make a control call.
            if (action < 12) {
                std::unique_lock<std::shared_mutex> lock(slot.gate);
                destroy(slot);
                if (action < 9) {
                    slot.player = create(rng);
                    const char* url = kUrls[rng() % 5];
                    slot.player->blocking = std::string(url) == "scripted:blocking";
                    ks_player_open(slot.player->ctx, url, 1.0f, nullptr);
                }
            } else {
                std::shared_lock<std::shared_mutex> lock(slot.gate);
                // A control call on a blocking player could wait for the control lock with the
                // gate held shared, and the destroy that ends the stream needs the gate
                // exclusively.
                if (slot.player != nullptr && !slot.player->blocking) control(slot.player, rng);
            }
            if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
        }
    }

    // Sized once in the constructor: a Slot holds a mutex and cannot be moved, so the vector must
    // not grow.
    std::vector<Slot> slots_;
    int threads_;
    double seconds_;
    unsigned seed_;
    std::mutex allMutex_;
    std::vector<Player*> all_;  // kept to the end: late callbacks are detected, not crashes
};

TEST(KsPlayerStress, RandomControlAndDestroyWhileCallbacksCallBack) {
    const char* env = getenv("KS_STRESS_SECONDS");
    double seconds = env != nullptr ? atof(env) : 3.0;
    const char* seedText = getenv("KS_STRESS_SEED");
    unsigned seed = seedText != nullptr ? static_cast<unsigned>(atol(seedText)) : 20261216u;
    ScriptedFactory factory;
    Script blocking;
    blocking.mode = ScriptMode::BlockingPlay;
    factory.setScript("scripted:blocking", blocking);
    Script stops;
    stops.mode = ScriptMode::StopsByItself;
    stops.framesBeforeStop = 30;
    factory.setScript("scripted:stops", stops);
    Script fails;
    fails.mode = ScriptMode::FailsToOpen;
    factory.setScript("scripted:fails", fails);

    {
        Workload workload(24, 4, seconds, seed);
        auto done = std::async(std::launch::async, [&] { workload.run(); });
        // A hang has to abort, because the destructor of a future from std::async waits for its
        // task and a plain test failure would hang too. The default 3 seconds allow 93 in all.
        if (done.wait_for(std::chrono::duration<double>(seconds + 90)) !=
            std::future_status::ready) {
            fprintf(stderr, "player stress (seed %u): hang, no progress\n", seed);
            fflush(stderr);
            std::abort();
        }
        done.get();
        // Waited for while the workload is alive, since sessions still ending hold pointers to the
        // players its destructor deletes.
        ASSERT_TRUE(waitForScriptedProducersGone(60)) << "sessions never ended, seed " << seed;
    }
    EXPECT_EQ(concurrentCallbacks, 0) << "seed " << seed;
    EXPECT_EQ(callbacksAfterDestroy, 0) << "seed " << seed;
    EXPECT_EQ(ScriptedProducerImpl::overlaps(), 0) << "seed " << seed;
    // These two lower limits keep a run that did hardly anything from passing.
    EXPECT_GT(callbackCalls, 100) << "the callbacks hardly called back";
    EXPECT_GT(factory.records().size(), 20u);
}

}  // namespace
