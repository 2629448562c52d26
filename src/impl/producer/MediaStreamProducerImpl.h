#pragma once
// The interface of the stream producers (RTSP, WebSocket, HTTP motion JPEG,
// file or archive) behind MediaStreamProducer. A producer is built on the
// thread that creates the facade, opened on the player's open thread and
// controlled from host threads; it is deleted after open() has returned.

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "impl/playback/ControlledProducer.h"

class BasicTaskScheduler;

namespace kestrova {
namespace media {

class AdaptiveUsageEnvironment;
class MediaStreamHandler;

class MediaStreamProducerImpl : public ControlledProducer {
public:
    // Ends the stream's threads and frees everything the producer built.
    virtual ~MediaStreamProducerImpl();

    MediaStreamProducerImpl(const MediaStreamProducerImpl&) = delete;
    MediaStreamProducerImpl& operator=(const MediaStreamProducerImpl&) = delete;

    // False when construction could not build what a session needs (its
    // event loop, say); such a producer has reported STOPPED and is only
    // deleted.
    virtual bool sessionCreated() const { return true; }
    // Opens the stream and, where the producer has an event loop, runs it on
    // the calling thread until the stop flag is set. Reports OPENING, then
    // OPENED or STOPPED, through notifyState.
    virtual void open() = 0;
    virtual void play() = 0;
    // True when play() receives the whole stream on the calling thread and
    // returns only when it ends (the player then lets other control calls in).
    virtual bool playRunsStream() const { return false; }
    // True when play() would replay the frame cache on the calling thread
    // before it returns (a resume after a pause or a jump into the cache):
    // the player then lets other control calls in meanwhile, so that a pause
    // ends the replay at once. Asked under the player's control lock.
    virtual bool playReplays() const { return false; }
    virtual void pause() = 0;
    // Sets the stop flag.
    void stop() override = 0;
    virtual void close() = 0;
    // 1 forward, -1 backward: direction of the next resume.
    virtual void setDirection(int direction) = 0;
    virtual void setStepMode(bool on) = 0;
    virtual void setPlaybackSpeed(float speed) = 0;
    // Replaces the controller's jitter buffer; 0 removes it.
    virtual void setJitterBufferLen(unsigned milliseconds) = 0;
    void jumpToTimestamp(time_t target, bool lookInCacheFirst) override = 0;
    // jumpToTimestamp(target, true).
    virtual void moveToTs(time_t target) = 0;
    // Stores decoder mode and pixel format for the consumers.
    virtual void setDecodingParams(int decoderMode, int pixelFormat);
    virtual void notifyState(int state, int resultCode) = 0;
    virtual bool isArchive() = 0;
    bool isStepMode() override = 0;
    // The server showed life (RTCP); nothing to do unless the producer
    // watches for it.
    void onRtcpActivity() override;
    virtual bool startRecording(const char* fileName,
                                const std::map<std::string, std::string>& metadata) = 0;
    virtual bool endRecording(bool abort) = 0;

    // Read by the playback controller for every frame it hands on.
    int64_t startTime() const override { return startTime_; }
    int64_t endTime() const override { return endTime_; }
    bool isStoreMode() const override { return storeMode_ != 0; }
    const std::string& baseDirectory() const override { return baseDirectory_; }
    // Read by the consumers to decide whether frames must carry the in-band
    // time header.
    int serverVersion() const override { return serverVersion_; }

protected:
    MediaStreamProducerImpl() = default;

    // Filled by each implementation's constructor.
    std::string url_;
    int cacheBytes_ = 0;  // frame-cache size, 0 = no cache
    int rtpOverTcp_ = 0;  // read by the RTSP producer only
    MediaStreamHandler* handler_ = nullptr;  // not owned
    int reserved_ = 0;  // copied into every StreamDescription
    int decoderMode_ = 0;
    int pixelFormat_ = 0;  // KS_PLAYER_PIXEL_FORMAT
    // 0: not known to be the platform's own streamer; else
    // major*100 + minor*10 + patch; -1 for files.
    int serverVersion_ = 0;
    int jitterBufferLen_ = 0;  // milliseconds
    float speed_ = 1.0f;
    // Time window of a stored-stream request, seconds since the epoch,
    // 0 = not given.
    int64_t startTime_ = 0;
    int64_t endTime_ = 0;
    std::string baseDirectory_;  // archive root for store mode
    int storeMode_ = 0;
    AdaptiveUsageEnvironment* env_ = nullptr;  // owned
    BasicTaskScheduler* scheduler_ = nullptr;  // owned
    // Watch variable of the event loop, set by stop() and close() from any
    // thread (through the scheduler's stopEventLoop); read it with stopping().
    char volatile stopFlag_ = 0;
    bool stopping() const { return __atomic_load_n(&stopFlag_, __ATOMIC_ACQUIRE) != 0; }
};

}  // namespace media
}  // namespace kestrova
