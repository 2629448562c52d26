#include "impl/producer/WebSocketConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "transport/eventloop/BasicTaskScheduler.h"
#include "transport/eventloop/MonotonicDeadline.h"

namespace kestrova {
namespace media {

namespace {

// A deadline is checked four times per period: reported at most a quarter
// late.
int64_t checkPeriod(int64_t limitMicroseconds) {
    return limitMicroseconds / 4 > 1000 ? limitMicroseconds / 4 : 1000;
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

}  // namespace

std::string WebSocketConnection::durationText(std::chrono::milliseconds limit) {
    return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                     : std::to_string(limit.count()) + " ms";
}

WebSocketConnection::WebSocketConnection(Owner& owner, const void* logOwner)
    : owner_(owner), logOwner_(logOwner) {
    memset(protocols_, 0, sizeof protocols_);
}

WebSocketConnection::~WebSocketConnection() { close(); }

bool WebSocketConnection::start(BasicTaskScheduler* scheduler, AdaptiveUsageEnvironment* env,
                                bool tls) {
    scheduler_ = scheduler;
    env_ = env;
    tls_ = tls;
    memset(protocols_, 0, sizeof protocols_);
    protocols_[0].name = "";
    protocols_[0].callback = &WebSocketConnection::eventCallback;
    protocols_[0].per_session_data_size = 8;
    protocols_[0].rx_buffer_size = kReceiveBufferSize;
    protocols_[0].id = 0;
    protocols_[0].user = this;

    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols_;
    // The library's own TLS is never used: the trust store is the kit's.
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
    info.pt_serv_buf_size = kServiceBufferSize;
    // One connection per context: without a limit the library sizes its
    // poll and lookup tables to the descriptor limit of the process.
    info.fd_limit_per_thread = kContextDescriptors;
    // The system's trust store only for "wss://".
    clientTls_ = WebSocketLibrary::sharedClientTls(tls_);
    info.provided_client_ssl_ctx = clientTls_.get();
    int contextError;
    {
        WebSocketLibrary::Call call;
        errno = 0;
        context_ = lws_create_context(&info);
        contextError = errno;
    }
    if (context_ == nullptr) {
        // The reason, most often a process out of descriptors.
        env_->setResultMsg(contextError != 0
                               ? descriptorText("Could not create the WebSocket context", contextError).c_str()
                               : "Could not create the WebSocket context");
        return false;
    }
    scheduleService(kServiceIntervalMicroseconds);
    sendTrigger_.store(scheduler_->createEventTrigger(&WebSocketConnection::sendTriggered));
    dataTimer_ = scheduler_->scheduleDelayedTask(
        checkPeriod(std::chrono::duration_cast<std::chrono::microseconds>(dataTimeout_).count()),
        &WebSocketConnection::dataDeadlineCheck, this);
    return true;
}

void WebSocketConnection::close() {
    closing_ = true;
    if (context_ != nullptr) {
        // Closes the connection; its destroy event only unregisters the
        // socket now.
        WebSocketLibrary::Call call;
        lws_context_destroy(context_);
        context_ = nullptr;
    }
    clientTls_.reset();
    wsi_ = nullptr;
    session_.reset();
    MutexGuard guard(&mutex_);
    if (scheduler_ != nullptr) {
        dropSocket();
        scheduler_->unscheduleDelayedTask(serviceTask_);
        scheduler_->unscheduleDelayedTask(dataTimer_);
        EventTriggerId trigger = sendTrigger_.exchange(0);
        if (trigger != 0) scheduler_->deleteEventTrigger(trigger);
        // The owner's scheduler may go before this object does.
        scheduler_ = nullptr;
    }
}

void WebSocketConnection::wake() {
    MutexGuard guard(&mutex_);
    EventTriggerId trigger = sendTrigger_.load();
    if (trigger != 0 && scheduler_ != nullptr) scheduler_->triggerEvent(trigger, this);
}

// ---- Connecting -------------------------------------------------------------

bool WebSocketConnection::connect(const std::string& host, int port) {
    host_ = host;
    port_ = port;
    // The library would look the name up inside its call, holding up every
    // player meanwhile, and would report no failure of it: the name is
    // looked up beside the loop, and the library gets the address.
    lookup_.start(host_);
    return connectWhenResolved();
}

bool WebSocketConnection::connectWhenResolved() {
    if (ending()) return true;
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
        owner_.onFailed("Unable to connect: " + error);
        return false;
    }
    return connectNextAddress("Unable to connect");
}

bool WebSocketConnection::connectNextAddress(const std::string& why) {
    std::string error = why;
    while (nextAddress_ < addresses_.size()) {
        const std::string address = addresses_[nextAddress_++];
        if (connectTo(address, error)) return true;
        // A failure the library reported itself has ended the session, or
        // has left the next address for the next turn.
        if (ending()) return false;
        if (walkPending_) return true;
    }
    if (!ending()) owner_.onFailed(error);
    return false;
}

bool WebSocketConnection::connectTo(const std::string& address, std::string& why) {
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
    info.host = host_.c_str();
    info.origin = host_.c_str();
    info.protocol = protocols_[0].name;
    info.pwsi = &wsi_;
    // The library only connects and moves the bytes; TLS, the upgrade and
    // the frames are the connection's own.
    info.ssl_connection = 0;
    info.method = "RAW";
    session_.reset();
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

void WebSocketConnection::onConnectionError(const char* text) {
    env_->logFormat("CLIENT_CONNECTION_ERROR: %s\n", text != nullptr ? text : "(null)");
    if (ending()) return;
    std::string why = text != nullptr && *text != '\0' ? text : "Unable to connect";
    if (nextAddress_ < addresses_.size()) {
        // Not from inside the library's call: the next turn connects.
        walkError_ = why;
        walkPending_ = true;
        return;
    }
    owner_.onFailed(why);
}

// ---- Data deadline ----------------------------------------------------------

void WebSocketConnection::armDataDeadline() {
    lastDataMicros_.store(MonotonicDeadline::nowMicroseconds());
    dataDeadlineArmed_.store(true);
}

void WebSocketConnection::dataDeadlineCheck(void* clientData) {
    WebSocketConnection* self = static_cast<WebSocketConnection*>(clientData);
    self->dataTimer_ = nullptr;
    if (self->ending()) return;
    int64_t limit =
        std::chrono::duration_cast<std::chrono::microseconds>(self->dataTimeout_).count();
    if (self->dataDeadlineArmed_.load() &&
        MonotonicDeadline::nowMicroseconds() - self->lastDataMicros_.load() >= limit) {
        std::string message = "No data from the server for " + durationText(self->dataTimeout_);
        self->env_->logFormat("%s\n", message.c_str());
        self->owner_.onFailed(message);
        return;
    }
    self->dataTimer_ = self->scheduler_->scheduleDelayedTask(
        checkPeriod(limit), &WebSocketConnection::dataDeadlineCheck, self);
}

// ---- Library turns ----------------------------------------------------------

void WebSocketConnection::serviceTask(void* clientData) {
    WebSocketConnection* self = static_cast<WebSocketConnection*>(clientData);
    self->serviceTask_ = nullptr;
    self->connectWhenResolved();
    bool holdsData = self->service();
    if (self->owner_.hasCommands()) self->requestSendTurn();
    if (self->ending()) return;
    self->scheduleService(self->nextServiceDelay(holdsData));
}

void WebSocketConnection::scheduleService(int64_t delay) {
    scheduler_->unscheduleDelayedTask(serviceTask_);
    serviceTask_ =
        scheduler_->scheduleDelayedTask(delay, &WebSocketConnection::serviceTask, this);
    serviceDue_ = MonotonicDeadline::nowMicroseconds() + delay;
}

int64_t WebSocketConnection::nextServiceDelay(bool libraryHoldsData) {
    if (!established_ || context_ == nullptr) return kServiceIntervalMicroseconds;
    if (owner_.hasCommands()) return kServiceIntervalMicroseconds;
    if (libraryHoldsData) return 0;
    return kIdleServiceIntervalMicroseconds;
}

void WebSocketConnection::sendTriggered(void* clientData) {
    WebSocketConnection* self = static_cast<WebSocketConnection*>(clientData);
    if (self->ending()) return;
    // Runs the turn now instead of at the idle interval; the turn asks the
    // library for a write turn while commands wait.
    self->scheduleService(0);
}

void WebSocketConnection::readHandler(void* clientData, int mask) {
    if ((mask & TaskScheduler::SOCKET_READABLE) == 0) return;
    WebSocketConnection* self = static_cast<WebSocketConnection*>(clientData);
    bool holdsData = self->service();
    if (self->context_ == nullptr || self->ending() || self->serviceTask_ == nullptr) return;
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
        self->serviceDue_ - MonotonicDeadline::nowMicroseconds() <
            kIdleServiceIntervalMicroseconds / 2)
        self->scheduleService(kIdleServiceIntervalMicroseconds);
}

bool WebSocketConnection::service() {
    if (context_ == nullptr) return false;
    int fd = -1;
    bool holdsData;
    // One call into the library: the turn (-1: handle what is ready and
    // return at once; any other time-out makes this library wait for the
    // next event, and the loop with it), then the connection's descriptor
    // and whether data is held back that no socket event will announce.
    {
        WebSocketLibrary::Call call;
        lws_service(context_, -1);
        if (wsi_ != nullptr) fd = static_cast<int>(lws_get_socket_fd(wsi_));
        holdsData = lws_service_adjust_timeout(context_, 1, 0) == 0;
    }
    followSocket(fd);
    return holdsData;
}

void WebSocketConnection::requestSendTurn() {
    // The library runs connections on its vhost's copy of the protocol
    // table, and matches the protocol by address.
    if (context_ == nullptr || liveProtocol_ == nullptr) return;
    WebSocketLibrary::Call call;
    lws_callback_all_protocol(context_, liveProtocol_, LWS_CALLBACK_USER);
}

void WebSocketConnection::followSocket() {
    int fd = -1;
    if (wsi_ != nullptr) {
        WebSocketLibrary::Call call;
        fd = static_cast<int>(lws_get_socket_fd(wsi_));
    }
    followSocket(fd);
}

void WebSocketConnection::followSocket(int fd) {
    // The library may close or replace the connection's descriptor inside a
    // turn; the loop must never wait on a closed one. Descriptor 0 is a
    // socket like any other when the host has closed its input.
    if (fd < 0) fd = -1;
    if (fd == socket_) return;
    dropSocket();
    if (fd < 0) return;
    socket_ = fd;
    scheduler_->turnOnBackgroundReadHandling(socket_, &WebSocketConnection::readHandler, this);
}

void WebSocketConnection::dropSocket() {
    if (socket_ < 0) return;
    scheduler_->turnOffBackgroundReadHandling(socket_);
    socket_ = -1;
}

// ---- Library events ---------------------------------------------------------

int WebSocketConnection::eventCallback(struct lws* wsi, enum lws_callback_reasons reason,
                                       void* /*user*/, void* in, size_t length) {
    const struct lws_protocols* protocol = lws_get_protocol(wsi);
    if (protocol == nullptr || protocol->user == nullptr) return 0;
    WebSocketConnection* self = static_cast<WebSocketConnection*>(protocol->user);
    WebSocketLibrary::Callback outside;
    return self->onEvent(wsi, reason, in, length);
}

int WebSocketConnection::onEvent(struct lws* wsi, enum lws_callback_reasons reason, void* in,
                                 size_t length) {
    switch (reason) {
        case LWS_CALLBACK_PROTOCOL_INIT:
            if (closing_) break;
            fprintf(stderr, "LWS_CALLBACK_PROTOCOL_INIT: thiz: %p\n", logOwner_);
            {
                WebSocketLibrary::Call call;
                liveProtocol_ = lws_get_protocol(wsi);
            }
            owner_.onLibraryReady();
            break;
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
            onConnectionError(static_cast<const char*>(in));
            break;
        case LWS_CALLBACK_RAW_CONNECTED:
            if (!closing_ && wsi == wsi_) onConnected(wsi);
            break;
        case LWS_CALLBACK_RAW_RX:
            if (wsi != wsi_ || in == nullptr) break;
            return onReceived(wsi, static_cast<const uint8_t*>(in), length);
        case LWS_CALLBACK_RAW_WRITEABLE:
            if (wsi != wsi_ || closing_) break;
            return onWritable(wsi);
        case LWS_CALLBACK_WSI_DESTROY: {
            if (wsi != wsi_) break;
            bool upgraded = established_;
            established_ = false;
            wsi_ = nullptr;
            handshake_.reset();
            session_.reset();
            dropSocket();
            // A failed connect whose next address is still to be tried.
            if (ending() || walkPending_) break;
            fprintf(stderr, "LWS_CALLBACK_WSI_DESTROY: thiz: %p\n", logOwner_);
            owner_.onFailed(upgraded ? "Unexpected end of stream"
                                     : "Unable to connect: the connection ended before the "
                                       "WebSocket upgrade");
            break;
        }
        case LWS_CALLBACK_USER:
            fprintf(stderr, "LWS_CALLBACK_USER: thiz: %p\n", logOwner_);
            // Commands leave once the upgrade is through.
            if (wsi == wsi_ && established_) askWriteTurn(wsi);
            break;
        default:
            break;
    }
    return 0;
}

void WebSocketConnection::askWriteTurn(struct lws* wsi) {
    WebSocketLibrary::Call call;
    lws_callback_on_writable(wsi);
}

void WebSocketConnection::onConnected(struct lws* wsi) {
    if (!tls_) {
        beginUpgrade(wsi);
        return;
    }
    // The name, not the address, is what the certificate must carry.
    session_.reset(new TlsClientSession(clientTls_.get(), host_));
    WebSocketLibrary::setVerdict(session_->handle(), &certificateVerdict_);
    if (session_->start() == TlsClientSession::Status::Failed) {
        owner_.onFailed("Unable to connect: " + session_->error());
        return;
    }
    askWriteTurn(wsi);
}

void WebSocketConnection::beginUpgrade(struct lws* wsi) {
    std::string key = WebSocketHandshake::newKey();
    handshake_.reset(new WebSocketHandshake(key));
    // The name, not the address, in Host and Origin.
    upgradeRequest_ =
        std::string(LWS_PRE, ' ') + WebSocketHandshake::request(host_, host_, "/", key);
    askWriteTurn(wsi);
}

int WebSocketConnection::onReceived(struct lws* wsi, const uint8_t* data, size_t length) {
    if (ending()) return 0;
    if (!session_) {
        if (tls_) return 0;  // nothing is read before the connection's TLS starts
        return onStream(wsi, data, length);
    }
    bool handshaking = session_->status() == TlsClientSession::Status::Handshaking;
    TlsClientSession::Status status = session_->receive(data, length);
    if (session_->hasOutput()) askWriteTurn(wsi);
    switch (status) {
        case TlsClientSession::Status::Handshaking:
            return 0;
        case TlsClientSession::Status::Failed: {
            // OpenSSL's queue says nothing of why a certificate was refused.
            std::string message;
            if (certificateVerdict_.refused) {
                message = certificateVerdict_.message();
            } else {
                message = (established_ ? "" : "Unable to connect: ") + session_->error();
            }
            env_->logFormat("%s\n", message.c_str());
            owner_.onFailed(message);
            return -1;
        }
        case TlsClientSession::Status::Open:
        case TlsClientSession::Status::Closed:
            break;
    }
    if (handshaking) beginUpgrade(wsi);
    int result = session_->plainLength() == 0
                     ? 0
                     : onStream(wsi, session_->plain(), session_->plainLength());
    // The server ended its TLS session: the connection goes with it.
    if (status == TlsClientSession::Status::Closed) return -1;
    return result;
}

int WebSocketConnection::onStream(struct lws* wsi, const uint8_t* data, size_t length) {
    if (ending()) return 0;
    if (!established_) {
        if (handshake_ == nullptr) {
            owner_.onFailed("Unable to connect: the server sent data before the WebSocket upgrade");
            return -1;
        }
        size_t used = 0;
        switch (handshake_->read(data, length, used)) {
            case WebSocketHandshake::Status::NeedMore:
                return 0;
            case WebSocketHandshake::Status::Refused: {
                std::string message = "Unable to connect: " + handshake_->reason();
                env_->logFormat("%s\n", message.c_str());
                owner_.onFailed(message);
                return -1;
            }
            case WebSocketHandshake::Status::Accepted:
                break;
        }
        handshake_.reset();
        data += used;
        length -= used;
        established_ = true;
        fprintf(stderr, "LWS_CALLBACK_CLIENT_ESTABLISHED: thiz: %p\n", logOwner_);
        owner_.onUpgraded();
    }
    // After a stop nothing more is handed on.
    while (!ending()) {
        WebSocketFrameParser::Event event = frames_.next(data, length);
        switch (event.kind) {
            case WebSocketFrameParser::Kind::NeedMore:
                return 0;
            case WebSocketFrameParser::Kind::Message:
                lastDataMicros_.store(MonotonicDeadline::nowMicroseconds());
                owner_.onMessage(event.data, static_cast<size_t>(event.length));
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
                // Answered with the server's code where a client may send
                // it; the connection then ends.
                int answer = WebSocketHandshake::closeAnswerCode(event.closeCode);
                uint8_t code[2] = {static_cast<uint8_t>(answer >> 8),
                                   static_cast<uint8_t>(answer & 0xFF)};
                controlFrame_.assign(LWS_PRE, ' ');
                WebSocketHandshake::appendFrame(controlFrame_, 0x8, code, sizeof code);
                closeAfterControl_ = true;
                askWriteTurn(wsi);
                return 0;
            }
            case WebSocketFrameParser::Kind::Error: {
                std::string message = std::string("WebSocket protocol error: ") + event.error;
                env_->logFormat("%s\n", message.c_str());
                owner_.onFailed(message);
                return -1;
            }
        }
    }
    return 0;
}

int WebSocketConnection::onWritable(struct lws* wsi) {
    if (!upgradeRequest_.empty()) {
        std::string request;
        request.swap(upgradeRequest_);
        return send(wsi, request) ? 0 : -1;
    }
    if (!established_ || closeAfterControl_) {
        if (!controlFrame_.empty()) {
            std::string frame;
            frame.swap(controlFrame_);
            if (!send(wsi, frame)) return -1;
            return closeAfterControl_ ? -1 : 0;
        }
        // The TLS handshake's own flights.
        if (session_ && session_->hasOutput()) {
            std::string none(LWS_PRE, ' ');
            return send(wsi, none) ? 0 : -1;
        }
        return 0;
    }
    if (!controlFrame_.empty()) {
        std::string frame;
        frame.swap(controlFrame_);
        if (!send(wsi, frame)) return -1;
        // Commands waiting get the next turn.
        if (owner_.hasCommands()) askWriteTurn(wsi);
        return 0;
    }
    if (owner_.hasCommands()) return sendOneCommand(wsi) ? 0 : -1;
    if (session_ && session_->hasOutput()) {
        std::string none(LWS_PRE, ' ');
        return send(wsi, none) ? 0 : -1;
    }
    return 0;
}

bool WebSocketConnection::sendOneCommand(struct lws* wsi) {
    std::string text;
    if (!owner_.takeCommand(text)) return true;
    std::string frame(LWS_PRE, ' ');
    WebSocketHandshake::appendFrame(frame, 0x1, text.data(), text.size());
    return send(wsi, frame);
}

bool WebSocketConnection::send(struct lws* wsi, std::string& buffer) {
    if (!session_) return writeRaw(wsi, buffer);
    std::string wire(LWS_PRE, ' ');
    if (!session_->send(buffer.data() + LWS_PRE, buffer.size() - LWS_PRE)) {
        env_->logFormat("%s\n", session_->error().c_str());
        owner_.onFailed("Error writing to ws socket");
        return false;
    }
    session_->takeOutput(wire);
    if (wire.size() == LWS_PRE) return true;
    return writeRaw(wsi, wire);
}

bool WebSocketConnection::writeRaw(struct lws* wsi, std::string& buffer) {
    size_t length = buffer.size() - LWS_PRE;
    int written;
    {
        WebSocketLibrary::Call call;
        // The library keeps what the socket does not take at once and sends
        // it before anything else.
        written = lws_write(wsi, reinterpret_cast<unsigned char*>(&buffer[LWS_PRE]), length,
                            LWS_WRITE_RAW);
    }
    if (written >= 0 && static_cast<size_t>(written) >= length) return true;
    env_->logFormat("ERROR writing to ws socket (%d bytes)\n", written);
    owner_.onFailed("Error writing to ws socket");
    return false;
}

}  // namespace media
}  // namespace kestrova
