#pragma once
// The connection of a WebSocket stream: it looks the host's name up, walks
// its addresses until one connects, does TLS for "wss://", the upgrade and
// the frames (WebSocketHandshake, WebSocketFrameParser: one framing for both
// schemes), answers pings and closes, keeps the data deadline, and hands its
// owner whole messages and connection events; the owner speaks the stream's
// protocol and queues the commands that leave on the write turns.
//
// libwebsockets gives the loop its socket: it connects (a raw client) and
// reads and writes the bytes; a service task every 5 ms (100 ms once
// established and quiet) and a read handler on the socket give it its
// turns, all inside the owner's task scheduler. TLS is OpenSSL's, over the
// bytes the library moves (TlsClientSession): the library's own TLS cannot
// start on a raw connection, and its WebSocket client reads byte by byte.
//
// Threads: everything on the owner's loop thread, except wake() and the
// data deadline's arming, which host threads call. The library is used from
// the loop thread only, under WebSocketLibrary's process-wide lock; the
// owner's calls run without that lock.
#include <libwebsockets.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "impl/Mutex.h"
#include "impl/net/TlsClientSession.h"
#include "impl/net/WebSocketFrameParser.h"
#include "impl/net/WebSocketHandshake.h"
#include "impl/producer/WebSocketLibrary.h"
#include "transport/eventloop/TaskScheduler.h"

class BasicTaskScheduler;

namespace kestrova {
namespace media {

class AdaptiveUsageEnvironment;

class WebSocketConnection {
public:
    // What the connection tells its owner, on the loop thread, outside the
    // library's lock.
    class Owner {
    public:
        virtual ~Owner() = default;
        // The library is ready: the owner reads its URL and calls connect
        // (or reports why it cannot).
        virtual void onLibraryReady() = 0;
        // The server accepted the upgrade: commands may leave.
        virtual void onUpgraded() = 0;
        // One whole text or binary message, valid during the call.
        virtual void onMessage(const uint8_t* data, size_t length) = 0;
        // The oldest queued command's text, taken from the queue; false
        // when none waits.
        virtual bool takeCommand(std::string& text) = 0;
        virtual bool hasCommands() = 0;
        // The connection failed or ended: the session ends with the reason.
        virtual void onFailed(const std::string& reason) = 0;
        // Once true nothing more is handed on or reported.
        virtual bool ending() const = 0;
    };

    // The library's turn while it has work of its own (connecting, a command
    // waiting to leave, data it holds back); with an established, quiet
    // connection the socket's read handler does the work (timers included)
    // and the idle turn, put off while reads come, keeps the library's
    // timers going when none do.
    static const int64_t kServiceIntervalMicroseconds = 5000;
    static const int64_t kIdleServiceIntervalMicroseconds = 100000;
    static const size_t kReceiveBufferSize = 1048576;
    static const size_t kServiceBufferSize = 32768;
    // Poll entries of a player's library context: it holds one connection
    // (and the library's own cancel pipe). Left unset, the library sizes its
    // tables to the process's descriptor limit, for every player.
    static const unsigned kContextDescriptors = 8;

    // logOwner: the address the connection's standard-error lines name.
    WebSocketConnection(Owner& owner, const void* logOwner);
    ~WebSocketConnection();
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    // Creates the library's context (TLS for "wss://" when tls) and starts
    // its turns; the first one calls Owner::onLibraryReady. False when the
    // context cannot be made.
    bool start(BasicTaskScheduler* scheduler, AdaptiveUsageEnvironment* env, bool tls);
    // Looks host up beside the loop and connects to its addresses in turn;
    // the name goes in Host, Origin and the certificate check. False when
    // the connection failed at once (reported).
    bool connect(const std::string& host, int port);
    // Any thread: a command was queued; the library's turn comes at once.
    void wake();
    // Closes the connection and ends the turns and deadlines; nothing is
    // reported any more. Loop thread, after its loop has ended.
    void close();

    // The data deadline: once armed, a server that sends nothing for the
    // data timeout ends the session. Any thread.
    void armDataDeadline();
    void disarmDataDeadline() { dataDeadlineArmed_.store(false); }
    // Before start.
    void setDataTimeout(std::chrono::milliseconds timeout) { dataTimeout_ = timeout; }
    // The descriptor followed by the loop's read handling; -1 when none.
    int registeredSocket() const { return socket_; }

    // "10 s", or "1500 ms" for a bound that is no whole number of seconds.
    static std::string durationText(std::chrono::milliseconds limit);

private:
    bool connectWhenResolved();
    // The next addresses of the lookup in the resolver's order, until the
    // library accepts one to connect to; when none is left, the failure
    // (why) is reported. False then.
    bool connectNextAddress(const std::string& why);
    // One step of the walk; false when the library refused it at once.
    bool connectTo(const std::string& address, std::string& why);
    // The next address is tried on the next turn while one is left and the
    // server's certificate was not refused.
    void onConnectionError(const char* text);
    static void dataDeadlineCheck(void* clientData);
    static int eventCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user,
                             void* in, size_t length);
    // Every event, outside the library lock; -1 closes the connection.
    int onEvent(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t length);
    void onConnected(struct lws* wsi);
    // The upgrade request waits for a write turn.
    void beginUpgrade(struct lws* wsi);
    // Bytes from the socket: TLS records, or the plain stream.
    int onReceived(struct lws* wsi, const uint8_t* data, size_t length);
    // The plain stream: the answer to the upgrade, then frames.
    int onStream(struct lws* wsi, const uint8_t* data, size_t length);
    // A write turn: TLS output, the upgrade request, a pong or close
    // answer, or one command. -1 closes the connection.
    int onWritable(struct lws* wsi);
    // Sends buffer from offset LWS_PRE on, through TLS when there is one;
    // false (reported) when it could not leave whole.
    bool send(struct lws* wsi, std::string& buffer);
    bool writeRaw(struct lws* wsi, std::string& buffer);
    bool sendOneCommand(struct lws* wsi);
    void askWriteTurn(struct lws* wsi);
    static void serviceTask(void* clientData);
    static void readHandler(void* clientData, int mask);
    static void sendTriggered(void* clientData);
    // One library turn, then the read handling follows the connection's
    // current socket; true when the library holds data back.
    bool service();
    void followSocket();
    void followSocket(int fd);
    void scheduleService(int64_t delay);
    int64_t nextServiceDelay(bool libraryHoldsData);
    void dropSocket();
    void requestSendTurn();
    bool ending() const { return closing_ || owner_.ending(); }

    Owner& owner_;
    const void* logOwner_;
    BasicTaskScheduler* scheduler_ = nullptr;
    AdaptiveUsageEnvironment* env_ = nullptr;
    bool tls_ = false;
    // Guards the ending of the socket handling and the tasks against wake().
    EngineMutex mutex_;

    TaskToken serviceTask_ = nullptr;
    TaskToken dataTimer_ = nullptr;
    std::chrono::milliseconds dataTimeout_{std::chrono::seconds(10)};
    int64_t serviceDue_ = 0;  // monotonic clock, microseconds
    WebSocketLibrary::Lookup lookup_;
    std::string host_;
    int port_ = -1;
    std::vector<std::string> addresses_;  // what its lookup gave
    size_t nextAddress_ = 0;              // the next one to try
    std::string address_;                 // the one being tried
    bool walkPending_ = false;            // the next address on the next turn
    std::string walkError_;               // why the last address failed
    WebSocketLibrary::CertificateVerdict certificateVerdict_;
    struct lws_context* context_ = nullptr;
    // Given to the library, which then makes none of its own (it frees one
    // of its own making only while no later context has run its global TLS
    // set-up, which concurrent players always do); the connection's TLS
    // sessions use it too. Shared with the other players open meanwhile.
    std::shared_ptr<SSL_CTX> clientTls_;
    struct lws* wsi_ = nullptr;  // the connection, until the library destroys it
    int socket_ = -1;            // registered for read handling; -1 when none
    struct lws_protocols protocols_[2];
    const struct lws_protocols* liveProtocol_ = nullptr;  // the vhost's entry 0
    std::unique_ptr<TlsClientSession> session_;  // "wss://", once connected
    // The connection's upgrade, from its connecting to the server's answer.
    std::unique_ptr<WebSocketHandshake> handshake_;
    std::string upgradeRequest_;  // sent on the next write turn, then empty
    WebSocketFrameParser frames_;
    // A pong or the answer to the server's close, for the next write turn;
    // only the latest ping is answered.
    std::string controlFrame_;
    bool closeAfterControl_ = false;
    bool established_ = false;  // the server accepted the upgrade
    bool closing_ = false;
    // Set on the loop thread before the loop runs; host threads fire it to
    // have a queued command sent without waiting for the next turn.
    std::atomic<EventTriggerId> sendTrigger_{0};
    // From the last message (or the arming), monotonic clock, microseconds.
    std::atomic<bool> dataDeadlineArmed_{false};
    std::atomic<int64_t> lastDataMicros_{0};
};

}  // namespace media
}  // namespace kestrova
