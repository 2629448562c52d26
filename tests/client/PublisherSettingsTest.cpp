// The publisher's parameter text, preview size, buffer size, time texts and
// first-packet cut.
#include <gtest/gtest.h>

#include <vector>

#include "client/PublisherSettings.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace {

using namespace kestrova::client::publisher;

TEST(PublisherSettings, VideoParametersPreviewAndBuffer) {
    struct Case {
        const char* text;
        bool ok;
        int width, height;
        const char* format;
        int rate;
        int previewWidth, previewHeight;
        int64_t buffer;
    };
    const std::vector<Case> cases = {
        {"640x480/I420/25", true, 640, 480, "I420", 25, 640, 480, 640LL * 480 * 25 * 2},
        {"1280x720/YUY2/30", true, 1280, 720, "YUY2", 30, 864, 480, 1280LL * 720 * 30 * 2},
        {"1600x1200/I420/15", true, 1600, 1200, "I420", 15, 640, 480, 1600LL * 1200 * 15 * 2},
        {"//640x480//MJPG/10/", true, 640, 480, "MJPG", 10, 640, 480, 640LL * 480 * 10 * 2},
        {"640x480", false, 0, 0, "", 0, 0, 0, 0},
        {"640-480/I420/25", false, 0, 0, "", 0, 0, 0, 0},
        {"", false, 0, 0, "", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        VideoParameters video;
        testing::internal::CaptureStderr();
        bool ok = parseVideoParameters(c.text, &video);
        std::string printed = testing::internal::GetCapturedStderr();
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            std::string piece = std::string(c.text).substr(0, std::string(c.text).find('/'));
            EXPECT_TRUE(printed == "Wrong number of video parameters\n" ||
                        printed == "Invalid video size (" + piece + ")\n")
                << printed;
            continue;
        }
        EXPECT_EQ(video.width, c.width);
        EXPECT_EQ(video.height, c.height);
        EXPECT_EQ(video.format, c.format);
        EXPECT_EQ(video.frameRate, c.rate);
        PreviewSize preview = previewSize(video.width, video.height);
        EXPECT_EQ(preview.width, c.previewWidth);
        EXPECT_EQ(preview.height, c.previewHeight);
        EXPECT_EQ(realTimeBufferSize(video), c.buffer);
    }
    testing::internal::CaptureStderr();
    VideoParameters video;
    parseVideoParameters("640-480/I420/25", &video);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid video size (640-480)\n");
    testing::internal::CaptureStderr();
    parseVideoParameters("640x480", &video);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Wrong number of video parameters\n");
}

TEST(PublisherSettings, CaptureTimesAndTheirText) {
    EXPECT_EQ(timestampText(12 * 1000000LL + 40000), "12.40000");
    EXPECT_EQ(timestampText(3 * 1000000LL + 5), "3.5");
    EXPECT_EQ(timestampText(0), "0.0");
    // A 90 kHz packet time from a start of 1 s.
    EXPECT_EQ(captureTimeUs(90000 * 3, AVRational{1, 90000}, 1000000), 2000000);
    EXPECT_EQ(captureTimeUs(40, AVRational{1, 25}, AV_NOPTS_VALUE), 1600000);
    EXPECT_EQ(captureTimeUs(AV_NOPTS_VALUE, AVRational{1, 25}, 0), 0);
}

TEST(PublisherSettings, FirstPacketCutBeforeTheIdrSlice) {
    const std::vector<uint8_t> sei4 = {0, 0, 0, 1, 6, 5, 1, 0xAA, 0x80, 0, 0, 0, 1, 0x65, 0x88};
    const std::vector<uint8_t> sei3 = {0, 0, 1, 6, 5, 1, 0xAA, 0x80, 0, 0, 0, 1, 0x65, 0x88};
    const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x80};
    const std::vector<uint8_t> seiWithoutIdr = {0, 0, 1, 6, 5, 1, 0xAA, 0x80, 0, 0, 0, 1, 0x41, 0x9A};
    EXPECT_EQ(leadingSeiLength(sei4.data(), sei4.size()), 9u);
    EXPECT_EQ(leadingSeiLength(sei3.data(), sei3.size()), 8u);
    EXPECT_EQ(leadingSeiLength(idr.data(), idr.size()), 0u);
    EXPECT_EQ(leadingSeiLength(seiWithoutIdr.data(), seiWithoutIdr.size()), 0u);
    EXPECT_EQ(leadingSeiLength(sei3.data(), 3), 0u);
    EXPECT_TRUE(startsWithIdr(idr.data(), idr.size()));
    EXPECT_FALSE(startsWithIdr(idr.data(), 4));
    EXPECT_FALSE(startsWithIdr(sei4.data(), sei4.size()));
}

}  // namespace
