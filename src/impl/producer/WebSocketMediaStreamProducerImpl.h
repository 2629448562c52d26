#pragma once
// The producer of "ws://" and "wss://" streams: the platform's media server
// delivers one stream over one WebSocket connection (libwebsockets client,
// TLS for "wss://" with the server's certificate and host name verified).
// The library runs inside the producer's task scheduler: a service task
// every 5 ms and a read handler on the connection's socket give it its
// turns. JSON commands are queued and leave one per send turn; the answer
// to "init" builds the consumers, binary messages carry the media.
//
// A plain connection is made and serviced by the library as a raw socket;
// the upgrade, the frames and the answers to pings and closes are the
// producer's own (WebSocketHandshake, WebSocketFrameParser), so that a
// received piece is read frame by frame rather than byte by byte, and a
// message that lies whole in the piece is handled where it lies. A TLS
// connection uses the library's WebSocket client throughout.
//
// Threads: built on the host thread that opens the player; open, the event
// loop, every library callback, the message handling and the sending of
// commands on the open thread (the library is used from there only, and
// under a lock shared by every player of the process, WebSocketLibrary; its
// callbacks run without that lock, except the copying of a received piece on
// a TLS connection, whose handling waits until the call returns). The host
// name is looked up
// on the lookup pool of WebSocketLibrary. Host
// threads call play, pause, jumps and speed changes inside the player's
// control lock: they only queue commands (under the request mutex) and
// touch the controller through its own locking. The destructor runs on the
// open thread after open has returned.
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
#include <libwebsockets.h>
#include <openssl/ssl.h>

#include "impl/Mutex.h"
#include "impl/net/WebSocketFrameParser.h"
#include "impl/net/WebSocketHandshake.h"
#include "impl/producer/MediaStreamProducerImpl.h"
#include "impl/producer/WebSocketLibrary.h"
#include "impl/producer/WebSocketMessageAssembler.h"
#include "impl/producer/WebSocketProtocol.h"
#include "transport/eventloop/TaskScheduler.h"

namespace kestrova {
namespace media {

class FrameConsumer;

class WebSocketMediaStreamProducerImpl : public MediaStreamProducerImpl {
public:
    // The library's turn while it has work of its own (connecting, a command
    // waiting to leave, data it holds back); with an established, quiet
    // connection the socket's read handler does the work (timers included)
    // and the idle turn, put off while reads come, keeps the library's
    // timers going when none do.
    static const int64_t kServiceIntervalMicroseconds = 5000;
    static const int64_t kIdleServiceIntervalMicroseconds = 100000;
    static const size_t kReceiveBufferSize = 1048576;
    static const size_t kServiceBufferSize = 32768;
    // Room for received pieces kept from one call to the next.
    static const size_t kKeptReceiveBytes = 262144;
    // An open that has not reached OPENED by then (no answer to "init", an
    // answer without usable parameter sets, a handshake or name lookup that
    // hangs) ends with STOPPED: the limit of the engine's TCP helper.
    static constexpr int kOpenTimeoutSeconds = 20;
    // While playing (asked to play, not paused, no end notice since), a
    // server that sends no message for this long ends the session with
    // STOPPED: a receive-only connection cannot tell a pulled cable from a
    // quiet server otherwise.
    static constexpr int kDataTimeoutSeconds = 10;
    // Poll entries of a player's library context: it holds one connection
    // (and the library's own cancel pipe). Left unset, the library sizes its
    // tables to the process's descriptor limit, for every player.
    static const unsigned kContextDescriptors = 8;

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
    void setDataTimeout(std::chrono::milliseconds timeout) { dataTimeout_ = timeout; }

    // For tests: what the producer currently holds.
    float speed() const { return streamSpeed_.load(); }
    int64_t jumpTarget() const { return jumpTarget_.load(); }
    bool cloud() const { return cloud_; }
    const std::map<std::string, std::string>& urlParameters() const { return params_; }
    size_t queuedCommands();
    // The descriptor followed by the loop's read handling; -1 when none.
    int registeredSocket() const { return socket_; }

private:
    // Reads the URL and starts the connection (its name looked up first); 0
    // started or waiting for the lookup, 1 the connection failed (reported),
    // -1 parameters missing (reported).
    int clientConnect();
    // Once the lookup has ended: starts the walk over its addresses (or
    // reports the failure). False when the connection failed.
    bool connectWhenResolved();
    // The walk: the next addresses of the lookup in the resolver's order,
    // until the library accepts one to connect to; when none is left, the
    // failure (why) is reported. False then.
    bool connectNextAddress(const std::string& why);
    // One step of the walk: starts the connection to this one address (the
    // URL's name stays in Host, Origin and the certificate check). False
    // when the library refused it at once; why then tells the reason.
    bool connectTo(const std::string& address, std::string& why);
    // A connection error: the next address is tried on the next turn while
    // one is left and the server's certificate was not refused.
    void onConnectionError(const char* text);
    static void openTimedOut(void* clientData);
    // The data deadline, checked a few times per period.
    static void dataDeadlineCheck(void* clientData);
    void armDataDeadline();
    static int eventCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user,
                             void* in, size_t length);
    // Every event, outside the library lock; -1 closes the connection.
    int onEvent(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t length);
    // The connection is up: the upgrade request waits for a write turn.
    void onConnected(struct lws* wsi);
    // A piece of what the server sent: the answer to the upgrade, then
    // frames. -1 closes the connection.
    int onReceived(struct lws* wsi, const uint8_t* data, size_t length);
    // A write turn: the upgrade request, a pong or close answer, or one
    // command. -1 closes the connection.
    int onWritable(struct lws* wsi);
    // Writes buffer from offset LWS_PRE on (mode: the library's write
    // protocol); false (reported) when short.
    bool write(struct lws* wsi, std::string& buffer, int mode);
    bool writeRaw(struct lws* wsi, std::string& buffer);
    // The library's WebSocket client (TLS connections): a received piece,
    // copied while the library's call goes on; final: it ends its message.
    void keepReceived(const void* in, size_t length, bool final);
    // The pieces kept so far, through the assembler, in their order.
    void handleReceived();
    void askWriteTurn(struct lws* wsi);
    static void serviceTask(void* clientData);
    static void readHandler(void* clientData, int mask);
    // One library turn, then the read handling follows the connection's
    // current socket; true when the library holds data back.
    bool service();
    void followSocket();
    // fd: the connection's descriptor as the library gave it (-1 none).
    void followSocket(int fd);
    // Replaces the pending library turn by one delay microseconds ahead.
    void scheduleService(int64_t delay);
    void dropSocket();
    void requestSendTurn();

    // The command builders: each replaces the last command and queues it.
    void queueCommand(const Json::Value& command);
    int sendInit();
    // False when the write failed (reported).
    bool sendOneCommand(struct lws* wsi);

    // One whole received message.
    int handleMessage(const uint8_t* data, size_t length);
    int handleText(const uint8_t* data, size_t length);
    int handleAnswer(const Json::Value& answer, const uint8_t* data, size_t length);
    void handleEvent(const Json::Value& event);
    void handleBinary(const uint8_t* data, size_t length);
    void dropConsumers();
    // Open thread: the delay until the library's next turn.
    int64_t nextServiceDelay(bool libraryHoldsData);
    static void sendTriggered(void* clientData);

    // Guards the destructor's ending of the socket handling and the tasks.
    EngineMutex producerMutex_;
    // Guards the command queue: host threads queue, the open thread sends.
    EngineMutex requestMutex_;
    // Guarded by the request mutex.
    Json::Value lastCommand_;
    std::deque<Json::Value> commands_;

    // Open thread only.
    std::map<std::string, std::string> params_;
    TaskToken serviceTask_ = nullptr;
    TaskToken openTimer_ = nullptr;
    TaskToken dataTimer_ = nullptr;
    std::chrono::milliseconds dataTimeout_{std::chrono::seconds(kDataTimeoutSeconds)};
    WebSocketLibrary::Lookup lookup_;
    std::string host_;     // the URL's host name
    int port_ = -1;
    std::vector<std::string> addresses_;  // what its lookup gave
    size_t nextAddress_ = 0;              // the next one to try
    std::string address_;                 // the one being tried
    bool walkPending_ = false;            // the next address on the next turn
    std::string walkError_;               // why the last address failed
    WebSocketLibrary::CertificateVerdict certificateVerdict_;
    int64_t serviceDue_ = 0;  // monotonic clock, microseconds
    struct lws_context* context_ = nullptr;
    // The TLS set-up of the context's client connections, owned here: the
    // library frees one of its own making only while no later context has
    // run its global TLS set-up, which concurrent players always do.
    SSL_CTX* clientTls_ = nullptr;
    struct lws* wsi_ = nullptr;  // the connection, until the library destroys it
    int socket_ = -1;            // registered for read handling; -1 when none
    struct timeval frameTime_ = {0, 0};
    std::vector<uint8_t> hevcBlock_;  // decoded HEVC "vconf", start code included
    struct lws_protocols protocols_[2];
    const struct lws_protocols* liveProtocol_ = nullptr;  // the vhost's entry 0
    FrameConsumer* videoConsumer_ = nullptr;
    FrameConsumer* audioConsumer_ = nullptr;
    WebSocketProtocol::MetadataTable metadata_;
    // The connection's upgrade, from its connecting to the server's answer.
    std::unique_ptr<WebSocketHandshake> handshake_;
    std::string upgradeRequest_;  // sent on the first write turn, then empty
    WebSocketFrameParser frames_;
    // A pong or the answer to the server's close, for the next write turn;
    // only the latest ping is answered.
    std::string controlFrame_;
    bool closeAfterControl_ = false;
    // The library's WebSocket client (TLS): its pieces, joined again.
    WebSocketMessageAssembler assembler_;
    struct ReceivedPiece {
        size_t offset;
        size_t length;
        bool final;
    };
    std::vector<uint8_t> received_;  // the pieces of the current library call
    std::vector<ReceivedPiece> receivedPieces_;
    // The producer reads and writes the frames itself (plain connections).
    bool ownFraming_ = false;
    bool cloud_ = false;
    bool destroying_ = false;
    bool opened_ = false;       // OPENED reported
    bool established_ = false;  // the server accepted the upgrade
    // Set on the open thread before the loop runs; host threads fire it to
    // have a queued command sent without waiting for the next turn.
    std::atomic<EventTriggerId> sendTrigger_{0};

    // Written by host threads, read on the open thread.
    std::atomic<int64_t> jumpTarget_{0};
    // The data deadline runs while armed: from the last message (or the
    // request to play), monotonic clock, microseconds.
    std::atomic<bool> dataDeadlineArmed_{false};
    std::atomic<int64_t> lastDataMicros_{0};
    std::atomic<float> streamSpeed_;

    static std::atomic<int64_t> openTimeoutForTests_;  // milliseconds; 0 none
};

}  // namespace media
}  // namespace kestrova
