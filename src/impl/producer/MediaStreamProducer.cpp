#include "impl/producer/MediaStreamProducer.h"

#include <string>

#include "impl/MediaStreamHandler.h"
#include "impl/OperationResult.h"
#include "impl/RunReporting.h"
#include "impl/producer/FileMediaStreamProducerImpl.h"
#include "impl/producer/HTTPMediaStreamProducerImpl.h"
#include "impl/producer/MediaStreamProducerImpl.h"
#include "impl/producer/RTSPMediaStreamProducerImpl.h"
#include "impl/producer/WebSocketMediaStreamProducerImpl.h"
#include "ks_player.h"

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
    : impl_(nullptr) {
    // A producer that cannot be built (no memory, no thread for its jitter
    // buffer) is a refused open with its reason, as one without an event loop.
    runReporting(
        [&] {
            impl_ = createImpl(selectKind(url), handler, url, cacheBytes, reserved, rtpOverTcp,
                               speed, jitterBufferMs, baseDirectory, storeMode);
        },
        [handler](const char* text) {
            if (handler == nullptr) return;
            OperationResult result{KS_RESULT_FAILURE,
                                   std::string("Could not create the stream's session: ") + text};
            handler->onStateChanged(::STOPPED, &result);
        });
}

MediaStreamProducer::MediaStreamProducer(std::unique_ptr<MediaStreamProducerImpl> impl)
    : impl_(impl.release()) {}

MediaStreamProducer::~MediaStreamProducer() { delete impl_; }

template <class Operation>
void MediaStreamProducer::guarded(Operation&& operation) {
    if (impl_ == nullptr) return;
    // On the session's own threads (open, resume, a play that receives the
    // stream) and on the host's, whose C frames nothing may unwind through.
    runReporting(operation, [this](const char* text) { impl_->failUnexpectedly(text); });
}

bool MediaStreamProducer::hasImplementation() const {
    return impl_ != nullptr && impl_->sessionCreated();
}

void MediaStreamProducer::open() {
    guarded([this] { impl_->open(); });
}

void MediaStreamProducer::play() {
    guarded([this] { impl_->play(); });
}

bool MediaStreamProducer::playRunsStream() const {
    return impl_ != nullptr && impl_->playRunsStream();
}

bool MediaStreamProducer::playReplays() const {
    return impl_ != nullptr && impl_->playReplays();
}

void MediaStreamProducer::pause() {
    guarded([this] { impl_->pause(); });
}

void MediaStreamProducer::close() {
    guarded([this] { impl_->close(); });
}

void MediaStreamProducer::setDirection(int direction) {
    guarded([this, direction] { impl_->setDirection(direction); });
}

void MediaStreamProducer::setStepMode(bool on) {
    guarded([this, on] { impl_->setStepMode(on); });
}

void MediaStreamProducer::setPlaybackSpeed(float speed) {
    guarded([this, speed] { impl_->setPlaybackSpeed(speed); });
}

void MediaStreamProducer::setJitterBufferLen(unsigned milliseconds) {
    guarded([this, milliseconds] { impl_->setJitterBufferLen(milliseconds); });
}

void MediaStreamProducer::setDecodingParams(int decoderMode, int pixelFormat) {
    if (impl_) impl_->setDecodingParams(decoderMode, pixelFormat);
}

void MediaStreamProducer::moveToTs(time_t target) {
    guarded([this, target] { impl_->moveToTs(target); });
}

bool MediaStreamProducer::startRecording(const char* fileName,
                                         const std::map<std::string, std::string>& metadata) {
    bool started = false;
    guarded([&] { started = impl_->startRecording(fileName, metadata); });
    return started;
}

bool MediaStreamProducer::endRecording(bool abort) {
    bool ended = false;
    guarded([&] { ended = impl_->endRecording(abort); });
    return ended;
}

}  // namespace media
}  // namespace kestrova
