// HTTP motion-JPEG streams from ks_player_open to frames in the host's
// callbacks, against the motion-JPEG camera peer: the request the camera
// sees, the frame times, refusals, a server that goes away or stalls, and
// control calls from other threads while the stream plays inside the
// OPENED callback.

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ks_player.h"
#include "peers/MjpegServerPeer.h"
#include "peers/TestSecrets.h"
#include "top/PlayerLifeCheck.h"
#include "top/PlayerTestHost.h"

using kestrova::peers::MjpegServerPeer;
using Player = kestrova::playertest::PlayerTestHost;
using Clock = std::chrono::steady_clock;

namespace {

// Waits in this suite are longer: some cases serve large pictures.
const auto kWait = std::chrono::seconds(30);

// Opens the camera's URL in a player decoding to BGR (decoder mode 3) or not (0).
void open(Player& player, const std::string& url, int decoderMode) {
    player.keepLogAs("KsPlayerHttpTest");
    ASSERT_NO_FATAL_FAILURE(player.start(
        kestrova::playertest::playerConfig(1, decoderMode, KS_PLAYER_PIXEL_FORMAT_BGR24), url));
}

std::vector<std::string> loggedRequests(const std::string& path) {
    std::vector<std::string> requests;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        Json::Value entry;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream text(line);
        if (Json::parseFromStream(builder, text, &entry, &errors))
            requests.push_back(entry["request"].asString());
    }
    return requests;
}

// RFC 4648 base64, written out here so the test does not lean on the kit's own.
std::string base64(const std::string& text) {
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) n |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size()) n |= static_cast<unsigned char>(text[i + 2]);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < text.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < text.size() ? digits[n & 63] : '=';
    }
    return out;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(KsPlayerHttp, AuthorisedStreamDeliversDecodedFramesWithMicrosecondTimes) {
    // The password holds a colon: only the first one ends the user name.
    const std::string account = std::string("user:") + kestrova::peers::secrets::kCameraPassword;
    MjpegServerPeer camera({"--auth", account});
    Player player;
    ASSERT_NO_FATAL_FAILURE(open(player, camera.url(account), 3));
    ASSERT_TRUE(player.waitFrames(20, kWait)) << player.frameCount();
    player.destroy();

    std::lock_guard<std::mutex> lock(player.mutex);
    ASSERT_GE(player.indexOf(PLAY_FROM_SERVER), 0);
    EXPECT_LT(player.indexOf(OPENING), player.indexOf(OPENED));
    EXPECT_LT(player.indexOf(OPENED), player.indexOf(PLAY_FROM_SERVER));
    EXPECT_EQ(player.indexOf(STOPPED), -1);
    EXPECT_EQ(player.width, 320);
    // Receive times to the microsecond: hundredths would leave every
    // microsecond count a multiple of 10000.
    timeval now;
    gettimeofday(&now, nullptr);
    int fine = 0;
    for (const timeval& t : player.times) {
        EXPECT_LE(std::abs(static_cast<long>(t.tv_sec - now.tv_sec)), 60);
        if (t.tv_usec % 10000 != 0) ++fine;
    }
    EXPECT_GT(fine, static_cast<int>(player.times.size()) / 2);

    std::vector<std::string> requests = loggedRequests(camera.logPath());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "GET /video.mjpg HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                           "Authorization: Basic " + base64(account) + "\r\n\r\n");
}

TEST(KsPlayerHttp, CameraFormsAllPlay) {
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        MjpegServerPeer::Pictures pictures;
    };
    MjpegServerPeer::Pictures large;
    large.size = "1280x720";
    large.frames = 5;
    large.quality = 2;  // pictures above 64 KiB
    const Case cases[] = {
        {"HTTP/1.1", {"--http11"}, {}},
        {"no Content-Length", {"--length", "none"}, {}},
        {"Content-Length twice", {"--length", "twice"}, {}},
        {"Content-Length 0", {"--length", "zero"}, {}},
        {"bytes after the picture", {"--trailing"}, {}},
        {"large pictures", {}, large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MjpegServerPeer camera(c.switches, c.pictures);
        Player player;
        ASSERT_NO_FATAL_FAILURE(open(player, camera.url(), 3));
        EXPECT_TRUE(player.waitFrames(8, kWait)) << player.frameCount();
        player.destroy();
        std::lock_guard<std::mutex> lock(player.mutex);
        EXPECT_EQ(player.indexOf(STOPPED), -1)
            << (player.states.empty() ? "" : player.states.back().message);
        EXPECT_EQ(player.width, c.pictures.size == "1280x720" ? 1280 : 320);
    }
}

TEST(KsPlayerHttp, RefusalsAndLostServersStopWithTheReason) {
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        std::string userPart;
        std::string message;
    };
    const Case cases[] = {
        {"no authorisation", {"--auth", "user:pass"}, "", "Request failed. Server response: HTTP/1.0 401 Unauthorized"},
        {"wrong password", {"--auth", "user:pass"}, "user:nope", "Request failed. Server response: HTTP/1.0 401 Unauthorized"},
        {"server closes mid-picture", {"--close-after", "3"}, "",
         "Error for retrieving stream. Server closed connection unexpected: "
         "CRT-5001 Error to read from socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MjpegServerPeer camera(c.switches);
        Player player;
        ASSERT_NO_FATAL_FAILURE(open(player, camera.url(c.userPart), 0));
        ASSERT_TRUE(player.waitUntil([&] { return player.sawState(STOPPED); }, kWait));
        {
            std::lock_guard<std::mutex> lock(player.mutex);
            const Player::StateChange& stopped = player.states[player.indexOf(STOPPED)];
            EXPECT_EQ(stopped.code, KS_RESULT_FAILURE);
            EXPECT_EQ(stopped.message, c.message);
        }
        player.destroy();
    }
}

TEST(KsPlayerHttp, NothingListeningStopsWithTheConnectError) {
    int port = 0;
    {
        MjpegServerPeer camera;
        port = camera.port();
    }  // gone: nothing listens there now
    Player player;
    ASSERT_NO_FATAL_FAILURE(
        open(player, "http://127.0.0.1:" + std::to_string(port) + "/video.mjpg", 0));
    ASSERT_TRUE(player.waitUntil([&] { return player.sawState(STOPPED); }, kWait));
    {
        std::lock_guard<std::mutex> lock(player.mutex);
        const Player::StateChange& stopped = player.states[player.indexOf(STOPPED)];
        EXPECT_EQ(stopped.code, KS_RESULT_FAILURE);
        EXPECT_EQ(stopped.message.rfind(
                      "Could not connect to '127.0.0.1:" + std::to_string(port) + "': ", 0),
                  0u)
            << stopped.message;
    }
    player.destroy();
}

TEST(KsPlayerHttp, DestroyEndsAStalledStreamAtOnce) {
    MjpegServerPeer camera({"--stall-after", "3"});
    Player player;
    ASSERT_NO_FATAL_FAILURE(open(player, camera.url(), 0));
    ASSERT_TRUE(player.waitFrames(3, kWait));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the read now waits
    // The read would wait 20 s for data; destroy shuts the connection down. With a clean-up
    // bound longer than that, a destroy that waited for the read would take the 20 s.
    kestrova::playertest::DestroyWait longBound(std::chrono::minutes(2));
    auto start = Clock::now();
    player.destroy();
    EXPECT_LT(secondsSince(start), 10.0);
    std::lock_guard<std::mutex> lock(player.mutex);
    EXPECT_EQ(player.indexOf(STOPPED), -1);
}

TEST(KsPlayerHttp, ControlCallsFromOtherThreadsReturnWhileTheStreamPlays) {
    MjpegServerPeer camera;
    Player player;
    ASSERT_NO_FATAL_FAILURE(open(player, camera.url(), 0));
    ASSERT_TRUE(player.waitFrames(3, kWait));
    std::atomic<bool> returned{false};
    std::thread other([&] {
        ks_player_end_recording(player.ctx);
        ks_player_pause(player.ctx);
        ks_player_set_playback_speed(player.ctx, 2.0f);
        returned = true;
    });
    auto start = Clock::now();
    // A call that waited for the stream would wait until the destroy below.
    while (!returned && secondsSince(start) < 60.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(returned.load()) << "a control call waited for the stream";
    const int before = player.frameCount();
    EXPECT_TRUE(player.waitFrames(before + 3, kWait)) << "the stream goes on";
    player.destroy();
    other.join();
}

}  // namespace
