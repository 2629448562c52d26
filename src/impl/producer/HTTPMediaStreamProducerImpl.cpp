#include "impl/producer/HTTPMediaStreamProducerImpl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ks_player.h"

#include "impl/MediaStreamHandler.h"
#include "impl/consumer/VideoFrameConsumer.h"
#include "impl/net/NetUtils.h"
#include "impl/playback/AudioVideoPlaybackController.h"
#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "impl/producer/MjpegPartReader.h"
#include "impl/StreamDescription.h"
#include "transport/eventloop/BasicTaskScheduler.h"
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
                                                         int reserved) {
    url_ = url;
    cacheBytes_ = cacheBytes;
    rtpOverTcp_ = 1;
    handler_ = handler;
    reserved_ = reserved;
    // The scheduler never runs a loop: the environment and the consumer's
    // framework base need one.
    scheduler_ = BasicTaskScheduler::createNew();
    if (scheduler_ != nullptr) env_ = AdaptiveUsageEnvironment::createNew(*scheduler_, handler_);
    if (env_ != nullptr)
        controller_ = new AudioVideoPlaybackController(*env_, this, handler_, 0, 0);
}

HTTPMediaStreamProducerImpl::~HTTPMediaStreamProducerImpl() {
    if (consumer_ != nullptr) {
        controller_->removeConsumer(consumer_);
        Medium::close(consumer_);
        consumer_ = nullptr;
    }
    if (controller_ != nullptr) Medium::close(controller_);
    controller_ = nullptr;
    if (env_ != nullptr) env_->forceReclaim();
    env_ = nullptr;
    delete scheduler_;
    scheduler_ = nullptr;
}

void HTTPMediaStreamProducerImpl::open() {
    if (controller_ == nullptr) {
        // Without an environment there is nothing to play with.
        OperationResult result{kFailure, "Could not create the stream's environment"};
        if (handler_ != nullptr) handler_->onStateChanged(::STOPPED, &result);
        lastState_.store(::STOPPED);
        return;
    }
    notifyState(::OPENING, 0);
    notifyState(::OPENED, 0);
}

void HTTPMediaStreamProducerImpl::stop() { stopping_.store(true); }

void HTTPMediaStreamProducerImpl::close() {
    stopping_.store(true);
    // A read blocked for up to the receive time-out returns at once.
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
}

bool HTTPMediaStreamProducerImpl::publishSocket(int fd) {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (stopping_.load()) return false;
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

bool HTTPMediaStreamProducerImpl::startRecording(
    const char* fileName, const std::map<std::string, std::string>& metadata) {
    return controller_ != nullptr && controller_->startRecording(fileName, metadata);
}

bool HTTPMediaStreamProducerImpl::endRecording(bool abort) {
    return controller_ != nullptr && controller_->endRecording(abort);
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
    if (controller_ == nullptr || stopping_.load()) return;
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
    // Each part as long as the URL may need.
    size_t room = url_.size() + 1;
    std::vector<char> protocol(16), user(room), host(room), path(room);
    int port = -1;
    splitUrl(protocol.data(), static_cast<int>(protocol.size()), user.data(),
             static_cast<int>(room), host.data(), static_cast<int>(room), &port, path.data(),
             static_cast<int>(room), url_.c_str());
    const std::string request = buildRequest(host.data(), path.data(), user.data());
    if (port < 1) port = kDefaultPort;

    OperationResult connected;
    // Published before its connect starts, so close() ends a connect that
    // the host does not answer.
    int fd = connectTcp(connected, host.data(), port, [this](int socket) {
        if (socket >= 0) return publishSocket(socket);
        withdrawSocket();
        return true;
    });
    if (fd < 0) {
        if (!stopping_.load()) {
            env_->setResultMsg(connected.message.c_str());
            notifyState(::STOPPED, kFailure);
        }
        return;
    }
    if (!sendAll(fd, request)) {
        int error = errno;
        env_->setResultMsg(("Failed write into socket: " + errorText(error)).c_str());
        notifyState(::STOPPED, kFailure);
        closeSocket(fd);
        return;
    }

    MjpegPartReader reader([fd](uint8_t* into, size_t max) -> long {
        for (;;) {
            ssize_t n = recv(fd, into, max, 0);
            if (n < 0 && errno == EINTR) continue;
            return static_cast<long>(n);
        }
    });
    std::string status;
    bool answered = reader.readLine(status, kStatusLineBytes);
    if (!answered || !isHttpOkStatus(status)) {
        if (!stopping_.load()) {
            env_->setResultMsg(("Request failed. Server response: " + withoutLineEnd(status)).c_str());
            notifyState(::STOPPED, kFailure);
        }
        closeSocket(fd);
        return;
    }
    receive(reader);
    closeSocket(fd);
}

void HTTPMediaStreamProducerImpl::receive(MjpegPartReader& reader) {
    if (consumer_ != nullptr) {
        // A resume: the new exchange gets a consumer of its own. The
        // previous exchange has ended (one play at a time); removeConsumer
        // waits for any lease still held on the old one.
        controller_->removeConsumer(consumer_);
        Medium::close(consumer_);
        consumer_ = nullptr;
    }
    auto* stream = new StreamDescription;
    stream->mediaType = MEDIA_TYPE_VIDEO;
    stream->reserved = reserved_;
    stream->codecName = "JPEG";
    VideoFrameConsumer* consumer = VideoFrameConsumer::createNew(
        *env_, controller_, kConsumerBufferSize, decoderMode_, pixelFormat_, stream, false);
    if (consumer == nullptr) {
        env_->setResultMsg("Could not create the JPEG consumer");
        notifyState(::STOPPED, kFailure);
        return;
    }
    consumer_ = consumer;
    controller_->setConsumer(consumer, MEDIA_TYPE_VIDEO);
    if (!consumer->initialize()) {
        env_->setResultMsg("Could not set up the JPEG decoder");
        notifyState(::STOPPED, kFailure);
        return;
    }

    std::vector<uint8_t> picture;
    picture.reserve(kInitialPictureBytes + kMaxCommentBytes);
    bool failed = false;
    while (!stopping_.load()) {
        const char* error = nullptr;
        if (reader.readPart(picture, &error) <= 0) {
            if (error != nullptr && !stopping_.load()) fputs(error, stderr);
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
    if (failed && !stopping_.load()) {
        env_->setResultMsg("Error for retrieving stream. Server closed connection unexpected");
        notifyState(::STOPPED, kFailure);
    }
}

}  // namespace media
}  // namespace kestrova
