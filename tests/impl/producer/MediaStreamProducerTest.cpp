#include "impl/producer/MediaStreamProducer.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "impl/producer/MediaStreamProducerImpl.h"

using kestrova::media::MediaStreamProducer;
using kestrova::media::MediaStreamProducerImpl;
using kestrova::media::ProducerKind;

namespace {

TEST(MediaStreamProducer, SelectsTheProducerByTheFirstMarkerInTheUrl) {
    const struct {
        const char* url;
        ProducerKind kind;
    } cases[] = {
        {"rtsp://127.0.0.1:8554/live", ProducerKind::Rtsp},
        {"rtsp://user:pw@cam/live?start=20240101000000", ProducerKind::Rtsp},
        {"http://cam/mjpeg", ProducerKind::Http},
        // "http://" is looked for first, anywhere in the text.
        {"rtsp://cam/live?redirect=http://other", ProducerKind::Http},
        {"file:///var/archive/clip.mov", ProducerKind::File},
        {"file:///archive?objid=7&url=rtsp://cam", ProducerKind::Rtsp},
        {"ws://server/stream", ProducerKind::WebSocket},
        {"wss://server/stream", ProducerKind::WebSocket},
        {"wss://server/stream?src=file://x", ProducerKind::File},
        // Markers need not start the URL.
        {"  rtsp://cam", ProducerKind::Rtsp},
        {"", ProducerKind::None},
        {"udp://239.0.0.1:1234", ProducerKind::None},
        {"https://cam/mjpeg", ProducerKind::None},
        {"RTSP://cam/live", ProducerKind::None},
        {"rtsp:/cam", ProducerKind::None},
        {"/var/archive/clip.mov", ProducerKind::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MediaStreamProducer::selectKind(c.url), c.kind) << c.url;
    }
}

TEST(MediaStreamProducer, UrlWithoutMarkerLeavesFacadeEmptyAndInert) {
    MediaStreamProducer producer(nullptr, "udp://239.0.0.1:1234", 0, 0, false, 1.0f, 0, "", false);
    EXPECT_FALSE(producer.hasImplementation());
    producer.open();
    producer.play();
    producer.pause();
    producer.setDirection(-1);
    producer.setStepMode(true);
    producer.setPlaybackSpeed(2.0f);
    producer.setJitterBufferLen(100);
    producer.setDecodingParams(2, 1);
    producer.moveToTs(1000);
    producer.close();
    EXPECT_FALSE(producer.startRecording("x.mov", {}));
    EXPECT_FALSE(producer.endRecording(false));
}

// Records what reaches it; results come from the test.
class RecordingProducer : public MediaStreamProducerImpl {
public:
    explicit RecordingProducer(std::vector<std::string>* calls, bool* deleted)
        : calls_(calls), deleted_(deleted) {}
    ~RecordingProducer() override { *deleted_ = true; }

    void open() override { calls_->push_back("open"); }
    void play() override { calls_->push_back("play"); }
    void pause() override { calls_->push_back("pause"); }
    void stop() override { calls_->push_back("stop"); }
    void close() override { calls_->push_back("close"); }
    void setDirection(int d) override { calls_->push_back("setDirection " + std::to_string(d)); }
    void setStepMode(bool on) override { calls_->push_back(on ? "setStepMode 1" : "setStepMode 0"); }
    void setPlaybackSpeed(float s) override {
        calls_->push_back("setPlaybackSpeed " + std::to_string(static_cast<int>(s * 10)));
    }
    void setJitterBufferLen(unsigned ms) override {
        calls_->push_back("setJitterBufferLen " + std::to_string(ms));
    }
    void jumpToTimestamp(time_t t, bool cacheFirst) override {
        calls_->push_back("jumpToTimestamp " + std::to_string(t) + (cacheFirst ? " 1" : " 0"));
    }
    void moveToTs(time_t t) override { jumpToTimestamp(t, true); }
    void notifyState(int, int) override {}
    bool isArchive() override { return false; }
    bool isStepMode() override { return false; }
    bool startRecording(const char* file, const std::map<std::string, std::string>& md) override {
        calls_->push_back(std::string("startRecording ") + file + " " +
                          std::to_string(md.size()));
        return true;
    }
    bool endRecording(bool abort) override {
        calls_->push_back(abort ? "endRecording 1" : "endRecording 0");
        return true;
    }

    int decoderMode() const { return decoderMode_; }
    int pixelFormat() const { return pixelFormat_; }

private:
    std::vector<std::string>* calls_;
    bool* deleted_;
};

TEST(MediaStreamProducer, InjectedImplementationReceivesEveryControlCall) {
    std::vector<std::string> calls;
    bool deleted = false;
    {
        auto impl = std::make_unique<RecordingProducer>(&calls, &deleted);
        RecordingProducer* raw = impl.get();
        MediaStreamProducer producer(std::move(impl));
        ASSERT_TRUE(producer.hasImplementation());
        producer.open();
        producer.play();
        producer.pause();
        producer.setDirection(-1);
        producer.setStepMode(true);
        producer.setPlaybackSpeed(0.5f);
        producer.setJitterBufferLen(250);
        producer.moveToTs(1700000000);
        EXPECT_TRUE(producer.startRecording("a.mov", {{"k", "v"}}));
        EXPECT_TRUE(producer.endRecording(false));
        producer.close();
        producer.setDecodingParams(3, 4);
        EXPECT_EQ(raw->decoderMode(), 3);
        EXPECT_EQ(raw->pixelFormat(), 4);
        EXPECT_FALSE(deleted);
    }
    EXPECT_TRUE(deleted);
    const std::vector<std::string> expected = {
        "open",
        "play",
        "pause",
        "setDirection -1",
        "setStepMode 1",
        "setPlaybackSpeed 5",
        "setJitterBufferLen 250",
        "jumpToTimestamp 1700000000 1",
        "startRecording a.mov 1",
        "endRecording 0",
        "close",
    };
    EXPECT_EQ(calls, expected);
}

}  // namespace
