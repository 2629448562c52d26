/*
 * Builds, reports on and tears down the session that the stream producers share: an event loop, an
 * environment on top of it and a playback controller on top of that. The controller is built last,
 * so a null controller_ marks a session that is not there, and most methods test it before
 * forwarding. State changes and failures normally travel through the controller; when there is
 * none, they go directly to the handler. Stopping only ends delivery and the loop, while closing
 * frees the objects.
 */
#include "impl/producer/MediaStreamProducerImpl.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "impl/MediaStreamHandler.h"
#include "impl/Mutex.h"
#include "impl/consumer/FrameConsumer.h"
#include "impl/playback/AudioVideoPlaybackController.h"
#include "impl/playback/MyAudioVideoPlaybackController.h"
#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "ks_player.h"
#include "transport/eventloop/BasicTaskScheduler.h"

namespace kestrova {
namespace media {

namespace {

// Serialises the construction of the server producers' sessions.
EngineMutex gServerConstructionMutex;

}  // namespace

MediaStreamProducerImpl::MediaStreamProducerImpl(MediaStreamHandler* handler,
                                                 const std::string& url, int cacheBytes,
                                                 int reserved, float speed)
    : url_(url), cacheBytes_(cacheBytes), handler_(handler), reserved_(reserved), speed_(speed) {}

MediaStreamProducerImpl::~MediaStreamProducerImpl() { closeSession(); }

bool MediaStreamProducerImpl::createSession(
    const std::function<AudioVideoPlaybackController*(UsageEnvironment&)>& makeController) {
    // errno is saved right after the failed call, before later calls can overwrite it.
    scheduler_ = BasicTaskScheduler::createNew();
    if (scheduler_ == nullptr) {
        sessionError_ = errno;
        return false;
    }
    env_ = AdaptiveUsageEnvironment::createNew(*scheduler_, handler_);
    if (env_ == nullptr) {
        sessionError_ = errno;
        return false;
    }
    controller_ = makeController(*env_);
    return true;
}

bool MediaStreamProducerImpl::reportFailedSession() {
    if (controller_ != nullptr) return false;
    if (handler_ != nullptr) {
        char text[256];
        OperationResult result;
        result.code = KS_RESULT_FAILURE;
        result.message = std::string("Could not create the session's event loop: ") +
                         strerror_r(sessionError_, text, sizeof(text));
        handler_->onStateChanged(::STOPPED, &result);
    }
    return true;
}

// Each object was built on the one freed after it, so the order is the reverse of createSession.
// The pointers are nulled on the way, which makes a second call harmless, such as the one from the
// base destructor.
void MediaStreamProducerImpl::closeSession() {
    if (controller_ != nullptr) Medium::close(controller_);
    controller_ = nullptr;
    if (env_ != nullptr) env_->forceReclaim();
    env_ = nullptr;
    delete scheduler_;
    scheduler_ = nullptr;
}

void MediaStreamProducerImpl::createServerSession() {
    {
        MutexGuard guard(&gServerConstructionMutex);
        // Both flags come from a case-sensitive search of the whole URL, so a match in the host or
        // path counts as much as one in the query.
        archive_ = url_.find("start") != std::string::npos;
        transcoded_ = url_.find("transcode") != std::string::npos;
        // The callback runs inside createSession, once loop and environment exist, and so still
        // under the construction lock. Ignoring SIGPIPE applies to the whole process, not just
        // this stream.
        createSession([this](UsageEnvironment& env) {
            // A server that drops the connection must not end the process.
            signal(SIGPIPE, SIG_IGN);
            return new MyAudioVideoPlaybackController(env, this, handler_, cacheBytes_,
                                                      jitterBufferLen_);
        });
    }
    // Without an event loop there is no session: a failed open (the player
    // does not start one).
    reportFailedSession();
}

// The stop flag makes this a one-time step: once it is set, later calls return false and leave the
// controller alone.
bool MediaStreamProducerImpl::stopSession() {
    if (stopping() || scheduler_ == nullptr) return false;
    if (consumersExist()) {
        controller_->setReceiving(false);
        controller_->setPaused(true);
    }
    // Replays are ended even when no consumer is registered, and before the loop is told to stop.
    if (controller_ != nullptr) controller_->endReplays();
    scheduler_->stopEventLoop(&stopFlag_);
    return true;
}

bool MediaStreamProducerImpl::consumersExist() const {
    return controller_ != nullptr && controller_->hasConsumers();
}

void MediaStreamProducerImpl::addConsumer(FrameConsumer* consumer, int mediaType) {
    controller_->setConsumer(consumer, mediaType);
}

// The controller lets go of the consumer before it is closed, so no frame can be handed to a
// closed one.
void MediaStreamProducerImpl::closeConsumer(FrameConsumer* consumer) {
    if (consumer == nullptr) return;
    if (controller_ != nullptr) controller_->removeConsumer(consumer);
    Medium::close(consumer);
}

void MediaStreamProducerImpl::failWithMessage(const char* message) {
    env_->setResultMsg(message);
    notifyState(::STOPPED, KS_RESULT_FAILURE);
}

void MediaStreamProducerImpl::failUnexpectedly(const char* text) {
    std::string reason = std::string("The stream failed: ") + text;
    // failWithMessage needs the environment for its text and the controller for its report, so
    // both must exist. Otherwise the handler gets the same reason directly. stop() follows in
    // either case.
    if (env_ != nullptr && controller_ != nullptr) {
        env_->setResultCode(KS_RESULT_FAILURE);
        failWithMessage(reason.c_str());
    } else if (handler_ != nullptr) {
        OperationResult result{KS_RESULT_FAILURE, reason};
        handler_->onStateChanged(::STOPPED, &result);
    }
    stop();
}

void MediaStreamProducerImpl::failWithCode(int resultCode) {
    env_->setResultCode(resultCode);
    notifyState(::STOPPED, resultCode);
}

void MediaStreamProducerImpl::setDecodingParams(int decoderMode, int pixelFormat) {
    decoderMode_ = decoderMode;
    pixelFormat_ = pixelFormat;
}

// Without consumers the call changes nothing, and jitterBufferLen_ keeps its value.
void MediaStreamProducerImpl::setJitterBufferLen(unsigned milliseconds) {
    if (consumersExist()) controller_->setJitterBufferLen(milliseconds);
}

void MediaStreamProducerImpl::moveToTs(time_t target) { jumpToTimestamp(target, true); }

// Without a controller the state is dropped, which is why reportFailedSession calls the handler
// itself.
void MediaStreamProducerImpl::notifyState(int state, int resultCode) {
    if (controller_ != nullptr) controller_->setState(state, resultCode);
}

void MediaStreamProducerImpl::onRtcpActivity() {}

bool MediaStreamProducerImpl::startRecording(const char* fileName,
                                             const std::map<std::string, std::string>& metadata) {
    return controller_ != nullptr && controller_->startRecording(fileName, metadata);
}

bool MediaStreamProducerImpl::endRecording(bool abort) {
    return controller_ != nullptr && controller_->endRecording(abort);
}

}  // namespace media
}  // namespace kestrova
