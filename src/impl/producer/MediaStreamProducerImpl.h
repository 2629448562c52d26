#pragma once
// The base of the stream producers (RTSP, WebSocket, HTTP motion JPEG, file
// or archive) behind MediaStreamProducer: the settings, the handler, the
// session (event loop, environment, playback controller) and the consumers
// registered with the controller. A producer is built on the thread that
// creates the facade, opened on the player's open thread and controlled from
// host threads; it is deleted after open() has returned.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "impl/playback/ControlledProducer.h"

class BasicTaskScheduler;
class UsageEnvironment;

namespace kestrova {
namespace media {

class AdaptiveUsageEnvironment;
class AudioVideoPlaybackController;
class FrameConsumer;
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
    // Replaces the controller's jitter buffer once consumers exist; 0
    // removes it.
    virtual void setJitterBufferLen(unsigned milliseconds);
    void jumpToTimestamp(time_t target, bool lookInCacheFirst) override = 0;
    // jumpToTimestamp(target, true).
    virtual void moveToTs(time_t target);
    // Stores decoder mode and pixel format for the consumers.
    virtual void setDecodingParams(int decoderMode, int pixelFormat);
    // Through the controller's state machine.
    virtual void notifyState(int state, int resultCode);
    virtual bool isArchive() { return archive_; }
    bool isStepMode() override { return stepMode_.load(); }
    // The server showed life (RTCP); nothing to do unless the producer
    // watches for it.
    void onRtcpActivity() override;
    // The controller's recording; false without a controller.
    virtual bool startRecording(const char* fileName,
                                const std::map<std::string, std::string>& metadata);
    virtual bool endRecording(bool abort);

    // What an operation threw ends the session: the text becomes the
    // reason of a STOPPED report (straight to the handler when the session
    // could not report it), and the producer stops.
    void failUnexpectedly(const char* text);

    AudioVideoPlaybackController* controller() const { return controller_; }

    // Read by the playback controller for every frame it hands on.
    int64_t startTime() const override { return startTime_; }
    int64_t endTime() const override { return endTime_; }
    bool isStoreMode() const override { return storeMode_ != 0; }
    const std::string& baseDirectory() const override { return baseDirectory_; }
    // Read by the consumers to decide whether frames must carry the in-band
    // time header.
    int serverVersion() const override { return serverVersion_; }

    // Room of each consumer's frame buffer, in bytes.
    static const int kSinkBufferSize = 1000000;

protected:
    MediaStreamProducerImpl() = default;
    // The settings every producer has; the others are filled by each
    // implementation's constructor.
    MediaStreamProducerImpl(MediaStreamHandler* handler, const std::string& url, int cacheBytes,
                            int reserved, float speed);

    // Builds the event loop, its environment and the controller that
    // makeController returns for that environment. False, with the reason in
    // errno, when the event loop could not be built; the controller is then
    // null.
    bool createSession(
        const std::function<AudioVideoPlaybackController*(UsageEnvironment&)>& makeController);
    // Frees the controller, the environment and the event loop, in this
    // order; the consumers must be gone. The implementation's destructor
    // calls it last, before its own members go.
    void closeSession();
    // The session of a stream from a server (RTSP, WebSocket): built under
    // a construction lock those producers share, with the controller that
    // tells the producer of the server's life on every PLAY_FROM_SERVER, and
    // the cache size and jitter buffer set before; archive_ and transcoded_
    // are read from the URL. Without an event loop STOPPED goes straight to
    // the handler, once the lock is free (reportFailedSession).
    void createServerSession();
    // After a createSession that could not build the event loop (the
    // controller is null): reports STOPPED with the reason straight to the
    // handler and returns true. The player then refuses the open (the
    // implementation's sessionCreated() is false): the report reaches the
    // host inside ks_player_open, which holds the context meanwhile.
    bool reportFailedSession();

    // Ends delivery (the controller paused, its replays ended) and the
    // event loop; any thread. False when the loop was stopped before or
    // never built.
    bool stopSession();

    bool consumersExist() const;
    // Registers a consumer of a media type with the controller.
    void addConsumer(FrameConsumer* consumer, int mediaType);
    // Takes the consumer from the controller (after every lease on it has
    // ended) and closes it; nothing for null.
    void closeConsumer(FrameConsumer* consumer);
    template <class Consumer>
    void dropConsumer(Consumer*& consumer) {
        closeConsumer(consumer);
        consumer = nullptr;
    }

    // A failure that ends the stream: the message, or the result code, is
    // the result, then STOPPED.
    void failWithMessage(const char* message);
    void failWithCode(int resultCode);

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
    int sessionError_ = 0;  // errno of a session that could not be built
    AdaptiveUsageEnvironment* env_ = nullptr;  // owned
    BasicTaskScheduler* scheduler_ = nullptr;  // owned
    AudioVideoPlaybackController* controller_ = nullptr;  // owned
    bool archive_ = false;  // a stored stream (isArchive)
    bool transcoded_ = false;  // a server stream transcoded for the player
    std::atomic<bool> stepMode_{false};
    // Watch variable of the event loop, set by stop() and close() from any
    // thread (through the scheduler's stopEventLoop); read it with stopping().
    char volatile stopFlag_ = 0;
    bool stopping() const { return __atomic_load_n(&stopFlag_, __ATOMIC_ACQUIRE) != 0; }
};

}  // namespace media
}  // namespace kestrova
