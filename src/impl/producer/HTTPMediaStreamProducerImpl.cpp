#include "impl/producer/HTTPMediaStreamProducerImpl.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ks_player.h"

#include "impl/MediaStreamHandler.h"
#include "impl/consumer/VideoFrameConsumer.h"
#include "impl/net/NetUtils.h"
#include "impl/net/UrlParts.h"
#include "impl/playback/AudioVideoPlaybackController.h"
#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "impl/producer/MjpegPartReader.h"
#include "impl/StreamDescription.h"
#include "transport/eventloop/BasicTaskScheduler.h"
#include "transport/eventloop/MonotonicDeadline.h"
#include "transport/framework/Base64.h"

namespace kestrova {
namespace media {

namespace {

const int kFailure = KS_RESULT_FAILURE;
const size_t kStatusLineBytes = 2046;
const size_t kInitialPictureBytes = 65536;

}  // namespace

HTTPMediaStreamProducerImpl::HTTPMediaStreamProducerImpl(MediaStreamHandler* handler,
                                                         const std::string& url, int cacheBytes,
                                                         int reserved)
    : MediaStreamProducerImpl(handler, url, cacheBytes, reserved, 1.0f) {
    rtpOverTcp_ = 1;
    // The scheduler never runs a loop: the environment and the consumer's
    // framework base need one. Without it the open is refused
    // (sessionCreated), with the reason, as for every other kind.
    if (!createSession([this](UsageEnvironment& env) {
            return new AudioVideoPlaybackController(env, this, handler_, 0, 0);
        }))
        reportFailedSession();
}

HTTPMediaStreamProducerImpl::~HTTPMediaStreamProducerImpl() {
    dropConsumer(consumer_);
    closeSession();
}

void HTTPMediaStreamProducerImpl::open() {
    // Construction has reported a session it could not build.
    if (controller_ == nullptr) return;
    notifyState(::OPENING, 0);
    notifyState(::OPENED, 0);
}

void HTTPMediaStreamProducerImpl::stop() { stopRequested_.store(true); }

void HTTPMediaStreamProducerImpl::close() {
    stopRequested_.store(true);
    // A read blocked for up to the receive time-out returns at once.
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
}

bool HTTPMediaStreamProducerImpl::publishSocket(int fd) {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (stopRequested_.load()) return false;
    socket_ = fd;
    return true;
}

void HTTPMediaStreamProducerImpl::withdrawSocket() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    socket_ = -1;
}

void HTTPMediaStreamProducerImpl::closeSocket(int fd) {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (socket_ == fd) socket_ = -1;
    ::close(fd);
}

void HTTPMediaStreamProducerImpl::notifyState(int state, int resultCode) {
    if (state == ::PLAY_FROM_SERVER && lastState_.load() == ::PLAY_FROM_SERVER) return;
    OperationResult result;
    int savedErrno = errno;
    result.message = env_ != nullptr ? env_->getResultMsgCopy() : std::string();
    result.code = resultCode != 0 ? resultCode : savedErrno;
    lastState_.store(state);
    if (handler_ != nullptr) handler_->onStateChanged(state, &result);
}

std::string HTTPMediaStreamProducerImpl::buildRequest(const std::string& host,
                                                      const std::string& path,
                                                      const std::string& user) {
    // The request line needs an absolute path.
    std::string target = path.empty() || path[0] != '/' ? "/" + path : path;
    std::string request = "GET " + target + " HTTP/1.0\r\n";
    request += "Host: " + host + "\r\n";
    if (!user.empty()) {
        char* encoded = base64Encode(user.data(), static_cast<unsigned>(user.size()));
        request += "Authorization: Basic ";
        request += encoded;
        request += "\r\n";
        delete[] encoded;
    }
    request += "\r\n";
    return request;
}

void HTTPMediaStreamProducerImpl::insertTimeComment(std::vector<uint8_t>& picture,
                                                    const struct timeval& time) {
    size_t end = picture.size();
    for (size_t p = picture.size(); p >= 2; --p) {
        if (picture[p - 2] == 0xFF && picture[p - 1] == 0xD9) {
            end = p - 2;
            break;
        }
    }
    // The size the header declares: the picture with its end-of-image marker.
    size_t imageBytes = end + 2;
    char text[71];
    int length = snprintf(text, sizeof text, "KSTime: %ld.%06ld;Size: %d;ObjsSize: %d",
                          static_cast<long>(time.tv_sec), static_cast<long>(time.tv_usec),
                          static_cast<int>(imageBytes), 0);
    if (length < 0) length = 0;
    if (static_cast<size_t>(length) >= sizeof text) length = sizeof text - 1;
    picture.resize(end);
    unsigned segment = static_cast<unsigned>(length) + 3;
    picture.push_back(0xFF);
    picture.push_back(0xFE);
    picture.push_back(static_cast<uint8_t>(segment >> 8));
    picture.push_back(static_cast<uint8_t>(segment & 0xFF));
    picture.insert(picture.end(), text, text + length);
    picture.push_back(0);
    picture.push_back(0xFF);
    picture.push_back(0xD9);
}

void HTTPMediaStreamProducerImpl::play() {
    if (controller_ == nullptr || stopRequested_.load()) return;
    // One exchange at a time: a play while another runs (a resume, or a
    // second play from another thread) returns at once, so the player never
    // holds two camera connections.
    if (playing_.exchange(true)) return;
    struct PlayEnds {
        std::atomic<bool>& playing;
        ~PlayEnds() { playing.store(false); }
    } ends{playing_};
    exchange();
}

void HTTPMediaStreamProducerImpl::exchange() {
    const UrlParts parts = UrlParts::split(url_);
    const std::string request = buildRequest(parts.host, parts.path, parts.user);
    int port = parts.port < 1 ? kDefaultPort : parts.port;

    OperationResult connected;
    // Published before its connect starts, so close() ends a connect that
    // the host does not answer.
    int fd = connectTcp(connected, parts.host, port, [this](int socket) {
        if (socket >= 0) return publishSocket(socket);
        withdrawSocket();
        return true;
    });
    if (fd < 0) {
        if (!stopRequested_.load()) {
            failWithMessage(connected.message.c_str());
        }
        return;
    }
    if (!sendAll(fd, request)) {
        int error = errno;
        failWithMessage(("Failed write into socket: " + errorText(error)).c_str());
        closeSocket(fd);
        return;
    }

    MjpegPartReader reader([fd](uint8_t* into, size_t max, int waitMs) -> long {
        // The reader's bound for the part, besides the socket's receive
        // time-out.
        if (waitMs >= 0) {
            int ready = MonotonicDeadline::after(int64_t(waitMs) * 1000).waitForSocket(fd, POLLIN);
            if (ready <= 0) return -1;
        }
        for (;;) {
            ssize_t n = recv(fd, into, max, 0);
            if (n < 0 && errno == EINTR) continue;
            return static_cast<long>(n);
        }
    });
    reader.setPartTimeout(static_cast<int>(partTimeout_.count()));
    reader.startPartClock();
    std::string status;
    bool answered = reader.readLine(status, kStatusLineBytes);
    if (!answered || !isHttpOkStatus(status)) {
        if (!stopRequested_.load()) {
            failWithMessage(("Request failed. Server response: " + withoutLineEnd(status)).c_str());
        }
        closeSocket(fd);
        return;
    }
    receive(reader);
    closeSocket(fd);
}

void HTTPMediaStreamProducerImpl::receive(MjpegPartReader& reader) {
    // A resume: the new exchange gets a consumer of its own. The previous
    // exchange has ended (one play at a time); the removal waits for any
    // lease still held on the old one.
    dropConsumer(consumer_);
    auto* stream = new StreamDescription;
    stream->mediaType = MEDIA_TYPE_VIDEO;
    stream->reserved = reserved_;
    stream->codecName = "JPEG";
    VideoFrameConsumer* consumer = VideoFrameConsumer::createNew(
        *env_, controller_, kSinkBufferSize, decoderMode_, pixelFormat_, stream, false);
    if (consumer == nullptr) {
        failWithMessage("Could not create the JPEG consumer");
        return;
    }
    consumer_ = consumer;
    addConsumer(consumer, MEDIA_TYPE_VIDEO);
    if (!consumer->initialize()) {
        failWithMessage("Could not set up the JPEG decoder");
        return;
    }

    std::vector<uint8_t> picture;
    picture.reserve(kInitialPictureBytes + kMaxCommentBytes);
    bool failed = false;
    std::string reason;
    while (!stopRequested_.load()) {
        const char* error = nullptr;
        if (reader.readPart(picture, &error) <= 0) {
            if (error != nullptr) reason = error;
            failed = true;
            break;
        }
        struct timeval now;
        gettimeofday(&now, nullptr);
        insertTimeComment(picture, now);
        // Through the controller's lease: the consumer is not closed while
        // this picture goes into it.
        AudioVideoPlaybackController::ConsumerLease lease =
            controller_->leaseConsumer(MEDIA_TYPE_VIDEO);
        if (!lease) break;
        lease->addData(picture.data(), static_cast<unsigned>(picture.size()), now, true, nullptr);
    }
    if (failed && !stopRequested_.load()) {
        // The server's leaving keeps its old words; a bound of the reader's
        // passed says which.
        std::string message = reader.sawEnd()
                                  ? "Error for retrieving stream. Server closed connection unexpected"
                                  : "Error for retrieving stream";
        if (!reason.empty()) message += ": " + reason;
        env_->logFormat("%s\n", message.c_str());
        failWithMessage(message.c_str());
    }
}

}  // namespace media
}  // namespace kestrova
