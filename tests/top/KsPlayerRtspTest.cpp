// RTSP streams from ks_player_open to frames in the host's callbacks,
// against GStreamer's RTSP server: over UDP and interleaved TCP, decoding on
// and off, several players at once and several rounds.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ks_player.h"
#include "peers/RtspServerPeer.h"
#include "peers/SilentListener.h"
#include "top/PlayerLifeCheck.h"
#include "top/PlayerTestHost.h"

using kestrova::peers::RtspServerPeer;
using kestrova::playertest::playerConfig;
using Player = kestrova::playertest::PlayerTestHost;
namespace mounts = kestrova::peers::mounts;

namespace {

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
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Player> players(kPlayers);
        for (Player& player : players)
            ASSERT_NO_FATAL_FAILURE(player.start(
                playerConfig(c.rtpTransport, c.decoderMode, KS_PLAYER_PIXEL_FORMAT_BGR24), url));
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
                EXPECT_EQ(player.videoWidth, mounts::kLiveWidth);
                EXPECT_EQ(player.videoHeight, mounts::kLiveHeight);
            }
        }
        for (Player& player : players) player.destroy();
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
    ASSERT_NO_FATAL_FAILURE(player.start(playerConfig(1), server().url(mounts::kH264)));
    ASSERT_TRUE(player.waitVideoFrames(10));
    ks_player_pause(player.ctx);
    int heldAt;
    {
        std::lock_guard<std::mutex> lock(player.mutex);
        EXPECT_EQ(player.lastState(), IDLE);
        heldAt = player.videoFrames;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    {
        std::lock_guard<std::mutex> lock(player.mutex);
        EXPECT_EQ(player.videoFrames, heldAt);
    }
    ks_player_play(player.ctx);
    EXPECT_TRUE(player.waitVideoFrames(heldAt + 5));
    {
        std::lock_guard<std::mutex> lock(player.mutex);
        EXPECT_EQ(player.lastState(), PLAY_FROM_SERVER);
    }
    player.destroy();
}

// A jitter buffer of 500 ms: the host hears BUFFERING before the stream
// plays, frames keep coming while the length changes and the buffer goes
// away, and destroy ends its thread.
TEST_F(KsPlayerRtspControl, JitterBufferReportsBufferingThenPlaysThroughLengthChanges) {
    Player player;
    ks_player_config_t config = playerConfig(1, 3, KS_PLAYER_PIXEL_FORMAT_BGR24);
    config.jitter_buffer_ms = 500;
    ASSERT_NO_FATAL_FAILURE(player.start(config, server().url(mounts::kH264Aac)));
    ASSERT_TRUE(player.waitVideoFrames(10));
    {
        std::lock_guard<std::mutex> lock(player.mutex);
        const int buffering = player.indexOf(BUFFERING);
        const int playing = player.indexOf(PLAY_FROM_SERVER);
        ASSERT_GE(buffering, 0);
        ASSERT_GE(playing, 0);
        EXPECT_LT(buffering, playing);
        EXPECT_EQ(player.videoWidth, mounts::kLiveWidth);
    }
    for (unsigned length : {200u, 0u, 300u}) {
        int before;
        {
            std::lock_guard<std::mutex> lock(player.mutex);
            before = player.videoFrames;
        }
        ks_player_set_jitter_buffer_len(player.ctx, length);
        EXPECT_TRUE(player.waitVideoFrames(before + 10)) << "length " << length;
    }
    {
        std::lock_guard<std::mutex> lock(player.mutex);
        EXPECT_FALSE(player.sawState(STOPPED));
    }
    player.destroy();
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
    kestrova::test::SilentListener silent;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/none";
    ASSERT_NO_FATAL_FAILURE(player.start(playerConfig(1), url));
    ASSERT_TRUE(kestrova::playertest::pollUntil(
        [&] { return kestrova::playertest::connectsWaitingFor(silent.port()) == 1; }))
        << "the session never began its connect";
    // The connect has no limit of its own: a destroy that waited for it would
    // wait its whole clean-up bound, two minutes here, and return with the
    // connect still waiting.
    kestrova::playertest::DestroyWait longBound(std::chrono::minutes(2));
    auto start = std::chrono::steady_clock::now();
    player.destroy();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(kestrova::playertest::connectsWaitingFor(silent.port()), 0)
        << "destroy returned before the close ended the connect";
}

}  // namespace
