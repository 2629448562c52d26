#include "impl/producer/MediaStreamProducer.h"

#include "impl/producer/FileMediaStreamProducerImpl.h"
#include "impl/producer/HTTPMediaStreamProducerImpl.h"
#include "impl/producer/MediaStreamProducerImpl.h"
#include "impl/producer/RTSPMediaStreamProducerImpl.h"
#include "impl/producer/WebSocketMediaStreamProducerImpl.h"

namespace kestrova {
namespace media {

namespace {

struct Marker {
    const char* text;
    ProducerKind kind;
};

// Searched in this order; the first one found anywhere in the URL wins, so
// an RTSP URL that carries "http://" in a query goes to the HTTP producer.
const Marker kMarkers[] = {
    {"http://", ProducerKind::Http}, {"rtsp://", ProducerKind::Rtsp},
    {"file://", ProducerKind::File}, {"ws://", ProducerKind::WebSocket},
    {"wss://", ProducerKind::WebSocket},
};

// Each kind's implementation is built here, on the constructing thread, with
// the arguments that kind takes. A kind without an implementation in this
// build leaves the facade empty.
MediaStreamProducerImpl* createImpl(ProducerKind kind, [[maybe_unused]] MediaStreamHandler* handler,
                                    [[maybe_unused]] const std::string& url,
                                    [[maybe_unused]] int cacheBytes, [[maybe_unused]] int reserved,
                                    [[maybe_unused]] bool rtpOverTcp, [[maybe_unused]] float speed,
                                    [[maybe_unused]] int jitterBufferMs,
                                    [[maybe_unused]] const std::string& baseDirectory,
                                    [[maybe_unused]] bool storeMode) {
    switch (kind) {
        case ProducerKind::Http:
            return new HTTPMediaStreamProducerImpl(handler, url, cacheBytes, reserved);
        case ProducerKind::Rtsp:
            // The given speed is not passed on: RTSP streams start at 1.0.
            return new RTSPMediaStreamProducerImpl(handler, url, cacheBytes, reserved, rtpOverTcp,
                                                   1.0f, jitterBufferMs, baseDirectory,
                                                   storeMode);
        case ProducerKind::File:
            return new FileMediaStreamProducerImpl(handler, url, cacheBytes, reserved, speed);
        case ProducerKind::WebSocket:
            return new WebSocketMediaStreamProducerImpl(handler, url, cacheBytes, reserved,
                                                        jitterBufferMs, speed, baseDirectory,
                                                        storeMode);
        case ProducerKind::None:
            break;
    }
    return nullptr;
}

}  // namespace

ProducerKind MediaStreamProducer::selectKind(const std::string& url) {
    for (const Marker& marker : kMarkers) {
        if (url.find(marker.text) != std::string::npos) return marker.kind;
    }
    return ProducerKind::None;
}

MediaStreamProducer::MediaStreamProducer(MediaStreamHandler* handler, const std::string& url,
                                         int cacheBytes, int reserved, bool rtpOverTcp,
                                         float speed, int jitterBufferMs,
                                         const std::string& baseDirectory, bool storeMode)
    : impl_(createImpl(selectKind(url), handler, url, cacheBytes, reserved, rtpOverTcp, speed,
                       jitterBufferMs, baseDirectory, storeMode)) {}

MediaStreamProducer::MediaStreamProducer(std::unique_ptr<MediaStreamProducerImpl> impl)
    : impl_(impl.release()) {}

MediaStreamProducer::~MediaStreamProducer() { delete impl_; }

bool MediaStreamProducer::hasImplementation() const {
    return impl_ != nullptr && impl_->sessionCreated();
}

void MediaStreamProducer::open() {
    if (impl_) impl_->open();
}

void MediaStreamProducer::play() {
    if (impl_) impl_->play();
}

bool MediaStreamProducer::playRunsStream() const {
    return impl_ != nullptr && impl_->playRunsStream();
}

bool MediaStreamProducer::playReplays() const {
    return impl_ != nullptr && impl_->playReplays();
}

void MediaStreamProducer::pause() {
    if (impl_) impl_->pause();
}

void MediaStreamProducer::close() {
    if (impl_) impl_->close();
}

void MediaStreamProducer::setDirection(int direction) {
    if (impl_) impl_->setDirection(direction);
}

void MediaStreamProducer::setStepMode(bool on) {
    if (impl_) impl_->setStepMode(on);
}

void MediaStreamProducer::setPlaybackSpeed(float speed) {
    if (impl_) impl_->setPlaybackSpeed(speed);
}

void MediaStreamProducer::setJitterBufferLen(unsigned milliseconds) {
    if (impl_) impl_->setJitterBufferLen(milliseconds);
}

void MediaStreamProducer::setDecodingParams(int decoderMode, int pixelFormat) {
    if (impl_) impl_->setDecodingParams(decoderMode, pixelFormat);
}

void MediaStreamProducer::moveToTs(time_t target) {
    if (impl_) impl_->moveToTs(target);
}

bool MediaStreamProducer::startRecording(const char* fileName,
                                         const std::map<std::string, std::string>& metadata) {
    return impl_ ? impl_->startRecording(fileName, metadata) : false;
}

bool MediaStreamProducer::endRecording(bool abort) {
    return impl_ ? impl_->endRecording(abort) : false;
}

}  // namespace media
}  // namespace kestrova
