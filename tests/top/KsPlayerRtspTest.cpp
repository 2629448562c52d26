// RTSP streams from ks_player_open to frames in the host's callbacks,
// against GStreamer's RTSP server: over UDP and interleaved TCP, decoding on
// and off, several players at once and several rounds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ks_player.h"
#include "peers/RtspServerPeer.h"
#include "peers/SilentListener.h"

using kestrova::peers::RtspServerPeer;
namespace mounts = kestrova::peers::mounts;

namespace {

struct Player {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> states;
    int videoFrames = 0;
    int audioFrames = 0;
    int lastWidth = 0;
    int lastHeight = 0;
    ks_player_context_t* ctx = nullptr;

    template <typename Predicate>
    bool waitUntil(Predicate done, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }
    bool sawState(int state) {
        for (int s : states)
            if (s == state) return true;
        return false;
    }
};

void onState(int state, const ks_player_result_t*, void* clientData) {
    Player* player = static_cast<Player*>(clientData);
    {
        std::lock_guard<std::mutex> lock(player->mutex);
        player->states.push_back(state);
    }
    player->changed.notify_all();
    // As a host does: play from the OPENED callback.
    if (state == OPENED) ks_player_play(player->ctx);
}

void onFrame(const ks_player_frame_t* frame, const ks_player_time_range_t*, unsigned,
             void* clientData) {
    Player* player = static_cast<Player*>(clientData);
    {
        std::lock_guard<std::mutex> lock(player->mutex);
        if (frame->stream != nullptr && frame->stream->media_type == 1) {
            ++player->videoFrames;
            player->lastWidth = frame->width;
            player->lastHeight = frame->height;
        } else {
            ++player->audioFrames;
        }
    }
    player->changed.notify_all();
}

ks_player_callbacks_t callbacks() {
    ks_player_callbacks_t table = {};
    table.on_frame = onFrame;
    table.on_state_changed = onState;
    return table;
}

struct Case {
    const char* name;
    int rtpTransport;  // 1 UDP, 0 TCP
    int decoderMode;   // 0 none, 3 software one thread
};

class KsPlayerRtsp : public kestrova::peers::RtspServerTest,
                     public ::testing::WithParamInterface<Case> {};

TEST_P(KsPlayerRtsp, PlayersGetFramesOverRounds) {
    const Case& c = GetParam();
    const int kPlayers = 3;
    const int kRounds = 2;
    std::string url = server().url(mounts::kH264Aac);
    ks_player_callbacks_t table = callbacks();
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Player> players(kPlayers);
        for (Player& player : players) {
            ks_player_config_t config = {};
            config.rtp_transport = c.rtpTransport;
            config.decoder_mode = c.decoderMode;
            config.pixel_format = KS_PLAYER_PIXEL_FORMAT_BGR24;
            config.client_data = &player;
            player.ctx = ks_player_create(&config);
            ASSERT_NE(player.ctx, nullptr);
            ks_player_set_callbacks(player.ctx, &table);
            ASSERT_TRUE(ks_player_open(player.ctx, url.c_str(), 0.0f, nullptr));
        }
        for (Player& player : players) {
            EXPECT_TRUE(player.waitUntil([&] {
                return player.videoFrames >= 20 && player.audioFrames >= 5;
            })) << c.name << " round " << round << ": " << player.videoFrames << " video, "
                << player.audioFrames << " audio";
            std::lock_guard<std::mutex> lock(player.mutex);
            EXPECT_TRUE(player.sawState(OPENING));
            EXPECT_TRUE(player.sawState(OPENED));
            EXPECT_TRUE(player.sawState(PLAY_FROM_SERVER));
            EXPECT_FALSE(player.sawState(STOPPED));
            if (c.decoderMode != 0) {
                EXPECT_EQ(player.lastWidth, mounts::kLiveWidth);
                EXPECT_EQ(player.lastHeight, mounts::kLiveHeight);
            }
        }
        for (Player& player : players) ks_player_destroy(player.ctx);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, KsPlayerRtsp,
                         ::testing::Values(Case{"udp_decoded", 1, 3}, Case{"tcp_decoded", 0, 3},
                                           Case{"udp_raw", 1, 0}, Case{"tcp_raw", 0, 0}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

class KsPlayerRtspControl : public kestrova::peers::RtspServerTest {};

TEST_F(KsPlayerRtspControl, PauseHoldsFramesAndPlayResumesLive) {
    Player player;
    ks_player_config_t config = {};
    config.rtp_transport = 1;
    config.client_data = &player;
    player.ctx = ks_player_create(&config);
    ks_player_callbacks_t table = callbacks();
    ks_player_set_callbacks(player.ctx, &table);
    ASSERT_TRUE(ks_player_open(player.ctx, server().url(mounts::kH264).c_str(), 0.0f, nullptr));
    ASSERT_TRUE(player.waitUntil([&] { return player.videoFrames >= 10; }));
    ks_player_pause(player.ctx);
    int heldAt;
    {
        std::lock_guard<std::mutex> lock(player.mutex);
        EXPECT_EQ(player.states.back(), IDLE);
        heldAt = player.videoFrames;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    {
        std::lock_guard<std::mutex> lock(player.mutex);
        EXPECT_EQ(player.videoFrames, heldAt);
    }
    ks_player_play(player.ctx);
    EXPECT_TRUE(player.waitUntil([&] { return player.videoFrames >= heldAt + 5; }));
    {
        std::lock_guard<std::mutex> lock(player.mutex);
        EXPECT_EQ(player.states.back(), PLAY_FROM_SERVER);
    }
    ks_player_destroy(player.ctx);
}

// A jitter buffer of 500 ms: the host hears BUFFERING before the stream
// plays, frames keep coming while the length changes and the buffer goes
// away, and destroy ends its thread.
TEST_F(KsPlayerRtspControl, JitterBufferReportsBufferingThenPlaysThroughLengthChanges) {
    Player player;
    ks_player_config_t config = {};
    config.rtp_transport = 1;
    config.decoder_mode = 3;
    config.pixel_format = KS_PLAYER_PIXEL_FORMAT_BGR24;
    config.jitter_buffer_ms = 500;
    config.client_data = &player;
    player.ctx = ks_player_create(&config);
    ks_player_callbacks_t table = callbacks();
    ks_player_set_callbacks(player.ctx, &table);
    ASSERT_TRUE(ks_player_open(player.ctx, server().url(mounts::kH264Aac).c_str(), 0.0f, nullptr));
    ASSERT_TRUE(player.waitUntil([&] { return player.videoFrames >= 10; }));
    {
        std::lock_guard<std::mutex> lock(player.mutex);
        auto buffering = std::find(player.states.begin(), player.states.end(), BUFFERING);
        auto playing = std::find(player.states.begin(), player.states.end(), PLAY_FROM_SERVER);
        ASSERT_NE(buffering, player.states.end());
        ASSERT_NE(playing, player.states.end());
        EXPECT_LT(buffering, playing);
        EXPECT_EQ(player.lastWidth, mounts::kLiveWidth);
    }
    for (unsigned length : {200u, 0u, 300u}) {
        int before;
        {
            std::lock_guard<std::mutex> lock(player.mutex);
            before = player.videoFrames;
        }
        ks_player_set_jitter_buffer_len(player.ctx, length);
        EXPECT_TRUE(player.waitUntil([&] { return player.videoFrames >= before + 10; }))
            << "length " << length;
    }
    {
        std::lock_guard<std::mutex> lock(player.mutex);
        EXPECT_FALSE(player.sawState(STOPPED));
    }
    ks_player_destroy(player.ctx);
}

// The host is still inside its OPENED callback (and makes a control call
// from it) when another thread pauses: the pause's IDLE is delivered by the
// thread already delivering, after OPENED, and the pause returns only once
// the host heard it.
struct SlowOpenedHost {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> states;
    bool inOpened = false;
    bool pausing = false;
    ks_player_context_t* ctx = nullptr;
};

void slowOpenedState(int state, const ks_player_result_t*, void* clientData) {
    auto* host = static_cast<SlowOpenedHost*>(clientData);
    std::unique_lock<std::mutex> lock(host->mutex);
    host->states.push_back(state);
    if (state != OPENED) return;
    host->inOpened = true;
    host->changed.notify_all();
    host->changed.wait_for(lock, std::chrono::seconds(5), [host] { return host->pausing; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ks_player_play(host->ctx);  // borrows the lock the pausing thread holds
}

TEST_F(KsPlayerRtspControl, PauseWhileTheHostHearsOpenedReturnsAfterItsIdle) {
    SlowOpenedHost host;
    ks_player_config_t config = {};
    config.rtp_transport = 1;
    config.client_data = &host;
    host.ctx = ks_player_create(&config);
    ks_player_callbacks_t table = {};
    table.on_state_changed = slowOpenedState;
    ks_player_set_callbacks(host.ctx, &table);
    ASSERT_TRUE(ks_player_open(host.ctx, server().url(mounts::kH264).c_str(), 0.0f, nullptr));
    {
        std::unique_lock<std::mutex> lock(host.mutex);
        ASSERT_TRUE(host.changed.wait_for(lock, std::chrono::seconds(20), [&] { return host.inOpened; }));
        host.pausing = true;
        host.changed.notify_all();
    }
    ks_player_pause(host.ctx);
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        ASSERT_FALSE(host.states.empty());
        EXPECT_EQ(host.states.back(), IDLE);
    }
    ks_player_destroy(host.ctx);
}

// A host that never answers the connect (a loopback listener whose accept
// queue is full): destroy does not wait for it; the close ends the connect,
// so the session ends with the destroy.
TEST(KsPlayerRtspConnect, DestroyReturnsWhileConnecting) {
    Player player;
    ks_player_config_t config = {};
    config.rtp_transport = 1;
    config.client_data = &player;
    player.ctx = ks_player_create(&config);
    ks_player_callbacks_t table = callbacks();
    ks_player_set_callbacks(player.ctx, &table);
    kestrova::test::SilentListener silent;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/none";
    ASSERT_TRUE(ks_player_open(player.ctx, url.c_str(), 0.0f, nullptr));
    player.waitUntil([&] { return player.sawState(OPENING); }, std::chrono::seconds(5));
    auto start = std::chrono::steady_clock::now();
    ks_player_destroy(player.ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
