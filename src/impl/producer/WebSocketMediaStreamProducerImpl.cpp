/*
 * Runs one player's stream over a WebSocket connection, with open staying inside the event loop
 * while the connection calls back from it. Once the connection is ready, the URL is parsed and the
 * server is contacted; after the upgrade an init command is queued, and the text answer to it
 * builds the video and audio consumers and reports OPENED. Later text messages set the frame time,
 * bring metadata and give end notices, while binary messages go to the consumers stamped with that
 * time. Control calls queue JSON commands under the request mutex, and the connection takes them
 * out one at a time.
 */
#include "impl/producer/WebSocketMediaStreamProducerImpl.h"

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

namespace kestrova {
namespace media {

namespace {

// Upper bound on the parameter-set bytes shown in hex on standard error; a longer vconf is shown
// cut but used whole.
const size_t kVconfDumpBytes = 180;
// Longest parser complaint, in bytes, that goes into a failure message; the log line written
// before it gets the uncut text.
const size_t kMaxReasonBytes = 200;

// Leaves the codec configuration to the caller: the audio path fills in config and configLength
// afterwards, the video path hands its parameter sets to the consumer instead.
StreamDescription* newDescription(int mediaType, const char* codecName, int reserved) {
    StreamDescription* stream = new StreamDescription;
    stream->mediaType = mediaType;
    stream->reserved = reserved;
    stream->codecName = codecName;
    return stream;
}

}  // namespace

std::atomic<int64_t> WebSocketMediaStreamProducerImpl::openTimeoutForTests_{0};

void WebSocketMediaStreamProducerImpl::logToStderr(int level, const char* line) {
    WebSocketLibrary::log(level, line);
}

// A negative time-out is stored as 0, so it too brings back the normal limit.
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
    : MediaStreamProducerImpl(handler, url, cacheBytes, reserved, speed),
      streamSpeed_(speed),
      connection_(*this, this) {
    jitterBufferLen_ = jitterBufferMs;
    baseDirectory_ = baseDirectory;
    storeMode_ = storeMode ? 1 : 0;
    createServerSession();
    connection_.setDataTimeout(std::chrono::seconds(kDataTimeoutSeconds));
    fprintf(stderr, "WebSocketMediaStreamProducerImpl::WebSocketMediaStreamProducerImpl(): %p\n",
            static_cast<void*>(this));
}

WebSocketMediaStreamProducerImpl::~WebSocketMediaStreamProducerImpl() {
    fprintf(stderr,
            "WebSocketMediaStreamProducerImpl::~WebSocketMediaStreamProducerImpl(): %p\n",
            static_cast<void*>(this));
    // Raised before anything is torn down: ending() is true from here on, and a message or a
    // time-out that still comes in while the connection closes is ignored instead of touching
    // consumers that are about to go.
    destroying_ = true;
    connection_.close();
    // The consumers go before the controller: frames they still hold return
    // their size to the controller's memory counter when released.
    dropConsumers();
    // A pending time-out carries this object's address as its client data, so it has to be
    // cancelled before the object is gone.
    if (scheduler_ != nullptr) scheduler_->unscheduleDelayedTask(openTimer_);
    hevcBlock_.clear();
    closeSession();
}

// ---- Opening ----------------------------------------------------------------

void WebSocketMediaStreamProducerImpl::open() {
    // TLS is chosen from the raw URL because the URL is parsed only later, in clientConnect. When
    // the start fails, no timer is armed and the loop is not entered: STOPPED is reported and open
    // returns at once.
    if (!connection_.start(scheduler_, env_, url_.find("wss://") != std::string::npos)) {
        env_->setResultCode(KS_RESULT_FAILURE);
        notifyState(::STOPPED, KS_RESULT_FAILURE);
        env_->logFormat("lws init failed\n");
        return;
    }
    // OPENING carries no failure: an errno the set-up above left behind
    // would reach the host as its code.
    errno = 0;
    notifyState(::OPENING, 0);
    // An open that never ends (no answer, no usable answer, a handshake or
    // a lookup that hangs) ends here.
    openTimer_ = scheduler_->scheduleDelayedTask(
        std::chrono::duration_cast<std::chrono::microseconds>(openTimeout()).count(),
        &WebSocketMediaStreamProducerImpl::openTimedOut, this);
    // The connection's first turn calls onLibraryReady, which connects.
    scheduler_->doEventLoop(&stopFlag_);
    // Printed after the event loop has returned, so it marks the end of the session and not a
    // successful opening.
    printf("WebSocketMediaStreamProducerImpl::open() DONE\n");
    fflush(stdout);
}

void WebSocketMediaStreamProducerImpl::onLibraryReady() { clientConnect(); }

// onLibraryReady ignores the result; the host learns of a failure from the reported state.
int WebSocketMediaStreamProducerImpl::clientConnect() {
    fprintf(stderr, "URL: %s\n", WebSocketProtocol::maskUrl(url_).c_str());
    WebSocketProtocol::StreamUrl url = WebSocketProtocol::parseUrl(url_);
    // A cloud URL drops the base directory the host gave, before sendInit builds its command from
    // it. If storing was asked for as well, sendInit then ends the session, because storing needs
    // a directory.
    if (url.cloud) {
        cloud_ = true;
        baseDirectory_.clear();
    }
    // A speed in the URL replaces the one given to the constructor, in time for the init command.
    if (url.hasSpeed) streamSpeed_.store(url.speed);
    params_ = url.params;
    env_->logFormat("proto: %s, hostname: %s, port: %d, path: %s, cloud: %d\n",
                    url.protocol.c_str(), url.host.c_str(), url.port,
                    WebSocketProtocol::maskTickets(url.path).c_str(), cloud_ ? 1 : 0);

    // An empty value counts as missing. Looking up with [] adds an empty entry for an absent key,
    // so a URL without objid leaves one in params_.
    std::string objid = params_["objid"];
    std::string streamnum = objid.empty() ? std::string() : params_["streamnum"];
    if (objid.empty() || streamnum.empty()) {
        env_->setResultErrMsg("Missing 'objid' or 'streamnum' argument in the URL");
        notifyState(::STOPPED, KS_RESULT_FAILURE);
        return -1;
    }
    env_->logFormat("Connecting to %s:%d\n", url.host.c_str(), url.port);
    // What comes of the attempt arrives through onUpgraded, which sends init, or through onFailed.
    return connection_.connect(url.host, url.port) ? 0 : 1;
}

void WebSocketMediaStreamProducerImpl::onUpgraded() { sendInit(); }

void WebSocketMediaStreamProducerImpl::onFailed(const std::string& reason) {
    failWithMessage(reason.c_str());
}

void WebSocketMediaStreamProducerImpl::openTimedOut(void* clientData) {
    WebSocketMediaStreamProducerImpl* self =
        static_cast<WebSocketMediaStreamProducerImpl*>(clientData);
    // The token is spent once the timer has fired, so the destructor must not find it here.
    self->openTimer_ = nullptr;
    // Reporting OPENED does not cancel the timer. With the normal limit, an answer after 3 seconds
    // sets opened_, and the timer still fires at 20 seconds and leaves here without doing
    // anything.
    if (self->opened_ || self->stopping() || self->destroying_) return;
    std::string message = "Open timed out: no stream within " +
                          WebSocketConnection::durationText(openTimeout()) + " of opening";
    self->env_->logFormat("%s\n", message.c_str());
    self->failWithMessage(message.c_str());
}

// ---- Commands ---------------------------------------------------------------

void WebSocketMediaStreamProducerImpl::queueCommand(const Json::Value& command) {
    MutexGuard guard(&requestMutex_);
    // Stays behind after takeCommand has removed the queued copy: handleText reads it to tell an
    // answer to init from an event.
    lastCommand_ = command;
    commands_.push_back(command);
    // The command is in the queue before the wake, so the open thread finds it when it comes to
    // look.
    connection_.wake();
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
    // Cleared only after the command was built with it; the store check below sees the cleared
    // value.
    if (request.clearBaseDirectory) baseDirectory_.clear();
    queueCommand(request.command);
    if (baseDirectory_.empty() && storeMode_ != 0) {
        env_->logFormat("Can't storing chunks to empty base_dir\n");
        notifyState(::STOPPED, KS_RESULT_FAILURE);
        return -1;
    }
    return 0;
}

bool WebSocketMediaStreamProducerImpl::hasCommands() {
    MutexGuard guard(&requestMutex_);
    return !commands_.empty();
}

bool WebSocketMediaStreamProducerImpl::takeCommand(std::string& text) {
    {
        MutexGuard guard(&requestMutex_);
        // Checked again under the lock, so a call that finds nothing queued simply returns false.
        if (commands_.empty()) return false;
        // The text is a copy of its own, so the entry can be removed at once and the text used
        // without the lock.
        text = WebSocketProtocol::serialize(commands_.front());
        commands_.pop_front();
    }
    // Logged without the request lock: the log reaches the host, which may
    // be queueing a command from inside one of its callbacks meanwhile. The
    // 16 spaces stand where the library wants room in front of what it sends.
    env_->logFormat("Send request: %s%s\n", std::string(16, ' ').c_str(),
                    WebSocketProtocol::maskTickets(text).c_str());
    return true;
}

// ---- Control ----------------------------------------------------------------

void WebSocketMediaStreamProducerImpl::play() {
    // A play that comes before any consumer exists has no effect and is not remembered for later.
    if (stopping()) return;
    if (consumersExist()) resumePlaying();
}

void WebSocketMediaStreamProducerImpl::resumePlaying() {
    if (!consumersExist()) return;
    controller_->setServerPaused(false);
    controller_->setPaused(false);
    // Silence from the server counts from here on: with the normal limit, 10 seconds without a
    // message end the session. Armed before the command is queued, so a server that never reacts
    // to play is noticed too.
    connection_.armDataDeadline();
    queueCommand(WebSocketProtocol::buildPlay());
}

void WebSocketMediaStreamProducerImpl::pause() {
    // A live stream is not paused at all.
    if (!consumersExist() || !archive_ || stepMode_.load()) return;
    // A paused server sends nothing.
    connection_.disarmDataDeadline();
    controller_->setReceiving(false);
    controller_->setPaused(true);
    controller_->setServerPaused(true);
    // Queued last, when the deadline is off and the controller already counts the server as
    // paused. resumePlaying clears both pause marks and queues play.
    queueCommand(WebSocketProtocol::buildPause());
}

void WebSocketMediaStreamProducerImpl::stop() { stopSession(); }

// Same as stop; the destructor closes the connection and the session.
void WebSocketMediaStreamProducerImpl::close() { stop(); }

// Ignored for this kind of stream: no command is queued.
void WebSocketMediaStreamProducerImpl::setDirection(int /*direction*/) {}

// Ignored as well, so stepMode_ is left as it was.
void WebSocketMediaStreamProducerImpl::setStepMode(bool /*on*/) {}

void WebSocketMediaStreamProducerImpl::setPlaybackSpeed(float speed) {
    if (!consumersExist() || !archive_) return;
    // Also steers handleEvent, which compares this value with 1.0 at the end of a chunk to choose
    // between asking for more and going idle.
    streamSpeed_.store(speed);
    queueCommand(WebSocketProtocol::buildSetSpeed(speed));
}

// The cache flag is not used: each accepted jump is put to the server. Two jumps in a row queue
// two commands, while jumpTarget_ keeps the second target only.
void WebSocketMediaStreamProducerImpl::jumpToTimestamp(time_t target, bool /*lookInCacheFirst*/) {
    if (!consumersExist() || !archive_) return;
    jumpTarget_.store(static_cast<int64_t>(target));
    queueCommand(WebSocketProtocol::buildSetTimestamp(static_cast<int64_t>(target)));
}

// ---- Received messages ------------------------------------------------------

void WebSocketMediaStreamProducerImpl::onMessage(const uint8_t* data, size_t length) {
    handleMessage(data, length);
}

int WebSocketMediaStreamProducerImpl::handleMessage(const uint8_t* data, size_t length) {
    // Once the session is stopping, the rest of what one read brought goes
    // nowhere.
    if (stopping() || destroying_) return -1;
    // An empty message has no kind byte, and handleBinary reads data[0] without checking the
    // length.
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
    // Tested before answers and events are told apart, so an error counts whatever was asked last.
    if (WebSocketProtocol::errorOf(message, error)) {
        failWithMessage(error.c_str());
        return -1;
    }
    // The choice rests on the last queued command, not on the message. While that is init, a text
    // message is taken as its answer; once play, pause, a jump or a speed change has replaced it,
    // text messages are events.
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
    // The three known codecs set codecName, and Unknown returns before it is used.
    switch (answer.codec) {
        case WebSocketProtocol::Codec::Jpeg: codecName = "JPEG"; break;
        case WebSocketProtocol::Codec::H264: codecName = "H264"; break;
        case WebSocketProtocol::Codec::Hevc: codecName = "HEVC"; break;
        case WebSocketProtocol::Codec::Unknown:
            failWithMessage("Unknown mime type");
            return -1;
    }
    // JPEG goes without parameter sets, so its answer is accepted with no vconf. For the other
    // two, the wait lasts until a usable answer comes or the open time-out ends it.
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
            // Kept beyond this answer, because handleBinary passes it to splitVideo with each
            // video message.
            hevcBlock_ = vconf;
            fprintf(stderr, "vconf: %d bytes\n", static_cast<int>(vconf.size()));
        } else {
            fprintf(stderr, "vconf:\n");
        }
        // A vconf of 300 bytes shows its first 180, one of 40 bytes shows all 40.
        size_t shown = vconf.size() < kVconfDumpBytes ? vconf.size() : kVconfDumpBytes;
        for (size_t i = 0; i < shown; ++i) fprintf(stderr, "%02X ", vconf[i]);
        fprintf(stderr, "\n");
    }
    addConsumer(video, MEDIA_TYPE_VIDEO);
    if (parameterSets) {
        // The first four bytes are skipped, so a vconf of 40 bytes hands on 36. With fewer than
        // four the subtraction would wrap round, so this leans on the vconfUsable check above.
        video->setParameterSets(answer.vconf.data() + 4,
                                static_cast<unsigned>(answer.vconf.size() - 4));
    }
    // The consumer was already added, so a failed start has to take it out again; the test for a
    // missing stream below relies on videoConsumer_ being null then.
    if (!video->initialize()) dropConsumer(videoConsumer_);
    // Audio is tied to the codecs with parameter sets: with JPEG, an aconf in the answer is not
    // used.
    if (parameterSets && !answer.aconf.empty()) {
        StreamDescription* stream = newDescription(MEDIA_TYPE_AUDIO, "MPEG4-GENERIC", reserved_);
        // The description needs a copy of its own, as answer is gone when this method returns. The
        // array comes from new[] and must be freed with delete[].
        stream->config = new unsigned char[answer.aconf.size()];
        memcpy(stream->config, answer.aconf.data(), answer.aconf.size());
        stream->configLength = static_cast<unsigned>(answer.aconf.size());
        // Built and initialised in one: null when its decoder cannot start.
        AudioFrameConsumer* audio = AudioFrameConsumer::createNew(
            env, controller_, static_cast<unsigned>(kSinkBufferSize), decoderMode_, stream);
        audioConsumer_ = audio;
        if (audio != nullptr) addConsumer(audio, MEDIA_TYPE_AUDIO);
    }
    // One working consumer is enough: if video cannot start but audio can, the player still opens.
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
    // Holds until an event brings a new time. handleBinary stamps audio and video with it, so the
    // time in an event applies to the binary messages that follow.
    if (event.hasPts) frameTime_ = event.pts;
    // Metadata waits in the table until handleBinary looks it up by frame time for a video
    // message.
    for (const auto& element : event.metadata)
        WebSocketProtocol::addMetadata(metadata_, element.first, element.second);
    switch (event.notice) {
        case WebSocketProtocol::Notice::None:
            break;
        case WebSocketProtocol::Notice::EndOfStream:
            env_->logFormat("End of stream\n");
            // The server has nothing more to send.
            connection_.disarmDataDeadline();
            // Set before the state is reported, so the code is in place when the report goes out.
            env_->setResultCode(KS_RESULT_END_OF_STREAM);
            controller_->reportState(::IDLE, KS_RESULT_END_OF_STREAM);
            break;
        case WebSocketProtocol::Notice::EndOfArchive:
            env_->logFormat("End of archive\n");
            connection_.disarmDataDeadline();
            env_->setResultCode(KS_RESULT_END_OF_ARCHIVE);
            controller_->reportState(::IDLE, KS_RESULT_END_OF_ARCHIVE);
            break;
        case WebSocketProtocol::Notice::EndOfChunk:
            env_->logFormat("End of chunk\n");
            fprintf(stderr, "End of chunk\n");
            // At speed 2.0 another play is queued and no state is reported; at 1.0 the deadline
            // goes off and IDLE is reported. The comparison is exact, so 1.01 already counts as
            // another speed.
            if (streamSpeed_.load() != 1.0f) {
                // At another speed the server waits for the next "play".
                connection_.armDataDeadline();
                queueCommand(WebSocketProtocol::buildPlay());
            } else {
                connection_.disarmDataDeadline();
                env_->setResultCode(KS_RESULT_END_OF_CHUNK);
                notifyState(::IDLE, KS_RESULT_END_OF_CHUNK);
            }
            break;
    }
}

void WebSocketMediaStreamProducerImpl::handleBinary(const uint8_t* data, size_t length) {
    // A kind byte other than the video one is taken as audio. Only that byte is stripped, so a
    // message of 101 bytes hands on 100. Without an audio consumer the lease is empty and the
    // message is dropped.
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
    // Leaves before the metadata table is touched, so without a video consumer nothing is taken
    // from it.
    if (!video) return;
    std::string metadata;
    bool hasMetadata = WebSocketProtocol::takeMetadata(metadata_, frameTime_, metadata);
    WebSocketProtocol::VideoParts parts = WebSocketProtocol::splitVideo(data, length, hevcBlock_);
    // Parameter sets go in ahead of the picture, as data of their own with the same frame time, so
    // they are there before the picture that follows. They carry no metadata, which goes with the
    // picture alone.
    if (parts.hasParameterSets) {
        video->addData(data + parts.parameterSets.offset,
                       static_cast<unsigned>(parts.parameterSets.length), frameTime_, false,
                       nullptr);
    }
    // The metadata pointer refers to a local string, so it is valid only during this call.
    video->addData(data + parts.picture.offset, static_cast<unsigned>(parts.picture.length),
                   frameTime_, false, hasMetadata ? &metadata : nullptr);
}

}  // namespace media
}  // namespace kestrova
