// A player's life cycle under hosts that call back into it: control calls
// from a host thread while the frame callback makes them too, plays started
// twice, destroy from inside callbacks and while connecting, servers that
// never answer the teardown, and an open made from the STOPPED callback.
// Each case ends with the player's threads and descriptors gone.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ks_player.h"
#include "peers/FakeRtspServer.h"
#include "peers/MediaFixtures.h"
#include "peers/MjpegServerPeer.h"
#include "peers/RtspServerPeer.h"
#include "peers/SilentListener.h"
#include "top/PlayerLifeCheck.h"

using kestrova::peers::MjpegServerPeer;
using kestrova::playertest::connectsWaitingFor;
using kestrova::playertest::mustFinish;
using kestrova::playertest::pollUntil;
using kestrova::playertest::ResourceCount;

namespace mounts = kestrova::peers::mounts;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// What the host sees of one player. Callbacks arrive on the player's threads.
struct Host {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> states;
    int frames = 0;
    std::atomic<ks_player_context_t*> ctx{nullptr};
    // Hooks a case sets before the open.
    std::function<void(Host&, int)> onState;
    std::function<void(Host&)> onFrame;
    std::atomic<bool> destroyed{false};

    void create(int rtpTransport, int decoderMode = 0, int cacheMb = 0) {
        ks_player_config_t config = {};
        config.rtp_transport = rtpTransport;
        config.decoder_mode = decoderMode;
        config.pixel_format = KS_PLAYER_PIXEL_FORMAT_BGR24;
        config.cache_size_mb = cacheMb;
        config.client_data = this;
        ctx = ks_player_create(&config);
        ks_player_callbacks_t table = {};
        table.on_frame = [](const ks_player_frame_t* frame, const ks_player_time_range_t*,
                            unsigned, void* data) {
            Host& host = *static_cast<Host*>(data);
            if (frame->stream != nullptr && frame->stream->media_type != 1) return;
            {
                std::lock_guard<std::mutex> lock(host.mutex);
                ++host.frames;
            }
            host.changed.notify_all();
            if (host.onFrame) host.onFrame(host);
        };
        table.on_state_changed = [](int state, const ks_player_result_t*, void* data) {
            Host& host = *static_cast<Host*>(data);
            {
                std::lock_guard<std::mutex> lock(host.mutex);
                host.states.push_back(state);
            }
            host.changed.notify_all();
            if (host.onState) host.onState(host, state);
        };
        table.on_log = [](const char*, void*) {};
        ks_player_set_callbacks(ctx, &table);
    }
    bool open(const std::string& url) { return ks_player_open(ctx, url.c_str(), 0.0f, nullptr); }
    void destroy() {
        if (!destroyed.exchange(true)) ks_player_destroy(ctx);
    }
    ~Host() { destroy(); }
    template <typename Predicate>
    bool waitUntil(Predicate done, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }
    bool waitFrames(int count, std::chrono::milliseconds timeout = 20s) {
        return waitUntil([&] { return frames >= count; }, timeout);
    }
    bool waitState(int state, std::chrono::milliseconds timeout = 20s) {
        return waitUntil(
            [&] {
                for (int s : states)
                    if (s == state) return true;
                return false;
            },
            timeout);
    }
    int frameCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
};

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void playOnOpened(Host& host, int state) {
    if (state == OPENED) ks_player_play(host.ctx);
}

// ---- no host callback under an engine lock --------------------------------

// A control call from a host thread whose request logs while the frame
// callback makes the same call: the log line used to wait for the callback
// while holding the producer's request lock that the callback's call needed.
TEST(KsPlayerLockRule, RtspOverUdpSpeedFromHostThreadAndFrameCallback) {
    kestrova::peers::RtspServerPeer& server = kestrova::peers::sharedRtspServer();
    ResourceCount before;
    Host host;
    host.create(1);
    host.onState = playOnOpened;
    host.onFrame = [](Host& h) { ks_player_set_playback_speed(h.ctx, 1.0f); };
    ASSERT_TRUE(host.open(server.url(mounts::kH264)));
    ASSERT_TRUE(host.waitFrames(5)) << "no frames before the calls";
    mustFinish("set_playback_speed from a host thread", 30s, [&] {
        for (int i = 0; i < 40; ++i) ks_player_set_playback_speed(host.ctx, 1.0f);
    });
    int seen = host.frameCount();
    EXPECT_TRUE(host.waitFrames(seen + 5, 60s)) << "the stream stopped after the calls";
    mustFinish("destroy", 60s, [&] { host.destroy(); });
    EXPECT_TRUE(before.restored()) << before.now();
}

// The same for a file: a jump that fails logs under the file producer's lock
// while the frame callback changes the speed, which takes that lock.
TEST(KsPlayerLockRule, FileJumpWhileFrameCallbackChangesSpeed) {
    const std::string clip = kestrova::peers::mediaFixture(kestrova::peers::MediaKind::H264AacMov);
    ResourceCount before;
    Host host;
    host.create(1);
    host.onState = playOnOpened;
    // The callback takes a moment before its call, so that the jumps'
    // log lines meet it.
    host.onFrame = [](Host& h) {
        std::this_thread::sleep_for(3ms);
        ks_player_set_playback_speed(h.ctx, 2.0f);
    };
    ASSERT_TRUE(host.open("file://" + clip));
    ASSERT_TRUE(host.waitFrames(3)) << "no frames before the jumps";
    mustFinish("jumps before the file's first frame", 30s, [&] {
        for (int i = 0; i < 300; ++i) {
            ks_player_move_to_ts(host.ctx, 0);
            std::this_thread::sleep_for(1ms);
        }
    });
    mustFinish("destroy", 60s, [&] { host.destroy(); });
    EXPECT_TRUE(before.restored()) << before.now();
}

// ---- one play at a time ---------------------------------------------------

int connectionsIn(const std::string& logPath) {
    std::ifstream in(logPath);
    int count = 0;
    std::string line;
    while (std::getline(in, line))
        if (line.find("\"request\"") != std::string::npos) ++count;
    return count;
}

// A host that plays from OPENED (the stream runs inside that callback) and
// then plays and resumes from its own thread: every further play returns at
// once, the camera sees one connection, and nothing plays into a consumer
// that another play replaced (ASan: use after free).
TEST(KsPlayerOnePlay, HttpPlayAndResumeTwentyTimesKeepOneConnection) {
    MjpegServerPeer camera;
    ResourceCount before;
    {
        Host host;
        host.create(1, 3);
        host.onState = playOnOpened;
        ASSERT_TRUE(host.open(camera.url()));
        ASSERT_TRUE(host.waitFrames(3));
        mustFinish("twenty plays and resumes", 30s, [&] {
            for (int i = 0; i < 20; ++i) {
                ks_player_play(host.ctx);
                ks_player_resume(host.ctx, 1);
            }
        });
        int seen = host.frameCount();
        EXPECT_TRUE(host.waitFrames(seen + 10, 60s));
        EXPECT_EQ(connectionsIn(camera.logPath()), 1);
        mustFinish("destroy", 60s, [&] { host.destroy(); });
    }
    EXPECT_TRUE(before.restored()) << before.now();
}

// ---- destroy returns promptly -----------------------------------------------

// Destroy from a callback nested in the stream that an http:// play runs
// inside the OPENED callback: it used to wait for the OPENED callback on its
// own thread.
TEST(KsPlayerDestroy, FromCallbacksNestedInAnHttpPlay) {
    MjpegServerPeer camera;
    struct Case {
        const char* name;
        bool onFrame;  // else on PLAY_FROM_SERVER
    } cases[] = {{"on_frame", true}, {"PLAY_FROM_SERVER", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResourceCount before;
        auto host = std::make_unique<Host>();
        std::atomic<bool> returned{false};
        host->create(1, 3);
        auto destroyHere = [&returned](Host& h) {
            if (h.destroyed.load()) return;
            h.destroy();
            returned = true;
        };
        if (c.onFrame) {
            host->onState = playOnOpened;
            host->onFrame = destroyHere;
        } else {
            host->onState = [destroyHere](Host& h, int state) {
                if (state == OPENED) ks_player_play(h.ctx);
                if (state == PLAY_FROM_SERVER) destroyHere(h);
            };
        }
        ASSERT_TRUE(host->open(camera.url()));
        auto deadline = Clock::now() + 20s;
        while (!returned && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(returned) << "destroy inside the callback did not return";
        if (!returned) {
            fprintf(stderr, "deadlock: destroy inside %s\n", c.name);
            _exit(3);
        }
        EXPECT_TRUE(before.restored()) << before.now();
    }
}

// Destroy while the connect hangs (a listener that never accepts): close
// ends the connect at once instead of after the 20-s connect limit.
TEST(KsPlayerDestroy, HttpWhileConnecting) {
    kestrova::test::SilentListener silent;
    ResourceCount before;
    Host host;
    host.create(1, 3);
    host.onState = playOnOpened;
    ASSERT_TRUE(host.open("http://127.0.0.1:" + std::to_string(silent.port()) + "/video.mjpg"));
    ASSERT_TRUE(host.waitState(OPENED));
    ASSERT_TRUE(pollUntil([&] { return connectsWaitingFor(silent.port()) == 1; }))
        << "the play never began its connect";
    auto start = Clock::now();
    mustFinish("destroy while connecting", 60s, [&] { host.destroy(); });
    // A destroy that waited for the connect would take its 20-s limit, and
    // the connect would have given up by itself.
    EXPECT_LT(msSince(start), 10000);
    EXPECT_EQ(connectsWaitingFor(silent.port()), 0) << "destroy returned before the close";
    EXPECT_TRUE(before.restored()) << before.now();
}

// Players connecting to a host that never answers: destroying them all costs
// about as much as destroying one, and their threads end with it.
TEST(KsPlayerDestroy, ManyRtspPlayersWhileConnecting) {
    kestrova::test::SilentListener silent;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/none";
    ResourceCount before;
    const int kPlayers = 8;
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 0; i < kPlayers; ++i) {
        hosts.push_back(std::make_unique<Host>());
        hosts.back()->create(1);
        ASSERT_TRUE(hosts.back()->open(url));
    }
    for (auto& host : hosts) ASSERT_TRUE(host->waitState(OPENING));
    ASSERT_TRUE(pollUntil([&] { return connectsWaitingFor(silent.port()) == kPlayers; }))
        << "not every session began its connect";
    auto start = Clock::now();
    mustFinish("destroying the players", 60s, [&] {
        for (auto& host : hosts) host->destroy();
    });
    // The connect has no limit of its own: a destroy that waited for it would
    // wait its whole clean-up bound (5 s, eight times over) and return with
    // the connect still waiting.
    EXPECT_LT(msSince(start), 30000) << "each destroy waited for its connect";
    EXPECT_EQ(connectsWaitingFor(silent.port()), 0) << "a destroy returned before its close";
    EXPECT_TRUE(before.restored()) << before.now();
}

// A scripted RTSP server that sets the session up over UDP and then answers
// nothing, TEARDOWN included.
std::string silentTeardownScript() {
    auto respond = [](const std::string& status, std::vector<std::string> headers,
                      const std::string& body = "") {
        Json::Value response;
        response["status"] = status;
        for (const std::string& header : headers) response["headers"].append(header);
        if (!body.empty()) response["body"] = body;
        Json::Value action;
        action["respond"] = response;
        return action;
    };
    auto expect = [](const char* method) {
        Json::Value action;
        action["expect"] = method;
        return action;
    };
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=silent\r\nt=0 0\r\na=control:*\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";
    Json::Value actions(Json::arrayValue);
    actions.append(expect("DESCRIBE"));
    actions.append(respond("200 OK", {"Content-Type: application/sdp"}, sdp));
    actions.append(expect("SETUP"));
    actions.append(respond("200 OK", {"Transport: RTP/AVP;unicast;client_port=1-2;server_port=6970-6971",
                                      "Session: 5C1E47;timeout=60"}));
    actions.append(expect("PLAY"));
    actions.append(respond("200 OK", {"Session: 5C1E47"}));
    Json::Value script;
    script["connections"].append(actions);
    return Json::writeString(Json::StreamWriterBuilder(), script);
}

TEST(KsPlayerDestroy, ServerThatNeverAnswersTeardown) {
    FakeRtspServer server(silentTeardownScript(), 60);
    ResourceCount before;
    const int kPlayers = 4;
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 0; i < kPlayers; ++i) {
        hosts.push_back(std::make_unique<Host>());
        hosts.back()->create(1);
        hosts.back()->onState = playOnOpened;
        ASSERT_TRUE(hosts.back()->open(server.url()));
    }
    for (auto& host : hosts) ASSERT_TRUE(host->waitState(OPENED));
    // Each session's PLAY has been answered.
    ASSERT_GE(server.requests(3 * kPlayers).size(), static_cast<size_t>(3 * kPlayers));
    auto start = Clock::now();
    mustFinish("destroying the players", 120s, [&] {
        for (auto& host : hosts) host->destroy();
    });
    // A destroy that waited for the answer would wait the 16-s read limit of
    // the RTSP client, each player's in turn.
    EXPECT_LT(msSince(start), 12000) << "each destroy waited for a TEARDOWN answer";
    int teardowns = 0;
    for (const FakeRtspServer::Request& r : server.requests(4 * kPlayers))
        if (r.method() == "TEARDOWN") ++teardowns;
    EXPECT_EQ(teardowns, kPlayers) << "a TEARDOWN is still sent";
    EXPECT_TRUE(before.restored()) << before.now();
}

// ---- open inside STOPPED -----------------------------------------------------

// An open made inside the STOPPED callback cannot start anything (the ended
// session is still being cleaned up): it says so with false. An open from
// the host's thread right after STOPPED waits for the clean-up and starts
// the new session.
TEST(KsPlayerOpen, InsideStoppedReturnsFalseAndFromTheHostStartsAgain) {
    MjpegServerPeer camera;
    ResourceCount before;
    Host host;
    host.create(1, 3);
    std::atomic<int> insideResult{-1};
    host.onState = [&insideResult](Host& h, int state) {
        if (state == OPENED) ks_player_play(h.ctx);
        if (state == STOPPED && insideResult.load() == -1)
            insideResult = ks_player_open(h.ctx, "http://127.0.0.1:1/none", 0.0f, nullptr) ? 1 : 0;
    };
    // (The same hook plays the second session from its OPENED callback.)
    // Port 1 on the loopback refuses at once: the play reports STOPPED.
    ASSERT_TRUE(host.open("http://127.0.0.1:1/video.mjpg"));
    ASSERT_TRUE(host.waitState(STOPPED));
    auto deadline = Clock::now() + 10s;
    while (insideResult.load() == -1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(insideResult.load(), 0) << "open inside STOPPED claimed to start a session";
    ASSERT_TRUE(host.open(camera.url()));
    EXPECT_TRUE(host.waitFrames(3)) << "the open after STOPPED started nothing";
    mustFinish("destroy", 60s, [&] { host.destroy(); });
    EXPECT_TRUE(before.restored()) << before.now();
}

}  // namespace
