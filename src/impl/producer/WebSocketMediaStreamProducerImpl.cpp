#include "impl/producer/WebSocketMediaStreamProducerImpl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "impl/StreamDescription.h"
#include "impl/consumer/AudioFrameConsumer.h"
#include "impl/consumer/VideoFrameConsumer.h"
#include "impl/playback/MyAudioVideoPlaybackController.h"
#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "ks_player.h"
#include "transport/eventloop/BasicTaskScheduler.h"
#include "transport/eventloop/MonotonicDeadline.h"

namespace kestrova {
namespace media {

namespace {

const size_t kVconfDumpBytes = 180;
const size_t kMaxReasonBytes = 200;

StreamDescription* newDescription(int mediaType, const char* codecName, int reserved) {
    StreamDescription* stream = new StreamDescription;
    stream->mediaType = mediaType;
    stream->reserved = reserved;
    stream->codecName = codecName;
    return stream;
}

// "10 s", or "1500 ms" for a bound that is no whole number of seconds.
std::string durationText(std::chrono::milliseconds limit) {
    return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                     : std::to_string(limit.count()) + " ms";
}

// "what: the system's text for error".
std::string descriptorText(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// False, with the reason in why, when the process has no descriptor left
// for the connection's socket.
bool socketAvailable(std::string& why) {
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        ::close(probe);
        return true;
    }
    if (errno != EMFILE && errno != ENFILE) return true;
    why = descriptorText("Unable to connect: could not create a socket", errno);
    return false;
}

// A deadline is checked four times per period: reported at most a quarter
// late.
int64_t checkPeriod(int64_t limitMicroseconds) {
    return limitMicroseconds / 4 > 1000 ? limitMicroseconds / 4 : 1000;
}

}  // namespace

std::atomic<int64_t> WebSocketMediaStreamProducerImpl::openTimeoutForTests_{0};

void WebSocketMediaStreamProducerImpl::logToStderr(int level, const char* line) {
    WebSocketLibrary::log(level, line);
}

void WebSocketMediaStreamProducerImpl::setOpenTimeoutForTests(std::chrono::milliseconds timeout) {
    openTimeoutForTests_.store(timeout.count() > 0 ? timeout.count() : 0);
}

std::chrono::milliseconds WebSocketMediaStreamProducerImpl::openTimeout() {
    int64_t shortened = openTimeoutForTests_.load();
    if (shortened > 0) return std::chrono::milliseconds(shortened);
    return std::chrono::seconds(kOpenTimeoutSeconds);
}

WebSocketMediaStreamProducerImpl::WebSocketMediaStreamProducerImpl(
    MediaStreamHandler* handler, const std::string& url, int cacheBytes, int reserved,
    int jitterBufferMs, float speed, const std::string& baseDirectory, bool storeMode)
    : MediaStreamProducerImpl(handler, url, cacheBytes, reserved, speed), streamSpeed_(speed) {
    jitterBufferLen_ = jitterBufferMs;
    baseDirectory_ = baseDirectory;
    storeMode_ = storeMode ? 1 : 0;
    createServerSession();
    memset(protocols_, 0, sizeof protocols_);
    fprintf(stderr, "WebSocketMediaStreamProducerImpl::WebSocketMediaStreamProducerImpl(): %p\n",
            static_cast<void*>(this));
}

WebSocketMediaStreamProducerImpl::~WebSocketMediaStreamProducerImpl() {
    fprintf(stderr,
            "WebSocketMediaStreamProducerImpl::~WebSocketMediaStreamProducerImpl(): %p\n",
            static_cast<void*>(this));
    destroying_ = true;
    if (context_ != nullptr) {
        // Closes the connection; its destroy callback only unregisters the
        // socket now.
        WebSocketLibrary::Call call;
        lws_context_destroy(context_);
        context_ = nullptr;
    }
    SSL_CTX_free(clientTls_);
    clientTls_ = nullptr;
    wsi_ = nullptr;
    // The consumers go before the controller: frames they still hold return
    // their size to the controller's memory counter when released.
    dropConsumers();
    {
        MutexGuard guard(&producerMutex_);
        if (scheduler_ != nullptr) {
            dropSocket();
            scheduler_->unscheduleDelayedTask(serviceTask_);
            scheduler_->unscheduleDelayedTask(openTimer_);
            scheduler_->unscheduleDelayedTask(dataTimer_);
            EventTriggerId trigger = sendTrigger_.exchange(0);
            if (trigger != 0) scheduler_->deleteEventTrigger(trigger);
        }
    }
    hevcBlock_.clear();
    closeSession();
}

// ---- Opening ----------------------------------------------------------------

void WebSocketMediaStreamProducerImpl::open() {
    memset(protocols_, 0, sizeof protocols_);
    protocols_[0].name = "";
    protocols_[0].callback = &WebSocketMediaStreamProducerImpl::eventCallback;
    protocols_[0].per_session_data_size = 8;
    protocols_[0].rx_buffer_size = kReceiveBufferSize;
    protocols_[0].id = 0;
    protocols_[0].user = this;

    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols_;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    // A plain connection verifies no certificate: the system's trust store
    // (read in full when the context is made) is loaded only for wss://.
    if (url_.find("wss://") == std::string::npos) info.options |= LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
    info.pt_serv_buf_size = kServiceBufferSize;
    // One connection per context: without a limit the library sizes its
    // poll and lookup tables to the descriptor limit of the process.
    info.fd_limit_per_thread = kContextDescriptors;
    // Owned here: the library frees one of its own making only while no
    // later context has run its global TLS set-up, which concurrent players
    // always do.
    clientTls_ = WebSocketLibrary::newClientTls(url_.find("wss://") != std::string::npos,
                                                &certificateVerdict_);
    info.provided_client_ssl_ctx = clientTls_;
    int contextError;
    {
        WebSocketLibrary::Call call;
        errno = 0;
        context_ = lws_create_context(&info);
        contextError = errno;
    }
    if (context_ == nullptr) {
        // The reason, most often a process out of descriptors.
        env_->setResultMsg(contextError != 0 ? descriptorText("Could not create the WebSocket context", contextError).c_str()
                                             : "Could not create the WebSocket context");
        env_->setResultCode(KS_RESULT_FAILURE);
        notifyState(::STOPPED, KS_RESULT_FAILURE);
        env_->logFormat("lws init failed\n");
        return;
    }
    scheduleService(kServiceIntervalMicroseconds);
    sendTrigger_.store(
        scheduler_->createEventTrigger(&WebSocketMediaStreamProducerImpl::sendTriggered));
    // OPENING carries no failure: an errno the set-up above left behind
    // would reach the host as its code.
    errno = 0;
    notifyState(::OPENING, 0);
    // An open that never ends (no answer, no usable answer, a handshake or
    // a lookup that hangs) ends here.
    openTimer_ = scheduler_->scheduleDelayedTask(
        std::chrono::duration_cast<std::chrono::microseconds>(openTimeout()).count(),
        &WebSocketMediaStreamProducerImpl::openTimedOut, this);
    dataTimer_ = scheduler_->scheduleDelayedTask(
        checkPeriod(std::chrono::duration_cast<std::chrono::microseconds>(dataTimeout_).count()),
        &WebSocketMediaStreamProducerImpl::dataDeadlineCheck, this);
    // The library's first service turn initialises its protocol, whose
    // callback starts the connection.
    scheduler_->doEventLoop(&stopFlag_);
    printf("WebSocketMediaStreamProducerImpl::open() DONE\n");
    fflush(stdout);
}

int WebSocketMediaStreamProducerImpl::clientConnect() {
    fprintf(stderr, "URL: %s\n", WebSocketProtocol::maskUrl(url_).c_str());
    WebSocketProtocol::StreamUrl url = WebSocketProtocol::parseUrl(url_);
    if (url.cloud) {
        cloud_ = true;
        baseDirectory_.clear();
    }
    if (url.hasSpeed) streamSpeed_.store(url.speed);
    params_ = url.params;
    env_->logFormat("proto: %s, hostname: %s, port: %d, path: %s, cloud: %d\n",
                    url.protocol.c_str(), url.host.c_str(), url.port,
                    WebSocketProtocol::maskTickets(url.path).c_str(), cloud_ ? 1 : 0);

    std::string objid = params_["objid"];
    std::string streamnum = objid.empty() ? std::string() : params_["streamnum"];
    if (objid.empty() || streamnum.empty()) {
        env_->setResultErrMsg("Missing 'objid' or 'streamnum' argument in the URL");
        notifyState(::STOPPED, KS_RESULT_FAILURE);
        return -1;
    }
    host_ = url.host;
    port_ = url.port;
    env_->logFormat("Connecting to %s:%d\n", host_.c_str(), port_);
    // The library would look the name up inside its call, holding up every
    // player meanwhile, and would report no failure of it: the name is
    // looked up beside the loop, and the library gets the address.
    lookup_.start(host_);
    return connectWhenResolved() ? 0 : 1;
}

bool WebSocketMediaStreamProducerImpl::connectWhenResolved() {
    if (stopping() || destroying_) return true;
    if (walkPending_) {
        walkPending_ = false;
        return connectNextAddress(walkError_);
    }
    if (!lookup_.started() || !lookup_.finished()) return true;
    addresses_ = lookup_.addresses();
    nextAddress_ = 0;
    std::string error = lookup_.error();
    lookup_.reset();
    if (addresses_.empty()) {
        failWithMessage(("Unable to connect: " + error).c_str());
        return false;
    }
    return connectNextAddress("Unable to connect");
}

bool WebSocketMediaStreamProducerImpl::connectNextAddress(const std::string& why) {
    std::string error = why;
    while (nextAddress_ < addresses_.size()) {
        const std::string address = addresses_[nextAddress_++];
        if (connectTo(address, error)) return true;
        // A failure the library reported itself has ended the session, or
        // has left the next address for the next turn.
        if (stopping() || destroying_) return false;
        if (walkPending_) return true;
    }
    if (!stopping()) failWithMessage(error.c_str());
    return false;
}

bool WebSocketMediaStreamProducerImpl::connectTo(const std::string& address, std::string& why) {
    address_ = address;
    certificateVerdict_.clear();
    if (nextAddress_ > 1)
        env_->logFormat("Trying the next address of %s: %s\n", host_.c_str(), address_.c_str());
    struct lws_client_connect_info info;
    memset(&info, 0, sizeof info);
    info.context = context_;
    info.address = address_.c_str();
    info.port = port_;
    info.path = "/";
    // The name, not the address, goes in the Host header and is the one the
    // server's certificate must carry.
    info.host = host_.c_str();
    info.origin = host_.c_str();
    info.protocol = protocols_[0].name;
    info.pwsi = &wsi_;
    bool tls = url_.find("wss://") != std::string::npos;
    info.ssl_connection = tls ? LCCSCF_USE_SSL : 0;
    // A plain connection is left to the producer once the library has
    // connected it: the producer speaks WebSocket over it itself. The
    // library's raw client method cannot start TLS (it begins the TLS
    // handshake before the socket is connected), so a TLS connection keeps
    // the library's WebSocket client.
    ownFraming_ = !tls;
    if (ownFraming_) info.method = "RAW";
    handshake_.reset();
    upgradeRequest_.clear();
    frames_ = WebSocketFrameParser();
    controlFrame_.clear();
    closeAfterControl_ = false;
    dropSocket();
    // The library reports a socket it could not make as a connection that
    // ended before the upgrade: a process out of descriptors is told here.
    if (!socketAvailable(why)) return false;
    bool started;
    {
        WebSocketLibrary::Call call;
        started = lws_client_connect_via_info(&info) != nullptr;
    }
    if (!started) {
        why = "Unable to connect";
        return false;
    }
    followSocket();
    fprintf(stderr, "SOCKET_FD=%d, wsi=%p\n", socket_, static_cast<void*>(wsi_));
    return true;
}

void WebSocketMediaStreamProducerImpl::onConnectionError(const char* text) {
    env_->logFormat("CLIENT_CONNECTION_ERROR: %s\n", text != nullptr ? text : "(null)");
    if (destroying_ || stopping()) return;
    // The library's text for a refused certificate tells nothing of why.
    if (certificateVerdict_.refused) {
        failWithMessage(certificateVerdict_.message().c_str());
        return;
    }
    std::string why = text != nullptr && *text != '\0' ? text : "Unable to connect";
    if (nextAddress_ < addresses_.size()) {
        // Not from inside the library's call: the next turn connects.
        walkError_ = why;
        walkPending_ = true;
        return;
    }
    failWithMessage(why.c_str());
}

void WebSocketMediaStreamProducerImpl::openTimedOut(void* clientData) {
    WebSocketMediaStreamProducerImpl* self =
        static_cast<WebSocketMediaStreamProducerImpl*>(clientData);
    self->openTimer_ = nullptr;
    if (self->opened_ || self->stopping() || self->destroying_) return;
    std::string message = "Open timed out: no stream within " + durationText(openTimeout()) +
                          " of opening";
    self->env_->logFormat("%s\n", message.c_str());
    self->failWithMessage(message.c_str());
}

void WebSocketMediaStreamProducerImpl::dataDeadlineCheck(void* clientData) {
    WebSocketMediaStreamProducerImpl* self =
        static_cast<WebSocketMediaStreamProducerImpl*>(clientData);
    self->dataTimer_ = nullptr;
    if (self->stopping() || self->destroying_) return;
    int64_t limit =
        std::chrono::duration_cast<std::chrono::microseconds>(self->dataTimeout_).count();
    if (self->dataDeadlineArmed_.load() &&
        MonotonicDeadline::nowMicroseconds() - self->lastDataMicros_.load() >= limit) {
        std::string message = "No data from the server for " + durationText(self->dataTimeout_);
        self->env_->logFormat("%s\n", message.c_str());
        self->failWithMessage(message.c_str());
        return;
    }
    self->dataTimer_ = self->scheduler_->scheduleDelayedTask(
        checkPeriod(limit), &WebSocketMediaStreamProducerImpl::dataDeadlineCheck, self);
}

void WebSocketMediaStreamProducerImpl::armDataDeadline() {
    lastDataMicros_.store(MonotonicDeadline::nowMicroseconds());
    dataDeadlineArmed_.store(true);
}

// ---- Library turns ----------------------------------------------------------

void WebSocketMediaStreamProducerImpl::serviceTask(void* clientData) {
    WebSocketMediaStreamProducerImpl* self =
        static_cast<WebSocketMediaStreamProducerImpl*>(clientData);
    self->serviceTask_ = nullptr;
    self->connectWhenResolved();
    bool holdsData = self->service();
    bool pending;
    {
        MutexGuard guard(&self->requestMutex_);
        pending = !self->commands_.empty();
    }
    if (pending) self->requestSendTurn();
    if (self->stopping()) return;
    self->scheduleService(self->nextServiceDelay(holdsData));
}

void WebSocketMediaStreamProducerImpl::scheduleService(int64_t delay) {
    scheduler_->unscheduleDelayedTask(serviceTask_);
    serviceTask_ = scheduler_->scheduleDelayedTask(
        delay, &WebSocketMediaStreamProducerImpl::serviceTask, this);
    serviceDue_ = MonotonicDeadline::nowMicroseconds() + delay;
}

int64_t WebSocketMediaStreamProducerImpl::nextServiceDelay(bool libraryHoldsData) {
    if (!established_ || context_ == nullptr) return kServiceIntervalMicroseconds;
    {
        MutexGuard guard(&requestMutex_);
        if (!commands_.empty()) return kServiceIntervalMicroseconds;
    }
    if (libraryHoldsData) return 0;
    return kIdleServiceIntervalMicroseconds;
}

void WebSocketMediaStreamProducerImpl::sendTriggered(void* clientData) {
    WebSocketMediaStreamProducerImpl* self =
        static_cast<WebSocketMediaStreamProducerImpl*>(clientData);
    if (self->stopping() || self->destroying_) return;
    // Runs the turn now instead of at the idle interval; the turn asks the
    // library for a write turn while commands wait.
    self->scheduleService(0);
}

void WebSocketMediaStreamProducerImpl::readHandler(void* clientData, int mask) {
    if ((mask & TaskScheduler::SOCKET_READABLE) == 0) return;
    WebSocketMediaStreamProducerImpl* self =
        static_cast<WebSocketMediaStreamProducerImpl*>(clientData);
    bool holdsData = self->service();
    if (self->context_ == nullptr || self->stopping() || self->serviceTask_ == nullptr) return;
    int64_t delay = self->nextServiceDelay(holdsData);
    // What the library kept back from this read is served at once.
    if (delay == 0) {
        self->scheduleService(0);
        return;
    }
    // This turn has served the library's timers as well: while media keeps
    // arriving, the idle turn is put off instead of waking the loop once
    // more (moved only every other frame or so, when it comes near).
    if (delay == kIdleServiceIntervalMicroseconds &&
        self->serviceDue_ - MonotonicDeadline::nowMicroseconds() < kIdleServiceIntervalMicroseconds / 2)
        self->scheduleService(kIdleServiceIntervalMicroseconds);
}

bool WebSocketMediaStreamProducerImpl::service() {
    if (context_ == nullptr) return false;
    int fd = -1;
    bool holdsData;
    // One call into the library: the turn (-1: handle what is ready and
    // return at once; any other time-out makes this library wait for the
    // next event, and the loop with it), then the connection's descriptor
    // and whether data is held back that no socket event will announce
    // (decrypted TLS records, buffered input).
    {
        WebSocketLibrary::Call call;
        lws_service(context_, -1);
        if (wsi_ != nullptr) fd = static_cast<int>(lws_get_socket_fd(wsi_));
        holdsData = lws_service_adjust_timeout(context_, 1, 0) == 0;
    }
    handleReceived();
    followSocket(fd);
    return holdsData;
}

void WebSocketMediaStreamProducerImpl::requestSendTurn() {
    // The library runs connections on its vhost's copy of the protocol
    // table, and matches the protocol by address.
    if (context_ == nullptr || liveProtocol_ == nullptr) return;
    WebSocketLibrary::Call call;
    lws_callback_all_protocol(context_, liveProtocol_, LWS_CALLBACK_USER);
}

void WebSocketMediaStreamProducerImpl::followSocket() {
    int fd = -1;
    if (wsi_ != nullptr) {
        WebSocketLibrary::Call call;
        fd = static_cast<int>(lws_get_socket_fd(wsi_));
    }
    followSocket(fd);
}

void WebSocketMediaStreamProducerImpl::followSocket(int fd) {
    // The library may close or replace the connection's descriptor inside a
    // turn; the loop must never wait on a closed one. Descriptor 0 is a
    // socket like any other when the host has closed its input.
    if (fd < 0) fd = -1;
    if (fd == socket_) return;
    dropSocket();
    if (fd < 0) return;
    socket_ = fd;
    scheduler_->turnOnBackgroundReadHandling(socket_, &WebSocketMediaStreamProducerImpl::readHandler,
                                             this);
}

void WebSocketMediaStreamProducerImpl::dropSocket() {
    if (socket_ < 0) return;
    scheduler_->turnOffBackgroundReadHandling(socket_);
    socket_ = -1;
}

int WebSocketMediaStreamProducerImpl::eventCallback(struct lws* wsi,
                                                    enum lws_callback_reasons reason,
                                                    void* /*user*/, void* in, size_t length) {
    const struct lws_protocols* protocol = lws_get_protocol(wsi);
    if (protocol == nullptr || protocol->user == nullptr) return 0;
    WebSocketMediaStreamProducerImpl* self =
        static_cast<WebSocketMediaStreamProducerImpl*>(protocol->user);
    if (reason == LWS_CALLBACK_CLIENT_RECEIVE) {
        // Kept without leaving the library and handled once its call
        // returns: a frame's messages come in one turn, and giving the lock
        // up and taking it back for each of them made the players' threads
        // wake one another.
        self->keepReceived(in, length, lws_is_final_fragment(wsi) != 0);
        return 0;
    }
    WebSocketLibrary::Callback outside;
    // What arrived before this event is handled before it.
    self->handleReceived();
    return self->onEvent(wsi, reason, in, length);
}

void WebSocketMediaStreamProducerImpl::keepReceived(const void* in, size_t length, bool final) {
    if (destroying_ || in == nullptr) return;
    const uint8_t* data = static_cast<const uint8_t*>(in);
    receivedPieces_.push_back({received_.size(), length, final});
    received_.insert(received_.end(), data, data + length);
}

void WebSocketMediaStreamProducerImpl::handleReceived() {
    while (!receivedPieces_.empty()) {
        // Taken out first: handling may make a library call of its own.
        std::vector<ReceivedPiece> pieces;
        std::vector<uint8_t> bytes;
        pieces.swap(receivedPieces_);
        bytes.swap(received_);
        for (const ReceivedPiece& piece : pieces) {
            switch (assembler_.add(bytes.data() + piece.offset, piece.length, piece.final)) {
                case WebSocketMessageAssembler::Result::Partial:
                    break;
                case WebSocketMessageAssembler::Result::Complete:
                    handleMessage(assembler_.message(), assembler_.messageLength());
                    break;
                case WebSocketMessageAssembler::Result::Dropped:
                    env_->logFormat("Dropped a message of %zu bytes: larger than %zu bytes\n",
                                    assembler_.droppedLength(),
                                    WebSocketMessageAssembler::kDefaultLimit);
                    break;
            }
        }
        // The room is used again unless a large message made it large.
        if (received_.empty() && bytes.capacity() <= kKeptReceiveBytes) {
            bytes.clear();
            received_.swap(bytes);
            pieces.clear();
            receivedPieces_.swap(pieces);
        }
    }
}

int WebSocketMediaStreamProducerImpl::onEvent(struct lws* wsi, enum lws_callback_reasons reason,
                                              void* in, size_t length) {
    switch (reason) {
        case LWS_CALLBACK_PROTOCOL_INIT:
            if (destroying_) break;
            fprintf(stderr, "LWS_CALLBACK_PROTOCOL_INIT: thiz: %p\n", static_cast<void*>(this));
            {
                WebSocketLibrary::Call call;
                liveProtocol_ = lws_get_protocol(wsi);
            }
            clientConnect();
            break;
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
            onConnectionError(static_cast<const char*>(in));
            break;
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            established_ = true;
            if (destroying_) break;
            fprintf(stderr, "LWS_CALLBACK_CLIENT_ESTABLISHED: thiz: %p\n",
                    static_cast<void*>(this));
            sendInit();
            break;
        case LWS_CALLBACK_CLIENT_WRITEABLE:
            if (!destroying_) sendOneCommand(wsi);
            break;
        case LWS_CALLBACK_RAW_CONNECTED:
            if (!destroying_) onConnected(wsi);
            break;
        case LWS_CALLBACK_RAW_RX:
            if (wsi != wsi_ || in == nullptr) break;
            return onReceived(wsi, static_cast<const uint8_t*>(in), length);
        case LWS_CALLBACK_RAW_WRITEABLE:
            if (wsi != wsi_ || destroying_) break;
            return onWritable(wsi);
        case LWS_CALLBACK_WSI_DESTROY: {
            if (wsi != wsi_) break;
            bool upgraded = established_;
            established_ = false;
            wsi_ = nullptr;
            handshake_.reset();
            dropSocket();
            // A failed connect whose next address is still to be tried.
            if (stopping() || destroying_ || walkPending_) break;
            fprintf(stderr, "LWS_CALLBACK_WSI_DESTROY: thiz: %p\n", static_cast<void*>(this));
            env_->setResultMsg(upgraded ? "Unexpected end of stream"
                                        : "Unable to connect: the connection ended before the "
                                          "WebSocket upgrade");
            notifyState(::STOPPED, KS_RESULT_FAILURE);
            break;
        }
        case LWS_CALLBACK_USER:
            fprintf(stderr, "LWS_CALLBACK_USER: thiz: %p\n", static_cast<void*>(this));
            // Commands leave once the upgrade is through.
            if (wsi == wsi_ && established_) askWriteTurn(wsi);
            break;
        default:
            break;
    }
    return 0;
}

void WebSocketMediaStreamProducerImpl::askWriteTurn(struct lws* wsi) {
    WebSocketLibrary::Call call;
    lws_callback_on_writable(wsi);
}

void WebSocketMediaStreamProducerImpl::onConnected(struct lws* wsi) {
    if (wsi != wsi_) return;
    std::string key = WebSocketHandshake::newKey();
    handshake_.reset(new WebSocketHandshake(key));
    // The name, not the address, in Host and Origin.
    upgradeRequest_ = std::string(LWS_PRE, ' ') + WebSocketHandshake::request(host_, host_, "/", key);
    askWriteTurn(wsi);
}

int WebSocketMediaStreamProducerImpl::onReceived(struct lws* wsi, const uint8_t* data,
                                                 size_t length) {
    if (destroying_ || stopping()) return 0;
    if (!established_) {
        if (handshake_ == nullptr) {
            failWithMessage("Unable to connect: the server sent data before the WebSocket upgrade");
            return -1;
        }
        size_t used = 0;
        switch (handshake_->read(data, length, used)) {
            case WebSocketHandshake::Status::NeedMore:
                return 0;
            case WebSocketHandshake::Status::Refused: {
                std::string message = "Unable to connect: " + handshake_->reason();
                env_->logFormat("%s\n", message.c_str());
                failWithMessage(message.c_str());
                return -1;
            }
            case WebSocketHandshake::Status::Accepted:
                break;
        }
        handshake_.reset();
        data += used;
        length -= used;
        established_ = true;
        fprintf(stderr, "LWS_CALLBACK_CLIENT_ESTABLISHED: thiz: %p\n", static_cast<void*>(this));
        sendInit();
    }
    // After a stop nothing more is handed on.
    while (!stopping() && !destroying_) {
        WebSocketFrameParser::Event event = frames_.next(data, length);
        switch (event.kind) {
            case WebSocketFrameParser::Kind::NeedMore:
                return 0;
            case WebSocketFrameParser::Kind::Message:
                handleMessage(event.data, static_cast<size_t>(event.length));
                break;
            case WebSocketFrameParser::Kind::Dropped:
                env_->logFormat("Dropped a message of %llu bytes: larger than %zu bytes\n",
                                static_cast<unsigned long long>(event.length),
                                WebSocketFrameParser::kDefaultMessageLimit);
                break;
            case WebSocketFrameParser::Kind::Ping:
                controlFrame_.assign(LWS_PRE, ' ');
                WebSocketHandshake::appendFrame(controlFrame_, 0xA, event.data,
                                                static_cast<size_t>(event.length));
                askWriteTurn(wsi);
                break;
            case WebSocketFrameParser::Kind::Pong:
                break;
            case WebSocketFrameParser::Kind::Close: {
                // Answered with the same code; the connection then ends.
                uint8_t code[2] = {static_cast<uint8_t>(event.closeCode >> 8),
                                   static_cast<uint8_t>(event.closeCode & 0xFF)};
                controlFrame_.assign(LWS_PRE, ' ');
                WebSocketHandshake::appendFrame(controlFrame_, 0x8, code,
                                                event.closeCode == 1005 ? 0 : sizeof code);
                closeAfterControl_ = true;
                askWriteTurn(wsi);
                return 0;
            }
            case WebSocketFrameParser::Kind::Error: {
                std::string message = std::string("WebSocket protocol error: ") + event.error;
                env_->logFormat("%s\n", message.c_str());
                failWithMessage(message.c_str());
                return -1;
            }
        }
    }
    return 0;
}

int WebSocketMediaStreamProducerImpl::onWritable(struct lws* wsi) {
    if (!upgradeRequest_.empty()) {
        std::string request;
        request.swap(upgradeRequest_);
        return writeRaw(wsi, request) ? 0 : -1;
    }
    if (!established_) return 0;
    if (!controlFrame_.empty()) {
        std::string frame;
        frame.swap(controlFrame_);
        if (!writeRaw(wsi, frame)) return -1;
        if (closeAfterControl_) return -1;
        // Commands waiting get the next turn.
        bool pending;
        {
            MutexGuard guard(&requestMutex_);
            pending = !commands_.empty();
        }
        if (pending) askWriteTurn(wsi);
        return 0;
    }
    if (closeAfterControl_) return 0;
    return sendOneCommand(wsi) ? 0 : -1;
}

bool WebSocketMediaStreamProducerImpl::writeRaw(struct lws* wsi, std::string& buffer) {
    return write(wsi, buffer, LWS_WRITE_RAW);
}

bool WebSocketMediaStreamProducerImpl::write(struct lws* wsi, std::string& buffer, int mode) {
    size_t length = buffer.size() - LWS_PRE;
    int written;
    {
        WebSocketLibrary::Call call;
        // The library keeps what the socket does not take at once and sends
        // it before anything else.
        written = lws_write(wsi, reinterpret_cast<unsigned char*>(&buffer[LWS_PRE]), length,
                            static_cast<enum lws_write_protocol>(mode));
    }
    if (written >= 0 && static_cast<size_t>(written) >= length) return true;
    env_->logFormat("ERROR writing to ws socket (%d bytes)\n", written);
    failWithMessage("Error writing to ws socket");
    return false;
}

// ---- Commands ---------------------------------------------------------------

void WebSocketMediaStreamProducerImpl::queueCommand(const Json::Value& command) {
    MutexGuard guard(&requestMutex_);
    lastCommand_ = command;
    commands_.push_back(command);
    EventTriggerId trigger = sendTrigger_.load();
    if (trigger != 0) scheduler_->triggerEvent(trigger, this);
}

size_t WebSocketMediaStreamProducerImpl::queuedCommands() {
    MutexGuard guard(&requestMutex_);
    return commands_.size();
}

int WebSocketMediaStreamProducerImpl::sendInit() {
    WebSocketProtocol::InitRequest request =
        WebSocketProtocol::buildInit(params_, baseDirectory_, streamSpeed_.load());
    if (request.hasWindow) {
        startTime_ = request.windowStart;
        endTime_ = request.windowEnd;
        fprintf(stderr, "Extended interval: startTime=%llu, endTime=%llu\n",
                static_cast<unsigned long long>(request.sentStart),
                static_cast<unsigned long long>(request.sentEnd));
    }
    if (request.clearBaseDirectory) baseDirectory_.clear();
    queueCommand(request.command);
    requestSendTurn();
    if (baseDirectory_.empty() && storeMode_ != 0) {
        env_->logFormat("Can't storing chunks to empty base_dir\n");
        notifyState(::STOPPED, KS_RESULT_FAILURE);
        return -1;
    }
    return 0;
}

bool WebSocketMediaStreamProducerImpl::sendOneCommand(struct lws* wsi) {
    std::string text(LWS_PRE, ' ');
    {
        MutexGuard guard(&requestMutex_);
        if (commands_.empty()) return true;
        text += WebSocketProtocol::serialize(commands_.front());
        commands_.pop_front();
    }
    // Logged and written without the request lock: the log reaches the host, which may be
    // queueing a command from inside one of its callbacks meanwhile.
    env_->logFormat("Send request: %s\n", WebSocketProtocol::maskTickets(text).c_str());
    if (ownFraming_) {
        std::string frame(LWS_PRE, ' ');
        WebSocketHandshake::appendFrame(frame, 0x1, text.data() + LWS_PRE, text.size() - LWS_PRE);
        return writeRaw(wsi, frame);
    }
    // The library writes its frame header into the room in front of the data.
    return write(wsi, text, LWS_WRITE_TEXT);
}

// ---- Control ----------------------------------------------------------------

void WebSocketMediaStreamProducerImpl::play() {
    if (stopping()) return;
    if (consumersExist()) resumePlaying();
}

void WebSocketMediaStreamProducerImpl::resumePlaying() {
    if (!consumersExist()) return;
    controller_->setServerPaused(false);
    controller_->setPaused(false);
    armDataDeadline();
    queueCommand(WebSocketProtocol::buildPlay());
}

void WebSocketMediaStreamProducerImpl::pause() {
    // A live stream is not paused at all.
    if (!consumersExist() || !archive_ || stepMode_.load()) return;
    // A paused server sends nothing.
    dataDeadlineArmed_.store(false);
    controller_->setReceiving(false);
    controller_->setPaused(true);
    controller_->setServerPaused(true);
    queueCommand(WebSocketProtocol::buildPause());
}

void WebSocketMediaStreamProducerImpl::stop() { stopSession(); }

void WebSocketMediaStreamProducerImpl::close() { stop(); }

void WebSocketMediaStreamProducerImpl::setDirection(int /*direction*/) {}

void WebSocketMediaStreamProducerImpl::setStepMode(bool /*on*/) {}

void WebSocketMediaStreamProducerImpl::setPlaybackSpeed(float speed) {
    if (!consumersExist() || !archive_) return;
    streamSpeed_.store(speed);
    queueCommand(WebSocketProtocol::buildSetSpeed(speed));
}

void WebSocketMediaStreamProducerImpl::jumpToTimestamp(time_t target, bool /*lookInCacheFirst*/) {
    if (!consumersExist() || !archive_) return;
    jumpTarget_.store(static_cast<int64_t>(target));
    queueCommand(WebSocketProtocol::buildSetTimestamp(static_cast<int64_t>(target)));
}

// ---- Received messages ------------------------------------------------------

int WebSocketMediaStreamProducerImpl::handleMessage(const uint8_t* data, size_t length) {
    // Once the session is stopping, the rest of what one read brought goes
    // nowhere.
    if (stopping() || destroying_) return -1;
    lastDataMicros_.store(MonotonicDeadline::nowMicroseconds());
    if (length == 0) return 0;
    if (WebSocketProtocol::isText(data, length)) return handleText(data, length);
    handleBinary(data, length);
    return 0;
}

int WebSocketMediaStreamProducerImpl::handleText(const uint8_t* data, size_t length) {
    Json::Value message;
    std::string errors;
    if (!WebSocketProtocol::parseJson(data, length, message, errors)) {
        env_->logFormat("Failed to parse json: %s\n", errors.c_str());
        // The reader's complaint on one line.
        std::string reason;
        for (char c : errors) {
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
            if (c == ' ' && (reason.empty() || reason.back() == ' ')) continue;
            reason += c;
        }
        while (!reason.empty() && reason.back() == ' ') reason.pop_back();
        if (reason.size() > kMaxReasonBytes) reason.resize(kMaxReasonBytes);
        failWithMessage(("Text message is not JSON: " + reason).c_str());
        return -1;
    }
    std::string error;
    if (WebSocketProtocol::errorOf(message, error)) {
        failWithMessage(error.c_str());
        return -1;
    }
    bool answer;
    {
        MutexGuard guard(&requestMutex_);
        answer = WebSocketProtocol::textMember(lastCommand_, "cmd") == "init";
    }
    if (answer) return handleAnswer(message, data, length);
    handleEvent(message);
    return 0;
}

void WebSocketMediaStreamProducerImpl::dropConsumers() {
    dropConsumer(videoConsumer_);
    dropConsumer(audioConsumer_);
}

int WebSocketMediaStreamProducerImpl::handleAnswer(const Json::Value& message,
                                                   const uint8_t* data, size_t length) {
    std::string text(reinterpret_cast<const char*>(data), length);
    env_->logFormat("Got js: %s\n", WebSocketProtocol::maskTickets(text).c_str());
    WebSocketProtocol::InitAnswer answer = WebSocketProtocol::parseAnswer(message);
    const char* codecName = nullptr;
    switch (answer.codec) {
        case WebSocketProtocol::Codec::Jpeg: codecName = "JPEG"; break;
        case WebSocketProtocol::Codec::H264: codecName = "H264"; break;
        case WebSocketProtocol::Codec::Hevc: codecName = "HEVC"; break;
        case WebSocketProtocol::Codec::Unknown:
            failWithMessage("Unknown mime type");
            return -1;
    }
    bool parameterSets = answer.codec != WebSocketProtocol::Codec::Jpeg;
    // Without usable parameter sets the session waits in OPENING.
    if (parameterSets && !answer.vconfUsable) return 0;

    // A repeated answer replaces the consumers of the previous one.
    dropConsumers();
    UsageEnvironment& env = *env_;
    VideoFrameConsumer* video = VideoFrameConsumer::createNew(
        env, controller_, static_cast<unsigned>(kSinkBufferSize), decoderMode_, pixelFormat_,
        newDescription(MEDIA_TYPE_VIDEO, codecName, reserved_), transcoded_);
    videoConsumer_ = video;
    if (parameterSets) {
        const std::vector<uint8_t>& vconf = answer.vconf;
        if (answer.codec == WebSocketProtocol::Codec::Hevc) {
            hevcBlock_ = vconf;
            fprintf(stderr, "vconf: %d bytes\n", static_cast<int>(vconf.size()));
        } else {
            fprintf(stderr, "vconf:\n");
        }
        size_t shown = vconf.size() < kVconfDumpBytes ? vconf.size() : kVconfDumpBytes;
        for (size_t i = 0; i < shown; ++i) fprintf(stderr, "%02X ", vconf[i]);
        fprintf(stderr, "\n");
    }
    addConsumer(video, MEDIA_TYPE_VIDEO);
    if (parameterSets) {
        video->setParameterSets(answer.vconf.data() + 4,
                                static_cast<unsigned>(answer.vconf.size() - 4));
    }
    if (!video->initialize()) dropConsumer(videoConsumer_);
    if (parameterSets && !answer.aconf.empty()) {
        StreamDescription* stream = newDescription(MEDIA_TYPE_AUDIO, "MPEG4-GENERIC", reserved_);
        stream->config = new unsigned char[answer.aconf.size()];
        memcpy(stream->config, answer.aconf.data(), answer.aconf.size());
        stream->configLength = static_cast<unsigned>(answer.aconf.size());
        // Built and initialised in one: null when its decoder cannot start.
        AudioFrameConsumer* audio = AudioFrameConsumer::createNew(
            env, controller_, static_cast<unsigned>(kSinkBufferSize), decoderMode_, stream);
        audioConsumer_ = audio;
        if (audio != nullptr) addConsumer(audio, MEDIA_TYPE_AUDIO);
    }
    if (videoConsumer_ == nullptr && audioConsumer_ == nullptr) {
        // Nothing could take the stream: an OPENED player that plays would
        // wait for ever. The consumer's failure is the result message.
        if (env_->getResultMsgCopy().empty()) env_->setResultMsg("No stream could be set up");
        notifyState(::STOPPED, KS_RESULT_FAILURE);
        return -1;
    }
    opened_ = true;
    notifyState(::OPENED, 0);
    return 0;
}

void WebSocketMediaStreamProducerImpl::handleEvent(const Json::Value& message) {
    WebSocketProtocol::Event event = WebSocketProtocol::parseEvent(message, frameTime_);
    if (event.hasPts) frameTime_ = event.pts;
    for (const auto& element : event.metadata)
        WebSocketProtocol::addMetadata(metadata_, element.first, element.second);
    switch (event.notice) {
        case WebSocketProtocol::Notice::None:
            break;
        case WebSocketProtocol::Notice::EndOfStream:
            env_->logFormat("End of stream\n");
            // The server has nothing more to send.
            dataDeadlineArmed_.store(false);
            env_->setResultCode(KS_RESULT_END_OF_STREAM);
            controller_->reportState(::IDLE, KS_RESULT_END_OF_STREAM);
            break;
        case WebSocketProtocol::Notice::EndOfArchive:
            env_->logFormat("End of archive\n");
            dataDeadlineArmed_.store(false);
            env_->setResultCode(KS_RESULT_END_OF_ARCHIVE);
            controller_->reportState(::IDLE, KS_RESULT_END_OF_ARCHIVE);
            break;
        case WebSocketProtocol::Notice::EndOfChunk:
            env_->logFormat("End of chunk\n");
            fprintf(stderr, "End of chunk\n");
            if (streamSpeed_.load() != 1.0f) {
                // At another speed the server waits for the next "play".
                armDataDeadline();
                queueCommand(WebSocketProtocol::buildPlay());
            } else {
                dataDeadlineArmed_.store(false);
                env_->setResultCode(KS_RESULT_END_OF_CHUNK);
                notifyState(::IDLE, KS_RESULT_END_OF_CHUNK);
            }
            break;
    }
}

void WebSocketMediaStreamProducerImpl::handleBinary(const uint8_t* data, size_t length) {
    if (data[0] != WebSocketProtocol::kVideoKind) {
        AudioVideoPlaybackController::ConsumerLease audio =
            controller_->leaseConsumer(MEDIA_TYPE_AUDIO);
        if (audio) audio->addData(data + 1, static_cast<unsigned>(length - 1), frameTime_, false,
                                  nullptr);
        return;
    }
    // The kind byte and four more come before the payload.
    if (length <= WebSocketProtocol::kVideoHeader) return;
    AudioVideoPlaybackController::ConsumerLease video =
        controller_->leaseConsumer(MEDIA_TYPE_VIDEO);
    if (!video) return;
    std::string metadata;
    bool hasMetadata = WebSocketProtocol::takeMetadata(metadata_, frameTime_, metadata);
    WebSocketProtocol::VideoParts parts = WebSocketProtocol::splitVideo(data, length, hevcBlock_);
    if (parts.hasParameterSets) {
        video->addData(data + parts.parameterSets.offset,
                       static_cast<unsigned>(parts.parameterSets.length), frameTime_, false,
                       nullptr);
    }
    video->addData(data + parts.picture.offset, static_cast<unsigned>(parts.picture.length),
                   frameTime_, false, hasMetadata ? &metadata : nullptr);
}

}  // namespace media
}  // namespace kestrova
