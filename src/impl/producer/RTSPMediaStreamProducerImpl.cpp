/*
 * Runs an RTSP playback session from DESCRIBE to TEARDOWN. open() works on the thread that becomes
 * the event loop's: it fetches the SDP, makes receivers for one audio and one video subsession,
 * sends SETUP, builds a consumer for each and then stays in the loop. Control calls may come from
 * other threads; they act on the controller directly, send requests under requestMutex_, or post
 * an event trigger that the loop thread handles. RTCP reports keep a watchdog from firing, while a
 * BYE or the end of a source closes that subsession's consumer, and the last one to go stops the
 * session. Locks are taken in the order producerMutex_, requestMutex_, clientMutex_.
 */
#include "impl/producer/RTSPMediaStreamProducerImpl.h"

#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "transport/framework/Groupsock.h"
#include "transport/framework/GroupsockHelper.h"
#include "transport/framework/HexConfig.h"
#include "transport/framework/SPropRecord.h"
#include "impl/MediaStreamHandler.h"
#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "impl/consumer/AudioFrameConsumer.h"
#include "impl/playback/MyAudioVideoPlaybackController.h"
#include "impl/StreamDescription.h"
#include "impl/frame/VideoCodec.h"
#include "impl/consumer/VideoDecoder.h"
#include "impl/consumer/VideoFrameConsumer.h"
#include "ks_player.h"
#include "transport/session/MediaSession.h"
#include "transport/session/MediaSubsession.h"
#include "transport/session/MediaSubsessionIterator.h"
#include "transport/eventloop/BasicTaskScheduler.h"
#include "transport/rtp/RTCPInstance.h"
#include "transport/rtp/RTPSource.h"
#include "transport/rtsp/RTSPClient.h"
#include "transport/rtsp/RTSPClientText.h"

namespace kestrova {
namespace media {

namespace {

const char kApplicationName[] = "KS_MediaPlayer";
// Prefix looked for in the SDP; the sscanf format in serverVersionFromSdp repeats this text, so
// the two must change together.
const char kToolLine[] = "a=tool:Kestrova streamer";
// Session parameter values are formatted into buffers of this size.
const size_t kParameterValueSize = 20;
// Longer messages are cut by snprintf at 511 characters and stay terminated.
const size_t kMessageSize = 512;


// A subsession without a medium name matches nothing, so strcmp never gets a null pointer.
bool isMedium(const MediaSubsession& subsession, const char* name) {
    return subsession.mediumName() != nullptr && strcmp(subsession.mediumName(), name) == 0;
}

// Lets a missing codec name be logged, compared and stored as an empty text.
const char* textOf(const char* text) { return text != nullptr ? text : ""; }

// Frees a C locale object at scope end.
class NumericLocale {
public:
    // newlocale returns 0 on failure; get() then gives 0 and the caller has to check for it before
    // use.
    NumericLocale() : locale_(newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0))) {}
    ~NumericLocale() {
        if (locale_ != static_cast<locale_t>(0)) freelocale(locale_);
    }
    // A copy would free the same locale object a second time.
    NumericLocale(const NumericLocale&) = delete;
    NumericLocale& operator=(const NumericLocale&) = delete;
    locale_t get() const { return locale_; }

private:
    locale_t locale_;
};

}  // namespace

// When createServerSession() cannot create the session, controller_ stays null; open(), play() and
// the destructor test for that before they touch anything else.
RTSPMediaStreamProducerImpl::RTSPMediaStreamProducerImpl(MediaStreamHandler* handler,
                                                         const std::string& url, int cacheBytes,
                                                         int reserved, bool rtpOverTcp, float speed,
                                                         int jitterBufferMs,
                                                         const std::string& baseDirectory,
                                                         bool storeMode)
    : MediaStreamProducerImpl(handler, url, cacheBytes, reserved, speed) {
    rtpOverTcp_ = rtpOverTcp ? 1 : 0;
    jitterBufferLen_ = jitterBufferMs;
    baseDirectory_ = baseDirectory;
    storeMode_ = storeMode ? 1 : 0;
    createServerSession();
}

// Order matters here: consumers, then the RTSP session, then the records its callbacks point to,
// then the triggers, and closeSession() last, because the steps before it still use the scheduler.
RTSPMediaStreamProducerImpl::~RTSPMediaStreamProducerImpl() {
    fprintf(stderr, "RTSPMediaStreamProducerImpl::~RTSPMediaStreamProducerImpl: %p\n",
            static_cast<void*>(this));
    if (controller_ == nullptr) return;  // no session was created
    // The consumers go before the controller they were built with.
    for (SubsessionRecord* record : records_) {
        closeConsumer(static_cast<FrameConsumer*>(record->subsession->sink));
        // A null sink tells subsessionEnded() that this subsession is finished, so a late
        // end-of-source or BYE does not reach the closed consumer.
        record->subsession->sink = nullptr;
    }
    teardown();
    // The records were handed to the sources and RTCP instances as callback data, so they have to
    // outlive the session that teardown() closes.
    for (SubsessionRecord* record : records_) delete record;
    records_.clear();
    // An id of 0 is skipped below: it belongs to a trigger that was not created, or to the play
    // trigger once play() has taken it.
    EventTriggerId playTrigger = playTrigger_.exchange(0);
    for (EventTriggerId id : {stepTrigger_.load(), playTrigger, pauseTrigger_.load(), rearmTrigger_.load()}) {
        if (id != 0) scheduler_->deleteEventTrigger(id);
    }
    closeSession();
}

// ---- Pure helpers -------------------------------------------------------

int RTSPMediaStreamProducerImpl::serverVersionFromSdp(const char* sdp) {
    // The result is 0 for no SDP, no tool line, or a line without all three numbers. Otherwise the
    // parts are weighted 100, 10 and 1: "v2.3.1" gives 2 * 100 + 3 * 10 + 1 = 231.
    if (sdp == nullptr) return 0;
    const char* line = strstr(sdp, kToolLine);
    if (line == nullptr) return 0;
    int major = 0;
    int minor = 0;
    int patch = 0;
    if (sscanf(line, "a=tool:Kestrova streamer v%d.%d.%d", &major, &minor, &patch) != 3) return 0;
    // Computed in long long so that the range check sees the true sum: a major number of 30000000
    // makes 3000000000, which is above INT_MAX and therefore gives 0.
    long long version = static_cast<long long>(major) * 100 + static_cast<long long>(minor) * 10 +
                        patch;
    if (version > INT_MAX || version < INT_MIN) return 0;
    return static_cast<int>(version);
}

// Puts the decoded parameter sets one after another, each led by a four-byte start code. It is all
// or nothing: one empty entry, or no entry, gives an empty vector, so a decoder is not handed half
// a configuration.
std::vector<uint8_t> RTSPMediaStreamProducerImpl::joinParameterSets(const char* sprop) {
    std::vector<uint8_t> joined;
    unsigned count = 0;
    SPropRecord* records = parseSPropParameterSets(sprop, count);
    if (records == nullptr) return joined;
    bool complete = count > 0;
    for (unsigned i = 0; i < count && complete; ++i) {
        const SPropRecord& set = records[i];
        if (set.sPropLength == 0) {
            complete = false;
            break;
        }
        // The length test comes first because startCode4At looks at four bytes. A set that brings
        // its own start code does not get a second one; sets of 10 and 4 bytes without one become
        // 4 + 10 + 4 + 4 = 22 bytes.
        bool hasStartCode = set.sPropLength >= 4 && VideoCodec::startCode4At(set.sPropBytes);
        if (!hasStartCode) joined.insert(joined.end(), VideoCodec::kStartCode, VideoCodec::kStartCode + 4);
        joined.insert(joined.end(), set.sPropBytes, set.sPropBytes + set.sPropLength);
    }
    // The loop leaves by break rather than return, so that the record array is freed for
    // incomplete lists as well.
    delete[] records;
    if (!complete) joined.clear();
    return joined;
}

// Writes the speed with a decimal point whatever the host's locale, since a comma as in "1,500000"
// would change the text sent to the server; 1.5 gives "1.500000". Returns false when no locale
// could be made or the text does not fit.
bool RTSPMediaStreamProducerImpl::formatSpeed(float speed, char* buffer, size_t size) {
    // A thread-local C numeric locale: the process's locale stays untouched
    // and other threads are not affected while we format.
    NumericLocale cLocale;
    if (cLocale.get() == static_cast<locale_t>(0)) return false;
    // The thread's former locale has to be back in place before cLocale goes out of scope, or the
    // thread would go on using a freed locale.
    locale_t previous = uselocale(cLocale.get());
    int written = snprintf(buffer, size, "%f", static_cast<double>(speed));
    uselocale(previous);
    // snprintf returns the length without the terminator, so a result equal to size was already
    // cut: with 20 bytes, 19 characters fit and 20 do not.
    return written >= 0 && static_cast<size_t>(written) < size;
}

// ---- Opening ------------------------------------------------------------

void RTSPMediaStreamProducerImpl::open() {
    if (controller_ == nullptr) return;  // STOPPED was reported at construction
    UsageEnvironment& env = *env_;
    // Start of the time that byeArrived() reports.
    gettimeofday(&openTime_, nullptr);
    // Stored before loopThreadKnown_ is set, because onLoopThread() reads the flag first and
    // compares the thread only when it is true.
    loopThread_ = pthread_self();
    loopThreadKnown_.store(true);
    // Host threads may use these as soon as a consumer is registered, which
    // happens before the session is fully set up.
    stepTrigger_.store(scheduler_->createEventTrigger(&RTSPMediaStreamProducerImpl::stepTriggered));
    playTrigger_.store(scheduler_->createEventTrigger(&RTSPMediaStreamProducerImpl::playTriggered));
    pauseTrigger_.store(scheduler_->createEventTrigger(&RTSPMediaStreamProducerImpl::pauseTriggered));
    rearmTrigger_.store(scheduler_->createEventTrigger(&RTSPMediaStreamProducerImpl::rearmTriggered));

    {
        // Published for close(), which ends the client's connect and
        // response waits; a close that came first ends them at once.
        std::lock_guard<std::mutex> lock(clientMutex_);
        // The stop check sits under the same lock as the assignment: a close() before this point
        // found no client to cancel, and one after it finds the client here.
        client_ = RTSPClient::createNew(env, 0, kApplicationName, 0);
        if (client_ != nullptr && stopping()) client_->cancelWaits();
    }
    if (client_ == nullptr) {
        env << "Failed to create " << "RTSP" << " client: " << env.getResultMsg() << "\n";
        notifyState(::STOPPED, 0);
        return;
    }
    // OPENING carries no failure: an errno the client's set-up left behind
    // would reach the host as its code.
    errno = 0;
    notifyState(::OPENING, 0);

    char* sdp = nullptr;
    // On success the SDP text belongs to this function and is freed with delete[] once the version
    // and the session have been taken from it.
    if (!describe(sdp)) return;
    serverVersion_ = serverVersionFromSdp(sdp);
    // A server may echo credentials (in a control URL, for example).
    env << "Got SDP description: " << RTSPClientText::mask(sdp).c_str() << "\n";
    session_ = MediaSession::createNew(env, sdp);
    delete[] sdp;
    if (session_ == nullptr) {
        env_->setResultCode(KS_RESULT_FAILURE);
        env << "Failed to create a MediaSession object from the SDP description: "
            << env.getResultMsg() << "\n";
        notifyState(::STOPPED, KS_RESULT_FAILURE);
        return;
    }
    if (!session_->hasSubsessions()) {
        env << "This session has no media subsessions (i.e., \"m=\" lines)\n";
        notifyState(::STOPPED, KS_RESULT_FAILURE);
        return;
    }
    if (!createReceivers()) return;
    // Receivers are closed with the session in teardown(), so leaving here needs no clean-up of
    // its own.
    if (stopping()) return;
    if (!setupSubsessions()) return;
    if (!createConsumers()) return;

    // play() starts the first PLAY only in state OPENED, so this report comes after the consumers
    // exist. The trigger it posts is served by the loop entered next, which runs until stopFlag_
    // is set.
    notifyState(::OPENED, 0);
    scheduler_->doEventLoop(&stopFlag_);
}

// Returns true with sdp set to a text the caller must free with delete[]; on false the failure has
// already been reported to the host.
bool RTSPMediaStreamProducerImpl::describe(char*& sdp) {
    UsageEnvironment& env = *env_;
    {
        // requestMutex_ keeps requests from different threads from overlapping on the one client.
        MutexGuard guard(&requestMutex_);
        sdp = client_->describeUrl(url_.c_str());
    }
    if (sdp != nullptr) return true;
    // Copied before the failure is reported, as the log line below still needs the reason that
    // DESCRIBE left in the environment.
    std::string reason = env.getResultMsgCopy();
    failWithCode(KS_RESULT_FAILURE);
    // The URL can carry a user name and password, so the log gets the masked form.
    std::string shownUrl = RTSPClientText::mask(url_);
    env << "Failed to get a SDP description from URL " << "\"" << shownUrl.c_str() << "\""
        << ": " << reason.c_str() << "\n";
    return false;
}

bool RTSPMediaStreamProducerImpl::createReceivers() {
    UsageEnvironment& env = *env_;
    // The host sees one audio and one video stream: further subsessions get
    // no receiver, SETUP or consumer (named in the log, the first few).
    unsigned leftAlone = 0;
    // Counts each subsession passed over but logs no more than kSubsessionsNamed of them; the rest
    // appear as one number after the loop. If the limit were 4, seven would give four lines and
    // "Left 3 more".
    auto leave = [&](const char* medium, const char* codec, const char* why) {
        if (++leftAlone <= kSubsessionsNamed)
            env << "Leaving the \"" << medium << "/" << codec << "\" subsession alone: " << why << "\n";
    };
    MediaSubsessionIterator it(*session_);
    while (MediaSubsession* subsession = it.next()) {
        unsigned receiveBufferSize;
        const bool audio = isMedium(*subsession, "audio");
        if (audio) {
            receiveBufferSize = kAudioReceiveBufferSize;
        } else if (isMedium(*subsession, "video")) {
            receiveBufferSize = kVideoReceiveBufferSize;
        } else {
            // Other media, such as application data, are passed over without being counted or
            // logged.
            continue;
        }
        const char* medium = subsession->mediumName();
        const char* codec = textOf(subsession->codecName());
        // The slot is filled only after initiate() has succeeded, so when one audio or video
        // subsession fails, a later one of the same medium can still take its place.
        if ((audio ? audioSubsession_ : videoSubsession_) != nullptr) {
            leave(medium, codec, audio ? "the stream's audio is set up already" : "the stream's video is set up already");
            continue;
        }
        // Checked before the slot is taken, so a video in an unsupported codec does not keep out a
        // later one that can be decoded. Audio codecs are not checked here.
        if (!audio && VideoDecoder::find(VideoCodec::fromName(codec)) == nullptr) {
            leave(medium, codec, "no decoder for its codec");
            continue;
        }
        if (!subsession->initiate()) {
            env << "Unable to create receiver for \"" << medium << "/" << codec
                << "\" subsession: " << env.getResultMsg() << "\n";
            continue;
        }
        (audio ? audioSubsession_ : videoSubsession_) = subsession;
        // RTP uses this port and RTCP the next one, hence the pair in the log.
        unsigned port = subsession->clientPortNum();
        env << "Created receiver for \"" << medium << "/" << codec
            << "\" subsession: (client ports " << port << "-" << port + 1 << ")\n";
        // Without an RTP source there is no reordering or socket to tune, but the subsession stays
        // chosen.
        if (subsession->rtpSource() == nullptr) continue;
        // How long a gap in the sequence numbers may hold back later packets before the missing
        // one is given up as lost.
        subsession->rtpSource()->setPacketReorderingThresholdTime(kReorderingWaitMicroseconds);
        int socketNum = subsession->rtpSocket()->socketNum();
        unsigned oldSize = getReceiveBufferSize(env, socketNum);
        // A larger kernel buffer takes up bursts while the loop thread is busy. The log shows the
        // size returned by the call, which need not be the size asked for.
        unsigned newSize = increaseReceiveBufferTo(env, socketNum, receiveBufferSize);
        env << "Changed socket receive buffer size for the \"" << medium << "/" << codec
            << "\" subsession from " << oldSize << " to " << newSize << " bytes\n";
    }
    if (leftAlone > kSubsessionsNamed)
        env << "Left " << leftAlone - kSubsessionsNamed << " more subsessions alone\n";
    // One working medium is enough to go on; the failure is reported only when both slots are
    // empty.
    if (audioSubsession_ != nullptr || videoSubsession_ != nullptr) return true;
    env.setResultErrMsg("Could not initialize session. No sink created");
    failWithCode(KS_RESULT_FAILURE);
    return false;
}

// Sends SETUP for each played subsession and succeeds when at least one was accepted; a refused
// one is logged and the others go on.
bool RTSPMediaStreamProducerImpl::setupSubsessions() {
    UsageEnvironment& env = *env_;
    bool anySetup = false;
    MediaSubsessionIterator it(*session_);
    while (MediaSubsession* subsession = it.next()) {
        if (!isPlayed(*subsession)) continue;
        // Without a client port there is nothing to offer the server in SETUP, so the subsession
        // is skipped.
        if (subsession->clientPortNum() == 0) {
            fprintf(stderr, "!!! Port number was not set\n");
            continue;
        }
        // Tested before each request, so that a stop does not have to sit through the remaining
        // SETUP exchanges.
        if (stopping()) break;
        bool ok;
        {
            MutexGuard guard(&requestMutex_);
            ok = client_->setupSubsession(*subsession, false, rtpOverTcp_ != 0);
        }
        const char* medium = subsession->mediumName();
        const char* codec = textOf(subsession->codecName());
        unsigned port = subsession->clientPortNum();
        if (ok) {
            anySetup = true;
            env << "Setup \"" << medium << "/" << codec << "\"subsession (client ports " << port
                << "-" << port + 1 << ")\n";
        } else {
            env << "Failed to setup \"" << medium << "/" << codec
                << "\" subsession: " << env.getResultMsg() << "\n";
        }
    }
    if (anySetup) return true;
    char message[kMessageSize];
    // Formatted into a local buffer from a copy, because setResultErrMsg replaces the very message
    // that is being quoted.
    snprintf(message, sizeof(message), "Setup Streams Failed: %s.",
             env.getResultMsgCopy().c_str());
    env.setResultErrMsg(message);
    failWithCode(KS_RESULT_FAILURE);
    return false;
}

// Describes the stream from its SDP values and builds the matching consumer. Returns null when the
// consumer cannot be made or, for video, cannot be initialized; createConsumers() then stops its
// walk.
FrameConsumer* RTSPMediaStreamProducerImpl::createConsumer(MediaSubsession& subsession) {
    UsageEnvironment& env = *env_;
    const char* medium = subsession.mediumName();
    const char* codec = textOf(subsession.codecName());
    StreamDescription* stream = new StreamDescription;
    stream->reserved = reserved_;
    stream->codecName = codec;
    stream->duration = 0;
    const char* configText = subsession.fmtp_config();
    if (configText != nullptr) {
        // Turns pairs of hexadecimal digits into bytes and sets configLength to their count:
        // "1210" gives the two bytes 0x12 and 0x10.
        stream->config = parseGeneralConfigStr(configText, stream->configLength);
        if (stream->config == nullptr) {
            // No guessed bytes: the decoder starts without a configuration.
            stream->configLength = 0;
            env << "Ignoring the \"config\" of the \"" << medium << "/" << codec
                << "\" subsession: not hexadecimal\n";
        }
    }
    if (isMedium(subsession, "audio")) {
        stream->mediaType = MEDIA_TYPE_AUDIO;
        stream->channels = static_cast<int>(subsession.numChannels());
        stream->clockRate = static_cast<int>(subsession.rtpTimestampFrequency());
        // Mono at 8000 Hz is taken as 8 bits per sample, everything else as 16: 8000 Hz stereo and
        // 16000 Hz mono both get 16.
        stream->bitsPerSample = (stream->clockRate == 8000 && stream->channels == 1) ? 8 : 16;
        AudioFrameConsumer* consumer = AudioFrameConsumer::createNew(
            env, controller_, static_cast<unsigned>(kSinkBufferSize), decoderMode_, stream);
        if (consumer != nullptr) addConsumer(consumer, MEDIA_TYPE_AUDIO);
        return consumer;
    }
    stream->mediaType = MEDIA_TYPE_VIDEO;
    stream->clockRate = static_cast<int>(subsession.rtpTimestampFrequency());
    VideoFrameConsumer* consumer =
        VideoFrameConsumer::createNew(env, controller_, static_cast<unsigned>(kSinkBufferSize),
                                      decoderMode_, pixelFormat_, stream, transcoded_);
    if (consumer == nullptr) return nullptr;
    addConsumer(consumer, MEDIA_TYPE_VIDEO);
    const char* sprop = subsession.fmtp_spropparametersets();
    // Parameter sets are handed over before initialize(), so they are already in place when the
    // decoder is set up. A transcoded stream skips them, since they describe the original video.
    if (strcmp(codec, "H264") == 0 && sprop != nullptr && !transcoded_) {
        std::vector<uint8_t> sets = joinParameterSets(sprop);
        if (sets.size() > 4) {
            // The leading start code is dropped while those between sets stay. For sets of 10 and
            // 4 bytes, 18 of the 22 joined bytes are passed: the first set, a start code, the
            // second set.
            consumer->setParameterSets(sets.data() + 4, static_cast<unsigned>(sets.size() - 4));
        } else {
            env << "Ignoring the \"sprop-parameter-sets\" of the \"" << medium << "/" << codec
                << "\" subsession: an empty or undecodable entry\n";
        }
    }
    if (!consumer->initialize()) {
        // Closed here because the destructor finds consumers through records_, and this one has no
        // record yet.
        closeConsumer(consumer);
        return nullptr;
    }
    return consumer;
}

// Ties the consumer to its subsession and starts the flow of frames. The record made here is owned
// by records_ and stays valid until the destructor has torn the session down.
void RTSPMediaStreamProducerImpl::startConsumer(FrameConsumer* consumer,
                                                MediaSubsession& subsession) {
    SubsessionRecord* record = new SubsessionRecord{this, &subsession};
    records_.push_back(record);
    // Set before startPlaying(): subsessionEnded() finds the consumer through sink and would
    // ignore a source that ended at once if it were still null.
    subsession.sink = consumer;
    consumer->startPlaying(*subsession.readSource(),
                           &RTSPMediaStreamProducerImpl::subsessionSourceEnded, record);
    if (RTCPInstance* rtcp = subsession.rtcpInstance()) {
        // BYE concerns one subsession and so gets the record, while sender reports and APP packets
        // concern the whole session and get the producer.
        rtcp->setByeHandler(&RTSPMediaStreamProducerImpl::byeArrived, record, true);
        rtcp->setSenderReportHandler(&RTSPMediaStreamProducerImpl::senderReportArrived, this);
        rtcp->setAppPacketHandler(&RTSPMediaStreamProducerImpl::appPacketArrived, this);
    }
}

bool RTSPMediaStreamProducerImpl::createConsumers() {
    MediaSubsessionIterator it(*session_);
    while (MediaSubsession* subsession = it.next()) {
        // No read source means that no receiver was set up, so there is nothing for a consumer to
        // read.
        if (subsession->readSource() == nullptr) continue;
        if (!isPlayed(*subsession)) continue;
        FrameConsumer* consumer = createConsumer(*subsession);
        // Ends the walk but keeps the consumers already started; the session goes on with them if
        // there is at least one.
        if (consumer == nullptr) break;
        startConsumer(consumer, *subsession);
    }
    if (!records_.empty()) return true;
    env_->setResultErrMsg("Could not initialize session. No sink created");
    failWithCode(KS_RESULT_FAILURE);
    return false;
}

// ---- Requests -----------------------------------------------------------

bool RTSPMediaStreamProducerImpl::sendPlay() {
    MutexGuard guard(&requestMutex_);
    // Checked under requestMutex_, because teardown() holds it while it closes the session and the
    // client and clears both pointers.
    if (client_ == nullptr || session_ == nullptr) return false;
    // Cleared before the request, so that the next pause is sent to the server even if this PLAY
    // fails.
    pauseSent_.store(false);
    // Start 0, no end time and normal scale; the playback speed travels separately, as the
    // "videoSpeed" parameter.
    return client_->playSession(*session_, 0.0f, -1.0f, 1.0f);
}

bool RTSPMediaStreamProducerImpl::sendPause() {
    // The server is paused already: success without a second request, and without waiting for
    // requestMutex_.
    if (pauseSent_.load()) return true;
    MutexGuard guard(&requestMutex_);
    if (client_ == nullptr || session_ == nullptr) return false;
    if (!client_->pauseSession(*session_)) {
        *env_ << "Failed to pause session: " << env_->getResultMsg() << "\n";
        return false;
    }
    // Set only after the server accepted the request, so a failed pause is tried again by the next
    // call.
    pauseSent_.store(true);
    // Lets the server stop before the connection's next request.
    if (rtpOverTcp_ != 0) usleep(100000);
    return true;
}

// Sends one name and value to the server; once the session has been torn down, or before there is
// one, the call does nothing.
void RTSPMediaStreamProducerImpl::sendSessionParameter(const char* name, const char* value) {
    MutexGuard guard(&requestMutex_);
    if (client_ == nullptr || session_ == nullptr) return;
    client_->setSessionParameter(*session_, name, value);
}

// ---- Control ------------------------------------------------------------

void RTSPMediaStreamProducerImpl::play() {
    if (stopping() || controller_ == nullptr) return;
    // Once the first play has been requested, later calls are resumes and run on the caller's
    // thread; the first goes through the trigger, so that the loop thread sends PLAY.
    if (consumersExist() && playRequested_.load()) {
        resumePlaying();
        return;
    }
    if (controller_->state() != ::OPENED) return;
    // exchange gives the trigger id to a single caller: of two plays arriving together, the second
    // reads 0 and returns, so the first PLAY is posted once.
    EventTriggerId trigger = playTrigger_.exchange(0);
    if (trigger == 0) return;
    playRequested_.store(true);
    scheduler_->triggerEvent(trigger, this);
}

bool RTSPMediaStreamProducerImpl::playReplays() const {
    // As play and resumeOnce decide: a resume replays unless it goes forward
    // on a stream still received live. While the caller holds the control
    // lock only two things change that: a resume running on another thread
    // (this play then hands it the request and returns at once) and the
    // stream's end or a close (which end any replay at once).
    if (stopping() || cacheBytes_ <= 0 || !consumersExist() || !playRequested_.load()) return false;
    // The same test as for the hold in resumeOnce(): backward always replays, forward only while
    // receiving is off.
    return controller_->direction() < 0 || !controller_->isReceiving();
}

void RTSPMediaStreamProducerImpl::pause() {
    if (!consumersExist()) return;
    // A play handed to a replay under way came before this pause: the
    // replay's thread must not resume once the pause has ended the replay.
    resumeAgain_.store(false);
    // Only an archive can be halted at the server. A live stream keeps arriving and is paused in
    // the controller alone, and so is step mode, where setStepMode() calls this before it tells
    // the server.
    if (archive_ && !stepMode_.load()) {
        controller_->setServerPaused(true);
        sendPause();
    }
    // With receiving off, the next resume plays from the buffer before it turns back to the
    // server.
    controller_->setReceiving(false);
    controller_->setPaused(true);
}

void RTSPMediaStreamProducerImpl::stop() {
    // A session that has stopped already ends here, which is why close() cancels the client's
    // waits itself.
    if (!stopSession()) return;
    printf("RTSPMediaStreamProducerImpl::stop()\n");
    fflush(stdout);
    cancelClientWaits();
}

void RTSPMediaStreamProducerImpl::close() {
    stop();
    // Also when the session had stopped by itself before.
    cancelClientWaits();
}

void RTSPMediaStreamProducerImpl::cancelClientWaits() {
    // Takes clientMutex_ and not requestMutex_: the thread waiting for an answer holds
    // requestMutex_, so asking for that one would block on the very wait this call is to end. The
    // lock also keeps teardown() from closing the client meanwhile.
    std::lock_guard<std::mutex> lock(clientMutex_);
    if (client_ != nullptr) client_->cancelWaits();
}

void RTSPMediaStreamProducerImpl::setDirection(int direction) {
    // Kept here too, so the direction is remembered even when there is no controller.
    direction_.store(direction);
    if (controller_ != nullptr) controller_->setDirection(direction);
}

void RTSPMediaStreamProducerImpl::setStepMode(bool on) {
    if (!consumersExist()) return;
    // For a live stream step mode is just a local flag; the server is not told.
    if (!archive_) {
        stepMode_.store(on);
        return;
    }
    if (stepMode_.load()) {
        if (on) return;
        // Leaving step mode pauses first, while stepMode_ is still true, so pause() sends no PAUSE
        // to the server.
        pause();
    }
    if (stepMode_.load() == on) return;
    // Changed before the trigger is posted, because stepTriggered() reads the flag when it runs;
    // after two quick changes it sends the latest value.
    stepMode_.store(on);
    EventTriggerId step = stepTrigger_.load();
    if (step != 0) scheduler_->triggerEvent(step, this);
}

void RTSPMediaStreamProducerImpl::setPlaybackSpeed(float speed) {
    if (!consumersExist()) return;
    // A refused speed changes nothing, on the server either.
    if (!controller_->setSpeed(speed)) return;
    char value[kParameterValueSize];
    // Up to 12 digits before the point fit the 20 bytes (12 + 1 + 6 = 19 characters and the
    // terminator); a text that does not fit is not sent.
    if (!formatSpeed(speed, value, sizeof(value))) return;
    sendSessionParameter("videoSpeed", value);
}

// Tries the cache if asked to, then the server. The server is asked only for an archive playing
// forward; for live streams and backward play a miss in the cache ends the call without effect.
void RTSPMediaStreamProducerImpl::jumpToTimestamp(time_t target, bool lookInCacheFirst) {
    if (!consumersExist()) return;
    bool forwardArchive = archive_ && controller_->direction() > 0;
    if (lookInCacheFirst) {
        if (forwardArchive) controller_->markCache();
        if (controller_->seekCache(static_cast<int64_t>(target), archive_)) {
            // The pause reports IDLE.
            if (controller_->isReceiving() && !controller_->isPaused()) pause();
            return;
        }
    }
    if (!forwardArchive) return;
    char value[kParameterValueSize];
    // An int needs at most 11 characters, so the value always fits, for example "1700000000".
    snprintf(value, sizeof(value), "%d", static_cast<int>(target));
    sendSessionParameter("jump2timestamp", value);
}

void RTSPMediaStreamProducerImpl::resumePlaying() {
    if (!consumersExist()) return;
    {
        // One resume at a time, and no lock held across its replay (whose
        // host callbacks may make control calls): a resume that finds one
        // under way hands it the request, and that thread resumes again.
        MutexGuard guard(&producerMutex_);
        if (resuming_) {
            // A flag and not a count: several resumes arriving during one replay lead to a single
            // further round.
            resumeAgain_ = true;
            return;
        }
        resuming_ = true;
    }
    for (;;) {
        resumeOnce();
        MutexGuard guard(&producerMutex_);
        // The check and the reset happen under one lock, so no request is lost: a resume arriving
        // earlier has set resumeAgain_, and one arriving later finds resuming_ false and runs
        // itself.
        if (!resumeAgain_ || stopping()) {
            resuming_ = false;
            resumeAgain_ = false;
            return;
        }
        resumeAgain_ = false;
    }
}

void RTSPMediaStreamProducerImpl::resumeOnce() {
    // Where this resume replays, live frames are held from before the
    // unpause until the replay has run: none plays ahead of the replay.
    struct LiveHold {
        AudioVideoPlaybackController* controller;
        bool on;
        // May be called more than once; after the first call it does nothing, so the destructor
        // does not repeat an explicit release.
        void release() {
            if (on) controller->holdLive(false);
            on = false;
        }
        // The destructor covers the early returns below, so live frames do not stay held when a
        // replay is cut short or runs backward.
        ~LiveHold() { release(); }
    } hold{controller_, controller_->direction() < 0 || !controller_->isReceiving()};
    if (hold.on) controller_->holdLive(true);
    controller_->setPaused(false);
    if (controller_->direction() < 0) {
        // IDLE is reported only when the backward replay ran through; a false result, as after a
        // pause or stop, reports nothing here.
        if (controller_->playFromBuffer(-1)) notifyState(::IDLE, 0);
        return;
    }
    // Paused or stopped meanwhile: the server is not asked for anything.
    if (!controller_->playFromBuffer(1)) return;
    // Receiving is on before the held live frames are let go, so the controller is already back in
    // live mode when they play.
    controller_->setReceiving(true);
    hold.release();
    if (archive_) {
        // An archive was halted at the server and needs a new PLAY; a live stream kept arriving,
        // so the host only has to hear of the new state.
        controller_->setServerPaused(false);
        sendPlay();
    } else {
        notifyState(::PLAY_FROM_SERVER, 0);
    }
}

// ---- Loop-thread handlers -----------------------------------------------

bool RTSPMediaStreamProducerImpl::onLoopThread() const {
    // The flag is tested first, as loopThread_ holds no thread until open() has stored one.
    return loopThreadKnown_.load() && pthread_equal(loopThread_, pthread_self()) != 0;
}

void RTSPMediaStreamProducerImpl::onRtcpActivity() {
    // The delayed task is set only on the loop thread; from other threads the trigger passes the
    // work there, and before open() has created it the call does nothing.
    if (onLoopThread()) {
        scheduleWatchdog();
    } else if (EventTriggerId rearm = rearmTrigger_.load()) {
        scheduler_->triggerEvent(rearm, this);
    }
}

void RTSPMediaStreamProducerImpl::scheduleWatchdog() {
    // Removing the old task first keeps a single watchdog pending, so each activity restarts the
    // full time-out.
    scheduler_->unscheduleDelayedTask(watchdogTask_);
    watchdogTask_ = scheduler_->scheduleDelayedTask(
        kRtcpTimeoutMicroseconds, &RTSPMediaStreamProducerImpl::rtcpTimedOut, this);
}

void RTSPMediaStreamProducerImpl::rearmTriggered(void* clientData) {
    static_cast<RTSPMediaStreamProducerImpl*>(clientData)->scheduleWatchdog();
}

void RTSPMediaStreamProducerImpl::playTriggered(void* clientData) {
    RTSPMediaStreamProducerImpl* self = static_cast<RTSPMediaStreamProducerImpl*>(clientData);
    UsageEnvironment& env = *self->env_;
    // Arms the watchdog before PLAY, so a server that never sends a report is noticed too.
    self->onRtcpActivity();
    if (self->sendPlay()) {
        env << "Entering into loop to receive video stream\n";
        return;
    }
    // Copied at once, because the message is needed for both the log and the new error text that
    // replaces it.
    std::string reason = env.getResultMsgCopy();
    env << "Failed to start playing session: " << reason.c_str() << "\n";
    char message[kMessageSize];
    snprintf(message, sizeof(message), "Failed to start playing session: %s.", reason.c_str());
    env.setResultErrMsg(message);
    self->failWithCode(KS_RESULT_FAILURE);
}

void RTSPMediaStreamProducerImpl::stepTriggered(void* clientData) {
    RTSPMediaStreamProducerImpl* self = static_cast<RTSPMediaStreamProducerImpl*>(clientData);
    char value[kParameterValueSize];
    snprintf(value, sizeof(value), "%d", self->stepMode_.load() ? 1 : 0);
    self->sendSessionParameter("stepMode", value);
}

void RTSPMediaStreamProducerImpl::pauseTriggered(void* clientData) {
    static_cast<RTSPMediaStreamProducerImpl*>(clientData)->sendPause();
}

void RTSPMediaStreamProducerImpl::rtcpTimedOut(void* clientData) {
    RTSPMediaStreamProducerImpl* self = static_cast<RTSPMediaStreamProducerImpl*>(clientData);
    // The task has fired and its token is spent; cleared so that the next scheduleWatchdog() does
    // not try to cancel it. The watchdog stays off until RTCP activity arms it again.
    self->watchdogTask_ = nullptr;
    UsageEnvironment& env = *self->env_;
    env << "RTCP Timeout after " << static_cast<int>(kRtcpTimeoutMicroseconds / 1000000)
        << " secs.\n";
    int newState = ::IDLE;
    // The first time-out of a playing stream reports IDLE. Only when the state is IDLE already and
    // the URL contains "mcast=1" does it become STOPPED; other streams stay at IDLE.
    if (self->controller_->state() == ::IDLE &&
        self->url_.find("mcast=1") != std::string::npos)
        newState = ::STOPPED;
    env.setResultCode(KS_RESULT_RTCP_TIMEOUT);
    self->notifyState(newState, KS_RESULT_RTCP_TIMEOUT);
}

void RTSPMediaStreamProducerImpl::senderReportArrived(void* clientData) {
    static_cast<RTSPMediaStreamProducerImpl*>(clientData)->onRtcpActivity();
}

void RTSPMediaStreamProducerImpl::appPacketArrived(void* clientData, const char* name,
                                                   unsigned char* /*data*/, unsigned /*size*/) {
    struct Notice {
        // Compared as four raw bytes, the last one zero, because an APP packet's name is a fixed
        // four-byte field and not a terminated text.
        const char name[4];
        const char* text;
        int code;
    };
    static const Notice kNotices[] = {
        {{'E', 'O', 'S', 0}, "End of stream\n", KS_RESULT_END_OF_STREAM},
        {{'E', 'O', 'A', 0}, "End of archive\n", KS_RESULT_END_OF_ARCHIVE},
        {{'M', 'F', 'C', 0}, "Media format changed\n", KS_RESULT_MEDIA_FORMAT_CHANGED},
    };
    if (name == nullptr) return;
    RTSPMediaStreamProducerImpl* self = static_cast<RTSPMediaStreamProducerImpl*>(clientData);
    for (const Notice& notice : kNotices) {
        if (memcmp(name, notice.name, 4) != 0) continue;
        *self->env_ << notice.text;
        self->env_->setResultCode(notice.code);
        // Reports IDLE with the notice's code and leaves the consumers and the session in place. A
        // name not in the table is ignored.
        self->notifyState(::IDLE, notice.code);
        return;
    }
}

void RTSPMediaStreamProducerImpl::byeArrived(void* clientData) {
    SubsessionRecord* record = static_cast<SubsessionRecord*>(clientData);
    RTSPMediaStreamProducerImpl* self = record->producer;
    MediaSubsession& subsession = *record->subsession;
    struct timeval now;
    gettimeofday(&now, nullptr);
    long long seconds = static_cast<long long>(now.tv_sec - self->openTime_.tv_sec);
    // Drops the unfinished second: opened at 10.9 s with a BYE at 12.1 s, the difference 12 - 10 =
    // 2 becomes 1.
    if (now.tv_usec < self->openTime_.tv_usec) --seconds;
    *self->env_ << "Received RTCP \"BYE\" on \"" << subsession.mediumName() << "/"
                << textOf(subsession.codecName()) << "\" subsession (after "
                << static_cast<int>(seconds) << " seconds)\n";
    self->subsessionEnded(subsession);
}

void RTSPMediaStreamProducerImpl::subsessionSourceEnded(void* clientData) {
    SubsessionRecord* record = static_cast<SubsessionRecord*>(clientData);
    record->producer->subsessionEnded(*record->subsession);
}

void RTSPMediaStreamProducerImpl::subsessionEnded(MediaSubsession& subsession) {
    FrameConsumer* consumer = static_cast<FrameConsumer*>(subsession.sink);
    // A subsession can end twice, by BYE and by its source; the second call finds no sink and
    // returns, so STOPPED is not reported again.
    if (consumer == nullptr) return;
    bool othersLeft = false;
    MediaSubsessionIterator it(*session_);
    while (MediaSubsession* other = it.next()) {
        // Consumers still at work on other subsessions keep the session going; only this one is
        // closed then.
        if (other != &subsession && other->sink != nullptr) othersLeft = true;
    }
    if (!othersLeft) {
        // The host hears IDLE while a consumer still exists, then STOPPED.
        controller_->setReceiving(false);
        controller_->setPaused(true);
    }
    // Cleared before the consumer is closed, so nothing reaches it through the subsession any
    // more.
    subsession.sink = nullptr;
    closeConsumer(consumer);
    if (othersLeft) return;
    notifyState(::STOPPED, 0);
    // Comes after the STOPPED report and ends the event loop; the session itself is torn down
    // later, by teardown().
    stop();
}

// ---- Teardown -----------------------------------------------------------

void RTSPMediaStreamProducerImpl::teardown() {
    // Runs its work once; a second call sees tornDown_ and returns. Holding requestMutex_ as well
    // lets a request under way finish before the session and client disappear.
    MutexGuard guard(&producerMutex_);
    if (tornDown_) return;
    tornDown_ = true;
    {
        MutexGuard request(&requestMutex_);
        // The session is over: TEARDOWN is sent, but a server that does not
        // answer it must not hold up the player's end.
        cancelClientWaits();
        if (client_ != nullptr && session_ != nullptr) client_->teardownSession(*session_);
        // The session's sockets, and its reading of an interleaved
        // connection, end before the client closes that connection.
        Medium::close(session_);
        session_ = nullptr;
        RTSPClient* client;
        {
            // The pointer is cleared under clientMutex_ and the client closed outside it: a
            // concurrent cancelClientWaits() either finishes before the swap or finds null.
            std::lock_guard<std::mutex> lock(clientMutex_);
            client = client_;
            client_ = nullptr;
        }
        Medium::close(client);
    }
    // A watchdog left pending would call rtcpTimedOut() with a producer that no longer exists.
    scheduler_->unscheduleDelayedTask(watchdogTask_);
}

}  // namespace media
}  // namespace kestrova
