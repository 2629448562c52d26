#include "impl/producer/HTTPMediaStreamProducerImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ks_player.h"

#include "impl/frame/InBandHeader.h"
#include "impl/producer/MediaStreamProducer.h"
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

}  // namespace
}  // namespace kestrova::media
