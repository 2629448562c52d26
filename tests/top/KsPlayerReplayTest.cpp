// Resuming a live RTSP stream from the frame cache, against GStreamer's
// RTSP server: a jump back into the cache pauses, ks_player_resume replays
// the held frames in order from the jump's second, and the live stream takes
// over where the cache ends, decoded throughout. A replay that
// ks_player_play runs on the caller's thread ends at once when another
// thread pauses or destroys the player, also where that thread played once
// more first (a play handed to the replay, which the pause takes back).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ks_player.h"
#include "peers/RtspServerPeer.h"

namespace mounts = kestrova::peers::mounts;

namespace {

// What the host heard, in order: a state, or a decoded video frame's time.
struct Event {
    int state;  // -1 for a frame
    long sec;
    long usec;
};

struct Host {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
    ks_player_time_range_t range = {};
    int wrongSize = 0;
    ks_player_context_t* ctx = nullptr;
    bool destroyed = false;  // test thread only
    // The next IDLE's callback calls ks_player_play.
    std::atomic<bool> playOnIdle{false};

    ~Host() {
        if (ctx != nullptr && !destroyed) ks_player_destroy(ctx);
    }

    template <typename Predicate>
    bool waitUntil(Predicate done, std::chrono::seconds timeout = std::chrono::seconds(90)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }
    // Index of the first event at or after `from` with that state, or -1.
    int find(int state, size_t from = 0) const {
        for (size_t i = from; i < events.size(); ++i)
            if (events[i].state == state) return static_cast<int>(i);
        return -1;
    }
    int framesAfter(size_t from) const {
        int count = 0;
        for (size_t i = from; i < events.size(); ++i) count += events[i].state < 0 ? 1 : 0;
        return count;
    }
};

void onState(int state, const ks_player_result_t*, void* clientData) {
    Host* host = static_cast<Host*>(clientData);
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        host->events.push_back({state, 0, 0});
    }
    host->changed.notify_all();
    if (state == OPENED || (state == IDLE && host->playOnIdle.exchange(false)))
        ks_player_play(host->ctx);
}

void onFrame(const ks_player_frame_t* frame, const ks_player_time_range_t* range, unsigned, void* clientData) {
    Host* host = static_cast<Host*>(clientData);
    if (frame->stream == nullptr || frame->stream->media_type != 1) return;
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        host->events.push_back({-1, static_cast<long>(frame->timestamp->tv_sec),
                                static_cast<long>(frame->timestamp->tv_usec)});
        if (range != nullptr) host->range = *range;
        if (frame->width != mounts::kLiveWidth || frame->height != mounts::kLiveHeight) ++host->wrongSize;
    }
    host->changed.notify_all();
}

// Opens the live stream, decoded, with a cache, playing from OPENED.
bool open(Host& host) {
    ks_player_config_t config = {};
    config.rtp_transport = 1;
    config.decoder_mode = 3;
    config.pixel_format = KS_PLAYER_PIXEL_FORMAT_BGR24;
    config.cache_size_mb = 16;
    config.client_data = &host;
    host.ctx = ks_player_create(&config);
    if (host.ctx == nullptr) return false;
    ks_player_callbacks_t table = {};
    table.on_frame = onFrame;
    table.on_state_changed = onState;
    ks_player_set_callbacks(host.ctx, &table);
    return ks_player_open(host.ctx, kestrova::peers::sharedRtspServer().url(mounts::kH264Aac).c_str(), 0.0f,
                          nullptr);
}

// Waits until the cache holds `held` seconds; the second `back` seconds
// before its newest frame, or 0. Jumps stay clear of the stream's start,
// whose frame times move once RTCP has synchronised them.
time_t secondBack(Host& host, int held, int back) {
    auto enough = [&] { return host.range.last.tv_sec - host.range.first.tv_sec >= held; };
    if (!host.waitUntil(enough, std::chrono::seconds(held + 120))) return 0;
    std::lock_guard<std::mutex> lock(host.mutex);
    return host.range.last.tv_sec - back;
}

bool before(const Event& a, const Event& b) { return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec); }

// The replay: frames from the jump's first key frame on, in order, about
// two seconds of them (15 frames a second), none newer than the cache held;
// then the live stream: no cached picture comes after a live one.
void check(Host& host, size_t jumped, time_t target, const Event& newest) {
    std::lock_guard<std::mutex> lock(host.mutex);
    int replay = host.find(PLAY_FROM_BUFFER, jumped);
    int live = host.find(PLAY_FROM_SERVER, jumped);
    ASSERT_GE(replay, 0);
    ASSERT_GT(live, replay);
    for (int i = replay + 1; i < live; ++i)
        EXPECT_LT(host.events[i].state, 0) << "state " << host.events[i].state << " inside the replay";
    // The replayed pictures are those the cache held at the jump: a picture
    // the decoder lets out late may follow the report that live play began.
    std::vector<Event> replayed;
    bool liveSeen = false;
    for (size_t i = replay + 1; i < host.events.size(); ++i) {
        if (host.events[i].state >= 0) continue;
        if (before(newest, host.events[i])) {
            liveSeen = true;
            continue;
        }
        EXPECT_FALSE(liveSeen) << "a cached picture after a live one, at " << i;
        replayed.push_back(host.events[i]);
    }
    ASSERT_GE(replayed.size(), 15u);
    // A key frame comes every second. The cache keeps frames as they arrived
    // and the replay starts at the first one of the jump's second; audio and
    // video each have their own time offset, so a video key frame stamped a
    // little before that second may arrive after that second's first audio.
    long first = replayed.front().sec * 1000000L + replayed.front().usec;
    EXPECT_GE(first, target * 1000000L - 500000L);
    EXPECT_LE(replayed.front().sec, target + 1);
    for (size_t i = 1; i < replayed.size(); ++i) EXPECT_TRUE(before(replayed[i - 1], replayed[i])) << i;
    EXPECT_EQ(0, host.wrongSize);
    EXPECT_EQ(-1, host.find(STOPPED));
}

class KsPlayerReplay : public kestrova::peers::RtspServerTest {};

TEST_F(KsPlayerReplay, ResumeOverACachedLiveStreamReplaysThenPlaysLive) {
    Host host;
    ASSERT_TRUE(open(host));

    // Four seconds in the cache, then two seconds back.
    time_t target = secondBack(host, 4, 2);
    ASSERT_NE(0, target);
    size_t beforeJump;
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        beforeJump = host.events.size();
    }
    ks_player_move_to_ts(host.ctx, target);
    size_t jumped;
    Event newest;
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        ASSERT_GE(host.events.size(), 2u);
        EXPECT_EQ(IDLE, host.events.back().state);
        // The jump into the cache pauses, and says so once.
        int idles = 0;
        for (size_t i = beforeJump; i < host.events.size(); ++i) idles += host.events[i].state == IDLE;
        EXPECT_EQ(1, idles);
        jumped = host.events.size();
        newest = {-1, static_cast<long>(host.range.last.tv_sec), static_cast<long>(host.range.last.tv_usec)};
    }

    ASSERT_TRUE(ks_player_resume(host.ctx, 1));
    ASSERT_TRUE(host.waitUntil([&] {
        int live = host.find(PLAY_FROM_SERVER, jumped);
        return live >= 0 && host.framesAfter(live) >= 10;
    }));
    check(host, jumped, target, newest);
}

// Where ks_player_play is called, and what another thread then does.
struct EndCase {
    const char* name;
    bool fromCallback;  // inside the IDLE callback of the jump, else a host thread of its own
    bool destroy;       // else a pause
    bool playFirst;     // the other thread plays once more before it pauses or destroys
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class KsPlayerReplayEnd : public kestrova::peers::RtspServerTest,
                          public ::testing::WithParamInterface<EndCase> {};

// Only a hang check: the replay has about ten seconds to go.
constexpr std::chrono::seconds kPromptly{4};

TEST_P(KsPlayerReplayEnd, AnotherThreadEndsTheReplayOfAPlayAtOnce) {
    const EndCase& c = GetParam();
    Host host;
    ASSERT_TRUE(open(host));
    time_t target = secondBack(host, 12, 10);
    ASSERT_NE(0, target);
    size_t jumped;
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        jumped = host.events.size();
    }
    std::future<void> play;
    if (c.fromCallback) {
        host.playOnIdle = true;
        play = std::async(std::launch::async, [&] { ks_player_move_to_ts(host.ctx, target); });
    } else {
        ks_player_move_to_ts(host.ctx, target);
        play = std::async(std::launch::async, [&] { ks_player_play(host.ctx); });
    }
    int replay = -1;
    ASSERT_TRUE(host.waitUntil([&] {
        replay = host.find(PLAY_FROM_BUFFER, jumped);
        return replay >= 0 && host.framesAfter(replay) >= 5;
    })) << "no replay";

    if (c.destroy) host.destroyed = true;
    // On a busy machine the replay may have run to its end, and the live
    // stream taken over, before the other thread comes to end it: what
    // follows holds for what the host heard from the moment it does.
    size_t ending;
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        ending = host.events.size();
    }
    std::future<void> end = std::async(std::launch::async, [&] {
        // Handed to the replay under way: the pause or destroy takes it back.
        if (c.playFirst) ks_player_play(host.ctx);
        if (c.destroy)
            ks_player_destroy(host.ctx);
        else
            ks_player_pause(host.ctx);
    });
    EXPECT_TRUE(end.wait_for(kPromptly) == std::future_status::ready) << "it waited for the replay";
    end.wait();
    size_t ended;
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        ended = host.events.size();
    }
    EXPECT_TRUE(play.wait_for(kPromptly) == std::future_status::ready) << "the replay went on";
    play.wait();
    if (c.playFirst && !c.destroy) std::this_thread::sleep_for(std::chrono::seconds(1));

    std::lock_guard<std::mutex> lock(host.mutex);
    // At most the frame the replay was handing over; the live stream did
    // not take over either (as it does where a replay runs to its end).
    EXPECT_LE(host.framesAfter(ended), 1);
    int live = host.find(PLAY_FROM_SERVER, replay);
    EXPECT_TRUE(live < 0 || static_cast<size_t>(live) < ending)
        << "the live stream took over after the replay was ended";
    EXPECT_EQ(-1, host.find(STOPPED));
    EXPECT_EQ(0, host.wrongSize);
}

INSTANTIATE_TEST_SUITE_P(Cases, KsPlayerReplayEnd,
                         ::testing::Values(EndCase{"PlayOnAHostThreadPaused", false, false, false},
                                           EndCase{"PlayInACallbackPaused", true, false, false},
                                           EndCase{"PlayOnAHostThreadDestroyed", false, true, false},
                                           EndCase{"PlayInACallbackDestroyed", true, true, false},
                                           EndCase{"PlayedAgainThenPaused", false, false, true},
                                           EndCase{"PlayedAgainInACallbackThenPaused", true, false, true}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

}  // namespace
