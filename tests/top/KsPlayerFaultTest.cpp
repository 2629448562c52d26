// Faults of the network end to end, through the player's C interface: a lossy, reordering
// path that the stream must survive with its loss counted right, and servers that die in
// the middle of a stream, after which the player says so and goes away cleanly.

#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ks_player.h"
#include "peers/FakeWsStreamServer.h"
#include "peers/MediaFixtures.h"
#include "peers/MjpegServerPeer.h"
#include "peers/RtspServerPeer.h"
#include "peers/TestSecrets.h"
#include "top/PlayerLifeCheck.h"

using kestrova::peers::FakeWsStreamServer;
using kestrova::peers::MjpegServerPeer;
using kestrova::peers::RtspServerPeer;
namespace mounts = kestrova::peers::mounts;
namespace secrets = kestrova::peers::secrets;
using namespace std::chrono_literals;

namespace {

int threadCount() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

struct StateChange {
    int state;
    int code;
};

// What the host sees of one player; the callbacks come on the player's threads.
struct Player {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<StateChange> states;
    int decodedFrames = 0;
    ks_player_context_t* ctx = nullptr;

    explicit Player(int rtpTransport, int decoderMode = 3) {
        ks_player_config_t config = {};
        config.rtp_transport = rtpTransport;
        config.decoder_mode = decoderMode;
        config.pixel_format = KS_PLAYER_PIXEL_FORMAT_BGR24;
        config.client_data = this;
        ctx = ks_player_create(&config);
        ks_player_callbacks_t table = {};
        table.on_frame = onFrame;
        table.on_state_changed = onState;
        table.on_log = [](const char* text, void*) {
            secrets::keepLogText("KsPlayerFaultTest", text);
        };
        ks_player_set_callbacks(ctx, &table);
    }
    ~Player() {
        if (ctx != nullptr) ks_player_destroy(ctx);
    }

    template <typename Predicate>
    bool waitUntil(Predicate done, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }
    bool waitFrames(int count, std::chrono::milliseconds timeout = 20s) {
        return waitUntil([&] { return decodedFrames >= count; }, timeout);
    }
    int frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return decodedFrames;
    }
    bool saw(int state) {
        for (const StateChange& s : states)
            if (s.state == state) return true;
        return false;
    }
    std::string history() {
        std::string text;
        for (const StateChange& s : states)
            text += std::string(ks_player_state_name(s.state)) + "(" + std::to_string(s.code) +
                    ") ";
        return text;
    }

    static void onState(int state, const ks_player_result_t* result, void* clientData) {
        Player* player = static_cast<Player*>(clientData);
        {
            std::lock_guard<std::mutex> lock(player->mutex);
            player->states.push_back({state, result != nullptr ? result->code : 0});
        }
        player->changed.notify_all();
        if (state == OPENED) ks_player_play(player->ctx);
    }
    static void onFrame(const ks_player_frame_t* frame, const ks_player_time_range_t*, unsigned,
                        void* clientData) {
        Player* player = static_cast<Player*>(clientData);
        if (frame->stream == nullptr || frame->stream->media_type != 1 || frame->width == 0)
            return;
        {
            std::lock_guard<std::mutex> lock(player->mutex);
            ++player->decodedFrames;
        }
        player->changed.notify_all();
    }
};

// Reads "key=value" from a line of the test server; -1 when absent.
long field(const std::string& line, const std::string& key) {
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return -1;
    return std::strtol(line.c_str() + at + key.size() + 2, nullptr, 10);
}

// The RTP of an RTSP session over UDP goes through a seeded relay that drops, duplicates and
// reorders the first datagrams of the stream and lets none through after them, so its
// figures follow from the seed. The player keeps decoding pictures all along, and the loss
// it reports to the server in its receiver reports agrees with the relay: the cumulative
// loss (the packets its sequence numbers span minus those received) is the dropped count
// minus the duplicates, which a receiver counts as received, minus the drops before the
// first and after the last datagram that got through, which no receiver can tell from
// packets never sent. Reordered datagrams all arrive in the end and change nothing.
TEST(KsPlayerFault, LossyReorderingPathKeepsDecodingAndCountsTheRelaysLoss) {
    RtspServerPeer server;
    RtspServerPeer::Options options;
    options.maxLifetimeSeconds = 120;
    options.relayOptions =
        "--drop 0.06 --duplicate 0.03 --reorder 0.06 --reorder-depth 3 --seed 11 --limit 300";
    std::string error;
    ASSERT_TRUE(server.start(options, &error)) << error;

    Player player(1);
    ASSERT_NE(player.ctx, nullptr);
    ASSERT_TRUE(ks_player_open(
        player.ctx, server.url(mounts::kH264, RtspServerPeer::Auth::Digest).c_str(), 0.0f,
        nullptr));

    // The relay's figures come once it has handled its datagrams; the player's are final
    // when two receiver reports in a row agree (nothing arrived between them).
    long dropped = -1, duplicated = -1, reordered = -1, edge = -1, received = -1;
    long lost = -1, highest = -1;
    int sameReports = 0;
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((dropped < 0 || sameReports < 2) && std::chrono::steady_clock::now() < deadline &&
           server.nextLine(&line, 20s)) {
        if (line.compare(0, 16, "udp-relay client") == 0 && dropped < 0) {
            received = field(line, "received");
            dropped = field(line, "dropped");
            duplicated = field(line, "duplicated");
            reordered = field(line, "reordered");
            edge = field(line, "edge-dropped");
        } else if (line.compare(0, 16, "receiver-report ") == 0 && dropped >= 0) {
            long reportLost = field(line, "lost"), reportHighest = field(line, "highest");
            sameReports = reportLost == lost && reportHighest == highest ? sameReports + 1 : 1;
            lost = reportLost;
            highest = reportHighest;
        }
    }
    ASSERT_GE(dropped, 0) << "the relay reported nothing";
    ASSERT_EQ(sameReports, 2) << "no two receiver reports agreed; last: " << line;
    EXPECT_EQ(received, 300);
    EXPECT_GT(dropped, duplicated);
    EXPECT_GT(duplicated, 0);
    EXPECT_GT(reordered, 0);
    EXPECT_EQ(lost, dropped - duplicated - edge)
        << "dropped " << dropped << ", duplicated " << duplicated << ", edge " << edge;

    // Those datagrams carried a good few seconds of pictures, decoded despite the damage.
    EXPECT_GE(player.frames(), 60);
    std::lock_guard<std::mutex> lock(player.mutex);
    EXPECT_FALSE(player.saw(STOPPED)) << player.history();
}

// A group of pictures crosses a path that loses a tenth of its packets (seeded): the key
// frame at its start spans a good many packets and rarely comes whole. The units that lost
// a packet still go to the decoder, which conceals what is missing, so most of the pictures
// the path let through are shown; a unit that lost a packet must not cost the key frame and
// with it the group predicted from it.
TEST(KsPlayerFault, PicturesThroughSeededLossDespiteADamagedKeyFrame) {
    const int pictures = kestrova::peers::kFixtureFrameRate * kestrova::peers::kOneGroupSeconds;
    RtspServerPeer server;
    RtspServerPeer::Options options;
    options.maxLifetimeSeconds = 120;
    // The video-only file mount plays the clip from its start for each client.
    options.bframesPath = kestrova::peers::mediaFixture(kestrova::peers::MediaKind::H264OneGroupMov);
    options.relayOptions = "--drop 0.1 --seed 17";  // the key frame loses its second or third packet
    std::string error;
    ASSERT_TRUE(server.start(options, &error)) << error;

    Player player(1);
    ASSERT_NE(player.ctx, nullptr);
    ASSERT_TRUE(ks_player_open(player.ctx, server.url(mounts::kBFrames).c_str(), 0.0f, nullptr));
    // Two thirds of the pictures: a picture is lost whole only when its first packet is.
    const int floor = pictures * 2 / 3;
    // The session ends with the clip (the server's BYE).
    player.waitUntil([&] { return player.saw(STOPPED); }, 60s);
    EXPECT_GE(player.frames(), floor) << "of " << pictures << "; " << player.history();
    std::printf("[ figure ] %d of %d pictures through 10 %% loss\n", player.frames(), pictures);
}

enum class Peer { RtspTcp, RtspUdp, WebSocket, Mjpeg };

struct KillCase {
    const char* name;
    Peer peer;
    int state;  // reported after the server died
    int code;   // its result code, -1 any
};

// A server killed in the middle of a stream: the player reports it (a closed connection
// stops the stream; over UDP nothing closes, so the watchdog gives up after ten seconds
// without RTCP), then ks_player_destroy returns at once and takes all its threads along.
TEST(KsPlayerFault, ServerKilledMidStreamIsReportedAndDestroyLeavesNoThread) {
    const KillCase cases[] = {
        {"rtsp_tcp", Peer::RtspTcp, STOPPED, -1},
        {"rtsp_udp", Peer::RtspUdp, IDLE, KS_RESULT_RTCP_TIMEOUT},
        {"websocket", Peer::WebSocket, STOPPED, -1},
        {"mjpeg", Peer::Mjpeg, STOPPED, -1},
    };
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RtspServerPeer> rtsp;
        std::unique_ptr<FakeWsStreamServer> ws;
        std::unique_ptr<MjpegServerPeer> mjpeg;
        std::string url;
        pid_t pid = 0;
        switch (c.peer) {
            case Peer::RtspTcp:
            case Peer::RtspUdp: {
                rtsp = std::make_unique<RtspServerPeer>();
                RtspServerPeer::Options options;
                options.maxLifetimeSeconds = 120;
                std::string error;
                ASSERT_TRUE(rtsp->start(options, &error)) << error;
                url = rtsp->url(mounts::kH264, c.peer == Peer::RtspTcp
                                                   ? RtspServerPeer::Auth::Basic
                                                   : RtspServerPeer::Auth::Digest);
                pid = rtsp->pid();
                break;
            }
            case Peer::WebSocket:
                ws = std::make_unique<FakeWsStreamServer>(
                    kestrova::peers::loopingVideoScript(kestrova::peers::mediaFixture(
                        kestrova::peers::MediaKind::H264AacMov)),
                    "", "", 120);
                url = ws->url(std::string("objid=1&streamnum=0&ticket=") +
                              secrets::kStreamTicket);
                pid = ws->pid();
                break;
            case Peer::Mjpeg:
                mjpeg = std::make_unique<MjpegServerPeer>(std::vector<std::string>{
                    "--auth", std::string("user:") + secrets::kCameraPassword});
                url = mjpeg->url(std::string("user:") + secrets::kCameraPassword);
                pid = mjpeg->pid();
                break;
        }
        const int threadsBefore = threadCount();
        auto player = std::make_unique<Player>(c.peer == Peer::RtspUdp ? 1 : 0, 2);
        ASSERT_NE(player->ctx, nullptr);
        ASSERT_TRUE(ks_player_open(player->ctx, url.c_str(), 0.0f, nullptr));
        ASSERT_TRUE(player->waitFrames(10)) << player->history();

        ASSERT_EQ(kill(pid, SIGKILL), 0);
        EXPECT_TRUE(player->waitUntil(
            [&] {
                for (const StateChange& s : player->states)
                    if (s.state == c.state && (c.code < 0 || s.code == c.code)) return true;
                return false;
            },
            20s))
            << player->history();
        {
            std::lock_guard<std::mutex> lock(player->mutex);
            if (c.state == IDLE) {
                EXPECT_FALSE(player->saw(STOPPED)) << player->history();
            }
        }

        // Destroy waits for the closed session's clean-up up to its bound, two minutes here:
        // reaching it means something hung.
        kestrova::playertest::DestroyWait longBound(2min);
        auto start = std::chrono::steady_clock::now();
        ks_player_destroy(player->ctx);
        player->ctx = nullptr;
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_LT(took.count(), 60000) << "ks_player_destroy took " << took.count() << " ms";
        // The open thread is detached: it may still be on its way out when destroy returns.
        auto settled = std::chrono::steady_clock::now() + 60s;
        while (threadCount() > threadsBefore && std::chrono::steady_clock::now() < settled)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(threadCount(), threadsBefore) << "threads left by the player";
    }
}

}  // namespace
