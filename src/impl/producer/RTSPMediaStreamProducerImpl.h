#pragma once
// The producer of "rtsp://" streams: one RTSP session (DESCRIBE, SETUP of the
// audio and video subsessions, PLAY) with one frame consumer per subsession,
// run on the player's open thread inside the session's event loop; the server
// is watched through RTCP (a ten-second watchdog, APP notices, BYE).
//
// Threads: built on the host thread that opens the player; open, the event
// loop and every session handler (triggers, watchdog, RTCP, consumers) on the
// open thread; the control operations on host threads inside the player's
// control lock. play and setStepMode hand their RTSP work to the loop through
// event triggers; pause, speed, jumps and a resumed archive PLAY send their
// requests on the calling thread. A play that replays the cache runs, as a
// resume thread's does, outside the control lock (see playReplays). Every
// RTSP request is sent under the request mutex, so no two threads use the
// client at once. The destructor runs on the open thread after open has
// returned.

#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

#include "impl/producer/MediaStreamProducerImpl.h"
#include "impl/Mutex.h"
#include "transport/eventloop/TaskScheduler.h"

class MediaSession;
class MediaSubsession;
class RTSPClient;

namespace kestrova {
namespace media {

class FrameConsumer;

class RTSPMediaStreamProducerImpl : public MediaStreamProducerImpl {
public:
    static const unsigned kAudioReceiveBufferSize = 100000;
    static const unsigned kVideoReceiveBufferSize = 2000000;
    static const unsigned kReorderingWaitMicroseconds = 30000;
    // Subsessions left alone that the log names one by one; the rest are counted.
    static const unsigned kSubsessionsNamed = 8;
    static const int64_t kRtcpTimeoutMicroseconds = 10000000;

    RTSPMediaStreamProducerImpl(MediaStreamHandler* handler, const std::string& url, int cacheBytes,
                                int reserved, bool rtpOverTcp, float speed, int jitterBufferMs,
                                const std::string& baseDirectory, bool storeMode);
    ~RTSPMediaStreamProducerImpl() override;

    bool sessionCreated() const override { return controller_ != nullptr; }
    void open() override;
    void play() override;
    bool playReplays() const override;
    void pause() override;
    void stop() override;
    void close() override;
    void setDirection(int direction) override;
    void setStepMode(bool on) override;
    void setPlaybackSpeed(float speed) override;
    void jumpToTimestamp(time_t target, bool lookInCacheFirst) override;
    // Any thread: the re-arm is done on the loop thread.
    void onRtcpActivity() override;
    // Resumes after a pause or a jump into the cache: replays the frame
    // cache on the calling thread (backward, or forward and then from the
    // server). Returns at once when another thread is resuming: that thread
    // resumes once more when it is done.
    void resumePlaying();

    // a*100 + b*10 + c from the platform streamer's tool line
    // "a=tool:Kestrova streamer v<a>.<b>.<c>"; 0 without one.
    static int serverVersionFromSdp(const char* sdp);
    // The H.264 parameter sets of a "sprop-parameter-sets" value, each behind
    // a 00 00 00 01 start code; empty when the value is absent, empty or has
    // an entry that does not decode.
    static std::vector<uint8_t> joinParameterSets(const char* spropParameterSets);
    // "%f" of the speed with "." as the decimal separator, whatever the
    // process's numeric locale; false when it does not fit.
    static bool formatSpeed(float speed, char* buffer, size_t size);

private:
    // One started consumer: the client data of its callbacks.
    struct SubsessionRecord {
        RTSPMediaStreamProducerImpl* producer;
        MediaSubsession* subsession;
    };

    // The open steps; each reports STOPPED itself when it fails.
    bool describe(char*& sdp);
    bool createReceivers();
    bool isPlayed(const MediaSubsession& subsession) const {
        return &subsession == audioSubsession_ || &subsession == videoSubsession_;
    }
    bool setupSubsessions();
    bool createConsumers();
    FrameConsumer* createConsumer(MediaSubsession& subsession);
    void startConsumer(FrameConsumer* consumer, MediaSubsession& subsession);

    // One resume: the replay and what follows it.
    void resumeOnce();
    bool sendPause();
    // PLAY of the whole session under the request mutex.
    bool sendPlay();
    void sendSessionParameter(const char* name, const char* value);
    void subsessionEnded(MediaSubsession& subsession);
    void teardown();
    // Ends the client's connect or response wait in progress and every later
    // one (any thread).
    void cancelClientWaits();
    void scheduleWatchdog();
    bool onLoopThread() const;

    static void playTriggered(void* clientData);
    static void stepTriggered(void* clientData);
    static void pauseTriggered(void* clientData);
    static void rearmTriggered(void* clientData);
    static void rtcpTimedOut(void* clientData);
    static void senderReportArrived(void* clientData);
    static void byeArrived(void* clientData);
    static void subsessionSourceEnded(void* clientData);
    static void appPacketArrived(void* clientData, const char* name, unsigned char* data,
                                 unsigned size);

    // Guards the teardown and the two resume flags below.
    EngineMutex producerMutex_;
    bool resuming_ = false;     // a thread is inside resumePlaying
    // A resume was handed to it meanwhile; a pause takes it back (without
    // the mutex, so the replay that the pause ends finds it gone).
    std::atomic<bool> resumeAgain_{false};
    RTSPClient* client_ = nullptr;
    // Guards the client pointer against close() on a host thread while the
    // open thread creates or deletes the client; held only around those.
    std::mutex clientMutex_;
    MediaSession* session_ = nullptr;
    // The subsessions played: the first audio and the first video one the
    // kit can consume (open thread only).
    MediaSubsession* audioSubsession_ = nullptr;
    MediaSubsession* videoSubsession_ = nullptr;
    struct timeval openTime_ = {0, 0};
    std::list<SubsessionRecord*> records_;
    std::atomic<int> direction_{1};
    TaskToken watchdogTask_ = nullptr;  // loop thread only
    EngineMutex requestMutex_;
    std::atomic<EventTriggerId> playTrigger_{0};
    std::atomic<EventTriggerId> stepTrigger_{0};
    std::atomic<EventTriggerId> pauseTrigger_{0};
    // Carries a watchdog re-arm from another thread to the loop.
    std::atomic<EventTriggerId> rearmTrigger_{0};
    // Set by the first play in OPENED: later plays resume.
    std::atomic<bool> playRequested_{false};
    bool tornDown_ = false;
    std::atomic<bool> pauseSent_{false};
    pthread_t loopThread_{};
    std::atomic<bool> loopThreadKnown_{false};
};

}  // namespace media
}  // namespace kestrova
