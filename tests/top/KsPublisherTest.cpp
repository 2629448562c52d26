// The publisher through its C interface: the test source captured, encoded
// and pushed to the fake XRECORD receiver; the written stream checked with
// ffprobe; set-up failures, previews, audio samples, stop and push failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/CaptureInput.h"
#include "ks_publisher.h"
#include "peers/FakeXRecordReceiver.h"
#include "peers/Subprocess.h"

namespace {

using kestrova::client::CaptureInput;
using kestrova::peers::FakeXRecordReceiver;

struct Host {
    std::mutex mutex;
    std::vector<std::string> errors;
    std::vector<std::pair<unsigned, unsigned>> previewRequests;
    std::vector<uint8_t> preview;
    std::atomic<int> previewsReady{0};
    std::atomic<int> audioCalls{0};
    std::atomic<int> firstAudioCount{-1};
    bool givePreview = true;
};

ks_publisher_callbacks_t callbacks(bool withPreviewBuffer) {
    ks_publisher_callbacks_t table{};
    table.on_error = [](int code, const char* text, void* data) {
        auto* host = static_cast<Host*>(data);
        std::lock_guard<std::mutex> lock(host->mutex);
        host->errors.push_back(std::to_string(code) + " " + text);
    };
    table.on_audio_samples = [](const int16_t*, int count, void* data) {
        auto* host = static_cast<Host*>(data);
        if (host->audioCalls++ == 0) host->firstAudioCount = count;
    };
    table.on_preview_ready = [](void* data) { static_cast<Host*>(data)->previewsReady++; };
    if (withPreviewBuffer) {
        table.on_preview_buffer = [](unsigned width, unsigned height, void* data) -> uint8_t* {
            auto* host = static_cast<Host*>(data);
            std::lock_guard<std::mutex> lock(host->mutex);
            host->previewRequests.emplace_back(width, height);
            if (!host->givePreview) return nullptr;
            host->preview.assign(static_cast<size_t>(width) * height * 3, 0);
            return host->preview.data();
        };
    }
    return table;
}

int countLines(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const auto& line : lines) n += line.rfind(prefix, 0) == 0;
    return n;
}

class KsPublisher : public testing::Test {
protected:
    void SetUp() override { CaptureInput::useTestSource(true, 0.5); }
    void TearDown() override { CaptureInput::useTestSource(false); }

    // Starts the receiver and runs one push with the given parameters.
    int push(const std::vector<std::string>& receiverOptions, const char* params, bool previewBuffer,
             std::vector<std::string>* lines, int bitrate = 400000) {
        std::string error;
        EXPECT_TRUE(receiver_.start(receiverOptions, &error)) << error;
        ks_publisher_context_t* publisher = ks_publisher_new();
        EXPECT_NE(publisher, nullptr);
        if (publisher == nullptr) return -2;
        ks_publisher_callbacks_t table = callbacks(previewBuffer);
        ks_publisher_set_callbacks(publisher, &table, &host_);
        int ret = ks_publisher_run(publisher, "mic", "cam", params, receiver_.url().c_str(), bitrate);
        ks_publisher_destroy(publisher);
        *lines = receiver_.linesUntil("done");
        return ret;
    }

    Host host_;
    FakeXRecordReceiver receiver_;
};

TEST_F(KsPublisher, PushesTwoGopsThatDecodeFromTheFirstFrame) {
    CaptureInput::useTestSource(true, 2.6);  // 65 frames at 25 per second: more than two GOPs of 30
    const std::string file = testing::TempDir() + "ks_publisher_" + std::to_string(getpid()) + ".h264";
    std::vector<std::string> lines;
    ASSERT_EQ(push({"--out", file}, "320x240/I420/25", false, &lines), 0);
    const int video = countLines(lines, "block video/h264 ");
    const int audio = countLines(lines, "block audio/L16/16000/2 ");
    EXPECT_GE(video, 60);
    EXPECT_GT(audio, 60);  // 24 ms of audio per packet
    EXPECT_EQ(countLines(lines, "bad-block"), 0);
    EXPECT_EQ(countLines(lines, "request ok "), 1);
    // The capture ended with its source: reported as a read failure.
    ASSERT_EQ(host_.errors.size(), 1u);
    EXPECT_NE(host_.errors[0].find("Failed to read next frame"), std::string::npos);

    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 5u);
    // The first block carries the parameter sets in front of the IDR slice.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));

    std::string probe;
    ASSERT_EQ(kestrova::peers::runCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                           "-show_entries", "stream=nb_read_frames,width,height", "-of",
                                           "default=noprint_wrappers=1", file},
                                          std::chrono::seconds(60), &probe),
              0);
    EXPECT_EQ(probe, "width=320\nheight=240\nnb_read_frames=" + std::to_string(video) + "\n");
    std::remove(file.c_str());
}

TEST_F(KsPublisher, PreviewOfTheCapturedPicturesWhenTheHostGivesABuffer) {
    std::vector<std::string> lines;
    ASSERT_EQ(push({}, "1280x720/YUY2/30", true, &lines, 2000000), 0);
    ASSERT_EQ(host_.previewRequests.size(), 1u);
    EXPECT_EQ(host_.previewRequests[0], (std::pair<unsigned, unsigned>{864, 480}));
    const int video = countLines(lines, "block video/h264 ");
    EXPECT_GT(video, 0);
    EXPECT_GE(host_.previewsReady.load(), video);
    // The test pattern is not black: the scaler wrote into the host's buffer.
    size_t lit = 0;
    for (uint8_t b : host_.preview) lit += b > 16;
    EXPECT_GT(lit, host_.preview.size() / 4);
}

TEST_F(KsPublisher, NoPreviewWithoutThePreviewBufferCallbackOrBuffer) {
    std::vector<std::string> lines;
    ASSERT_EQ(push({}, "320x240/I420/25", false, &lines), 0);
    EXPECT_EQ(host_.previewsReady.load(), 0);

    FakeXRecordReceiver second;
    std::string error;
    ASSERT_TRUE(second.start({}, &error)) << error;
    host_.givePreview = false;
    ks_publisher_context_t* publisher = ks_publisher_new();
    ks_publisher_callbacks_t table = callbacks(true);
    ks_publisher_set_callbacks(publisher, &table, &host_);
    EXPECT_EQ(ks_publisher_run(publisher, "", "", "320x240/I420/25", second.url().c_str(), 400000), 0);
    ks_publisher_destroy(publisher);
    EXPECT_EQ(host_.previewRequests.size(), 1u);
    EXPECT_EQ(host_.previewsReady.load(), 0);
}

TEST_F(KsPublisher, AudioSamplesAtMostEveryHundredMilliseconds) {
    CaptureInput::useTestSource(true, 1.0);
    auto started = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    ASSERT_EQ(push({"--slow"}, "160x120/I420/25", false, &lines), 0);
    auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const int audio = countLines(lines, "block audio/L16/16000/2 ");
    ASSERT_GT(audio, 20);
    EXPECT_GE(host_.audioCalls.load(), 1);
    EXPECT_LE(host_.audioCalls.load(), elapsedMs / 100 + 1);
    EXPECT_LT(host_.audioCalls.load(), audio);
    EXPECT_EQ(host_.firstAudioCount.load(), 32);
}

TEST_F(KsPublisher, StopBeforeTheRunIsIgnoredAndStopDuringItEndsIt) {
    std::string error;
    ASSERT_TRUE(receiver_.start({}, &error)) << error;
    ks_publisher_context_t* publisher = ks_publisher_new();
    ASSERT_NE(publisher, nullptr);
    ks_publisher_stop(publisher);
    EXPECT_EQ(ks_publisher_run(publisher, "", "", "160x120/I420/25", receiver_.url().c_str(), 400000), 0);
    auto lines = receiver_.linesUntil("done");
    EXPECT_GT(countLines(lines, "block video/h264 "), 0);

    // Endless source: only a stop from another thread ends the run.
    CaptureInput::useTestSource(true, 0);
    FakeXRecordReceiver second;
    ASSERT_TRUE(second.start({}, &error)) << error;
    std::thread stopper([&] {
        second.linesUntil("block video", std::chrono::seconds(30));
        ks_publisher_stop(publisher);
    });
    EXPECT_EQ(ks_publisher_run(publisher, "", "", "160x120/I420/25", second.url().c_str(), 400000), 0);
    stopper.join();
    ks_publisher_destroy(publisher);
}

// A receiver that stops reading leaves the push blocked in a send; the stop shuts the
// connection down, so the run ends at once (it used to stay blocked for good), and the cut send
// is no push failure for the host.
TEST_F(KsPublisher, StopEndsAPushBlockedOnAReceiverThatStoppedReading) {
    CaptureInput::useTestSource(true, 0);
    std::string error;
    // The receiver keeps the connection open, unread, for over three minutes: a push that stayed
    // blocked would end only when it goes away.
    ASSERT_TRUE(receiver_.start({"--stop-reading", "--max-lifetime", "200"}, &error)) << error;
    ks_publisher_context_t* publisher = ks_publisher_new();
    ASSERT_NE(publisher, nullptr);
    ks_publisher_callbacks_t table = callbacks(false);
    ks_publisher_set_callbacks(publisher, &table, &host_);
    std::atomic<bool> ended{false};
    std::thread run([&] {
        ks_publisher_run(publisher, "", "", "320x240/I420/25", receiver_.url().c_str(), 4000000);
        ended = true;
    });
    ASSERT_FALSE(receiver_.linesUntil("stopped reading").empty());
    // The test source runs faster than real time: the socket's buffers fill within moments,
    // and then the pushed audio, whose samples the host hears every 100 ms, stops.
    auto blockedBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int heard = -1; heard != host_.audioCalls.load() && std::chrono::steady_clock::now() < blockedBy;) {
        heard = host_.audioCalls.load();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    auto start = std::chrono::steady_clock::now();
    ks_publisher_stop(publisher);
    while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended.load()) << "the stop left the push blocked";
    run.join();
    EXPECT_TRUE(host_.errors.empty()) << host_.errors.front();
    ks_publisher_destroy(publisher);
}

TEST_F(KsPublisher, FailuresOfSetUpAndOfThePush) {
    ks_publisher_context_t* publisher = ks_publisher_new();
    ASSERT_NE(publisher, nullptr);
    ks_publisher_callbacks_t table = callbacks(false);
    ks_publisher_set_callbacks(publisher, &table, &host_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ks_publisher_run(publisher, "", "", "640x480", "rtsp://127.0.0.1:9/x", 400000), -1);
    EXPECT_EQ(ks_publisher_run(publisher, "", "", "640-480/I420/25", "rtsp://127.0.0.1:9/x", 400000), -1);
    EXPECT_EQ(ks_publisher_run(publisher, "", "", "320x240/I420/25", "rtsp://127.0.0.1/x", 400000), -1);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Wrong number of video parameters\n"), std::string::npos);
    EXPECT_NE(printed.find("Invalid video size (640-480)\n"), std::string::npos);
    EXPECT_NE(printed.find("initStream() failed: 10100 (No port in the receiver URL"), std::string::npos);
    ASSERT_EQ(host_.errors.size(), 1u);  // only the push's connection reaches the host
    EXPECT_EQ(host_.errors[0].rfind("10100 Init stream failed: No port in the receiver URL", 0), 0u);
    host_.errors.clear();

    // A receiver that goes away after three blocks: the loop ends, run gives 0.
    CaptureInput::useTestSource(true, 0);
    std::string error;
    ASSERT_TRUE(receiver_.start({"--close-after-blocks", "3"}, &error)) << error;
    EXPECT_EQ(ks_publisher_run(publisher, "", "", "160x120/I420/25", receiver_.url().c_str(), 400000), 0);
    ASSERT_FALSE(host_.errors.empty());
    EXPECT_NE(host_.errors.back().find("Post error: Failed to write into socket: "), std::string::npos)
        << host_.errors.back();
    // Clearing the table keeps the client data; nothing is called any more.
    ks_publisher_set_callbacks(publisher, nullptr, nullptr);
    EXPECT_EQ(ks_publisher_run(publisher, "", "", "640x480", "", 0), -1);
    EXPECT_EQ(ks_publisher_clear_first_list(publisher), 0);
    EXPECT_EQ(ks_publisher_clear_second_list(publisher), 0);
    EXPECT_EQ(ks_publisher_get_third_list(publisher), nullptr);
    ks_publisher_destroy(publisher);
}

}  // namespace
