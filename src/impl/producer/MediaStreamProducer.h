#pragma once
// The one object through which the player interface drives a stream: picks
// the producer implementation from the URL and forwards control calls to it.
// Without an implementation every call does nothing (false where it has a
// result). Called from the host's threads and the player's open thread.

#include <ctime>
#include <map>
#include <memory>
#include <string>

namespace kestrova {
namespace media {

class MediaStreamHandler;
class MediaStreamProducerImpl;

enum class ProducerKind { None, Http, Rtsp, File, WebSocket };

class MediaStreamProducer {
public:
    // The URL's first marker, searched anywhere in it in the order
    // "http://", "rtsp://", "file://", "ws://" or "wss://", decides.
    static ProducerKind selectKind(const std::string& url);

    MediaStreamProducer(MediaStreamHandler* handler, const std::string& url, int cacheBytes,
                        int reserved, bool rtpOverTcp, float speed, int jitterBufferMs,
                        const std::string& baseDirectory, bool storeMode);
    // Wraps a ready implementation; for tests that drive the player interface
    // with a producer of their own.
    explicit MediaStreamProducer(std::unique_ptr<MediaStreamProducerImpl> impl);
    virtual ~MediaStreamProducer();

    MediaStreamProducer(const MediaStreamProducer&) = delete;
    MediaStreamProducer& operator=(const MediaStreamProducer&) = delete;

    // False when the URL named no producer the kit can build, or when the
    // producer could not create its session.
    bool hasImplementation() const;

    void open();
    void play();
    // See MediaStreamProducerImpl::playRunsStream.
    bool playRunsStream() const;
    // See MediaStreamProducerImpl::playReplays.
    bool playReplays() const;
    void pause();
    void close();
    void setDirection(int direction);
    void setStepMode(bool on);
    void setPlaybackSpeed(float speed);
    void setJitterBufferLen(unsigned milliseconds);
    void setDecodingParams(int decoderMode, int pixelFormat);
    void moveToTs(time_t target);
    bool startRecording(const char* fileName, const std::map<std::string, std::string>& metadata);
    bool endRecording(bool abort);

private:
    // Runs an operation of the implementation, when there is one; what it
    // throws ends the session with a STOPPED report instead.
    template <class Operation>
    void guarded(Operation&& operation);

    MediaStreamProducerImpl* impl_;
};

}  // namespace media
}  // namespace kestrova
