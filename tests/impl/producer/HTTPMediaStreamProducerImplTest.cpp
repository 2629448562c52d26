#include "impl/producer/HTTPMediaStreamProducerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ks_player.h"

#include "impl/frame/InBandHeader.h"
#include "impl/producer/MediaStreamProducer.h"
#include "peers/MjpegServerPeer.h"
#include "peers/RecordingHandler.h"

namespace kestrova::media {
namespace {

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(HTTPMediaStreamProducerImplTest, RequestCarriesTheWholeUserPartAsBasic) {
    EXPECT_EQ(HTTPMediaStreamProducerImpl::buildRequest("cam", "/video.mjpg?x=1", "admin:p:w"),
              "GET /video.mjpg?x=1 HTTP/1.0\r\nHost: cam\r\n"
              "Authorization: Basic YWRtaW46cDp3\r\n\r\n");
    EXPECT_EQ(HTTPMediaStreamProducerImpl::buildRequest("cam", "/v", ""),
              "GET /v HTTP/1.0\r\nHost: cam\r\n\r\n");
    // A URL without a path still asks for one.
    EXPECT_EQ(HTTPMediaStreamProducerImpl::buildRequest("cam", "", ""),
              "GET / HTTP/1.0\r\nHost: cam\r\n\r\n");
    EXPECT_EQ(HTTPMediaStreamProducerImpl::buildRequest("cam", "?q", ""),
              "GET /?q HTTP/1.0\r\nHost: cam\r\n\r\n");
}

TEST(HTTPMediaStreamProducerImplTest, TimeCommentGoesBeforeTheLastEndOfImage) {
    struct Case {
        const char* name;
        std::string picture;
        std::string image;  // what the consumer gets before the comment
    };
    const std::string jpeg = std::string("\xFF\xD8", 2) + std::string(5000, 'j') + "\xFF\xD9";
    const Case cases[] = {
        {"plain picture", jpeg, jpeg.substr(0, jpeg.size() - 2)},
        {"bytes after the marker dropped", jpeg + "\r\nJUNK", jpeg.substr(0, jpeg.size() - 2)},
        {"no marker: appended", jpeg.substr(0, 3000), jpeg.substr(0, 3000)},
    };
    const struct timeval when = {1700000000, 129000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> picture = bytes(c.picture);
        HTTPMediaStreamProducerImpl::insertTimeComment(picture, when);
        const std::string text = "KSTime: 1700000000.129000;Size: " +
                                 std::to_string(c.image.size() + 2) + ";ObjsSize: 0";
        std::string expected = c.image + "\xFF\xFE";
        expected += static_cast<char>((text.size() + 3) >> 8);
        expected += static_cast<char>((text.size() + 3) & 0xFF);
        expected += text;
        expected += '\0';
        expected += "\xFF\xD9";
        EXPECT_EQ(std::string(picture.begin(), picture.end()), expected);

        // What the video consumer reads back from it.
        long at = InBandHeader::findBackward(picture.data(), picture.size());
        ASSERT_GE(at, 0);
        InBandHeader::Fields f = InBandHeader::parse(picture.data() + at, picture.size() - at);
        EXPECT_EQ(f.count, 4);
        EXPECT_EQ(f.seconds, 1700000000);
        EXPECT_EQ(f.microseconds, 129000);
        EXPECT_EQ(f.size, static_cast<int>(c.image.size() + 2));
    }
}

TEST(HTTPMediaStreamProducerImplTest, OpenOnlyReportsAndRepeatedPlayFromServerIsDropped) {
    test::RecordingHandler handler;
    {
        // Nothing listens on port 9 of the loopback; open must not connect.
        HTTPMediaStreamProducerImpl producer(&handler, "http://127.0.0.1:9/v.mjpg", 0, 0);
        producer.open();
        producer.notifyState(::PLAY_FROM_SERVER, 0);
        producer.notifyState(::PLAY_FROM_SERVER, 0);
        producer.notifyState(::IDLE, 0);
        producer.notifyState(::PLAY_FROM_SERVER, 0);
        EXPECT_FALSE(producer.isArchive());
        EXPECT_FALSE(producer.isStepMode());
        EXPECT_TRUE(producer.playRunsStream());
    }
    std::vector<int> states;
    for (const auto& s : handler.states()) states.push_back(s.state);
    EXPECT_EQ(states, (std::vector<int>{::OPENING, ::OPENED, ::PLAY_FROM_SERVER, ::IDLE,
                                        ::PLAY_FROM_SERVER}));
}

TEST(HTTPMediaStreamProducerImplTest, StoppedBeforePlayConnectsNowhere) {
    test::RecordingHandler handler;
    HTTPMediaStreamProducerImpl producer(&handler, "http://127.0.0.1:9/v.mjpg", 0, 0);
    producer.open();
    producer.close();
    producer.play();
    ASSERT_EQ(handler.states().size(), 2u);  // OPENING, OPENED: no STOPPED
}

TEST(HTTPMediaStreamProducerImplTest, FacadeBuildsItForHttpUrls) {
    test::RecordingHandler handler;
    MediaStreamProducer facade(&handler, "http://cam/v.mjpg", 0, 0, false, 1.0f, 0, "", false);
    EXPECT_TRUE(facade.hasImplementation());
    EXPECT_TRUE(facade.playRunsStream());
    MediaStreamProducer rtsp(&handler, "rtsp://cam/v", 0, 0, false, 1.0f, 0, "", false);
    EXPECT_FALSE(rtsp.playRunsStream());
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Cameras that keep sending without making progress: each read gets
// something, so only the bounds of a whole part end the stream.
TEST(HTTPMediaStreamProducerImplTest, CameraThatNeverCompletesAPartStopsWithTheReadersReason) {
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        std::string message;
    };
    const std::string prefix = "Error for retrieving stream: ";
    const Case cases[] = {
        {"header lines for ever", {"--endless-header-after", "2"},
         prefix + "Part header longer than 16384 bytes"},
        {"a header line now and then", {"--endless-header-after", "2", "--line-ms", "100"},
         prefix + "No whole part within 5 s"},
        {"a byte now and then", {"--drip-after", "2", "--drip-ms", "200"},
         prefix + "No whole part within 5 s"},
        {"server closes mid-picture", {"--close-after", "2"},
         "Error for retrieving stream. Server closed connection unexpected: "
         "CRT-5001 Error to read from socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peers::MjpegServerPeer camera(c.switches);
        test::RecordingHandler handler;
        HTTPMediaStreamProducerImpl producer(&handler, camera.url(), 0, 0);
        producer.setDecodingParams(0, KS_PLAYER_PIXEL_FORMAT_BGR24);
        producer.setPartTimeout(std::chrono::milliseconds(5000));
        producer.open();
        std::thread playing([&] { producer.play(); });
        auto stopped = [&] {
            for (const auto& st : handler.states())
                if (st.state == ::STOPPED) return true;
            return false;
        };
        bool ended = waitFor(stopped, std::chrono::seconds(60));
        producer.close();
        playing.join();
        ASSERT_TRUE(ended);
        std::vector<test::RecordingHandler::State> states = handler.states();
        EXPECT_EQ(states.back().state, ::STOPPED);
        EXPECT_EQ(states.back().code, KS_RESULT_FAILURE);
        EXPECT_EQ(states.back().message, c.message);
        // The pictures before the stall went through.
        EXPECT_NE(std::find_if(states.begin(), states.end(),
                               [](const auto& st) { return st.state == ::PLAY_FROM_SERVER; }),
                  states.end());
    }
}

}  // namespace
}  // namespace kestrova::media
