#pragma once
// The producer of "ws://" and "wss://" streams: the platform's media server
// delivers one stream over one WebSocket connection (WebSocketConnection:
// the name lookup, the address walk, TLS for "wss://" with the server's
// certificate and host name verified, the upgrade, the frames and the data
// deadline). The producer speaks the stream's protocol over it: JSON
// commands are queued and leave one per write turn, the answer to "init"
// builds the consumers, binary messages carry the media.
//
// Threads: built on the host thread that opens the player; open, the event
// loop, the connection's events, the message handling and the sending of
// commands on the open thread. Host threads call play, pause, jumps and
// speed changes inside the player's control lock: they only queue commands
// (under the request mutex) and touch the controller through its own
// locking. The destructor runs on the open thread after open has returned.
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "impl/Mutex.h"
#include "impl/producer/MediaStreamProducerImpl.h"
#include "impl/producer/WebSocketConnection.h"
#include "impl/producer/WebSocketProtocol.h"
#include "transport/eventloop/TaskScheduler.h"

namespace kestrova {
namespace media {

class FrameConsumer;

class WebSocketMediaStreamProducerImpl : public MediaStreamProducerImpl,
                                         private WebSocketConnection::Owner {
public:
    // An open that has not reached OPENED by then (no answer to "init", an
    // answer without usable parameter sets, a handshake or name lookup that
    // hangs) ends with STOPPED: the limit of the engine's TCP helper.
    static constexpr int kOpenTimeoutSeconds = 20;
    // While playing (asked to play, not paused, no end notice since), a
    // server that sends no message for this long ends the session with
    // STOPPED: a receive-only connection cannot tell a pulled cable from a
    // quiet server otherwise.
    static constexpr int kDataTimeoutSeconds = 10;

    WebSocketMediaStreamProducerImpl(MediaStreamHandler* handler, const std::string& url,
                                     int cacheBytes, int reserved, int jitterBufferMs, float speed,
                                     const std::string& baseDirectory, bool storeMode);
    ~WebSocketMediaStreamProducerImpl() override;

    bool sessionCreated() const override { return controller_ != nullptr; }
    void open() override;
    // Its play only asks the server to go on: nothing is replayed.
    void play() override;
    void pause() override;
    void stop() override;
    void close() override;
    void setDirection(int direction) override;
    void setStepMode(bool on) override;
    void setPlaybackSpeed(float speed) override;
    void jumpToTimestamp(time_t target, bool lookInCacheFirst) override;
    void resumePlaying();

    // The library's log lines (all levels) go to standard error.
    static void logToStderr(int level, const char* line);

    // For tests: the open time-out of producers opened from now on (0: the
    // normal kOpenTimeoutSeconds).
    static void setOpenTimeoutForTests(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds openTimeout();
    // For tests: this producer's data deadline (before open).
    void setDataTimeout(std::chrono::milliseconds timeout) { connection_.setDataTimeout(timeout); }

    // For tests: what the producer currently holds.
    float speed() const { return streamSpeed_.load(); }
    int64_t jumpTarget() const { return jumpTarget_.load(); }
    bool cloud() const { return cloud_; }
    const std::map<std::string, std::string>& urlParameters() const { return params_; }
    size_t queuedCommands();
    // The descriptor followed by the loop's read handling; -1 when none.
    int registeredSocket() const { return connection_.registeredSocket(); }

private:
    // The connection's events.
    void onLibraryReady() override;
    void onUpgraded() override;
    void onMessage(const uint8_t* data, size_t length) override;
    bool takeCommand(std::string& text) override;
    bool hasCommands() override;
    void onFailed(const std::string& reason) override;
    bool ending() const override { return stopping() || destroying_; }

    // Reads the URL and starts the connection; 0 started or waiting for the
    // lookup, 1 the connection failed (reported), -1 parameters missing
    // (reported).
    int clientConnect();
    static void openTimedOut(void* clientData);

    // The command builders: each replaces the last command and queues it.
    void queueCommand(const Json::Value& command);
    int sendInit();

    // One whole received message.
    int handleMessage(const uint8_t* data, size_t length);
    int handleText(const uint8_t* data, size_t length);
    int handleAnswer(const Json::Value& answer, const uint8_t* data, size_t length);
    void handleEvent(const Json::Value& event);
    void handleBinary(const uint8_t* data, size_t length);
    void dropConsumers();

    // Guards the command queue: host threads queue, the open thread sends.
    EngineMutex requestMutex_;
    // Guarded by the request mutex.
    Json::Value lastCommand_;
    std::deque<Json::Value> commands_;

    // Open thread only.
    std::map<std::string, std::string> params_;
    TaskToken openTimer_ = nullptr;
    struct timeval frameTime_ = {0, 0};
    std::vector<uint8_t> hevcBlock_;  // decoded HEVC "vconf", start code included
    FrameConsumer* videoConsumer_ = nullptr;
    FrameConsumer* audioConsumer_ = nullptr;
    WebSocketProtocol::MetadataTable metadata_;
    bool cloud_ = false;
    bool destroying_ = false;
    bool opened_ = false;  // OPENED reported

    // Written by host threads, read on the open thread.
    std::atomic<int64_t> jumpTarget_{0};
    std::atomic<float> streamSpeed_;

    static std::atomic<int64_t> openTimeoutForTests_;  // milliseconds; 0 none

    // Last: it calls back into the members above until it is closed.
    WebSocketConnection connection_;
};

}  // namespace media
}  // namespace kestrova
