/*
 * Plays a fake stream through the producer interface: the producer's own threads, or the caller of
 * play, push a static picture, states and recording statuses into the handler. In the event-loop
 * modes open starts the frame thread and blocks until stop, while play mostly just raises a flag
 * that the threads poll. stop_ ends the loops, and mutex_ guards the thread handles and the
 * socket. Handler calls are made without mutex_ held, so a callback can call back into the
 * producer. The factory at the end gives each producer its script and a record that the test
 * keeps.
 */
#include "ScriptedProducerImpl.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include "impl/FrameDescription.h"
#include "impl/MediaStreamHandler.h"
#include "impl/OperationResult.h"
#include "impl/TimeRange.h"
#include "ks_player.h"

using kestrova::media::FrameDescription;
using kestrova::media::OperationResult;
using kestrova::media::TimeRange;

namespace {

std::atomic<int> aliveProducers{0};

// Runs on for the whole process and is not reset here, so a test that wants its own overlaps has
// to compare two readings.
std::atomic<int> probeOverlaps{0};

}  // namespace

// Which threads are inside a control operation of one producer right now. A
// thread that calls the handler is not counted meanwhile: the player may let
// another thread's control call run while this one waits.
struct ScriptedProducerImpl::ProbeState {
    std::mutex mutex;
    std::map<std::thread::id, int> depth;
    int active = 0;
    // Needs the mutex held, and must run before the caller raises active, so that active still
    // counts other threads only.
    void noteOverlapLocked() {
        if (active > 0) ++probeOverlaps;
    }
};

class ScriptedProducerImpl::Probe {
public:
    explicit Probe(ScriptedProducerImpl* producer) : state_(*producer->probe_) {
        std::lock_guard<std::mutex> lock(state_.mutex);
        // Only the outermost probe of a thread counts. A nested one takes depth from 1 to 2 and
        // leaves active alone, so a thread does not overlap itself.
        if (state_.depth[std::this_thread::get_id()]++ == 0) {
            state_.noteOverlapLocked();
            ++state_.active;
        }
    }
    ~Probe() {
        std::lock_guard<std::mutex> lock(state_.mutex);
        if (--state_.depth[std::this_thread::get_id()] == 0) --state_.active;
    }
    // Around a handler call.
    static int suspend(ProbeState& state) {
        std::lock_guard<std::mutex> lock(state.mutex);
        int& depth = state.depth[std::this_thread::get_id()];
        int saved = depth;
        if (saved > 0) --state.active;
        // With depth at zero, a control call made from inside the callback counts as a new
        // outermost entry. The saved value, say 1, is put back by resume.
        depth = 0;
        return saved;
    }
    static void resume(ProbeState& state, int saved) {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Threads that hold no probe, such as the frame thread, saved 0 and stay uncounted.
        // Otherwise an operation that another thread began during the callback and has not
        // finished counts as an overlap now.
        if (saved > 0) {
            state.noteOverlapLocked();
            ++state.active;
        }
        state.depth[std::this_thread::get_id()] = saved;
    }

private:
    ProbeState& state_;
};

ScriptedProducerImpl::ScriptedProducerImpl(const KS_Player_Producer_Args& args,
                                           const Script& script,
                                           std::shared_ptr<ScriptedRecord> record)
    : script_(script), record_(std::move(record)), probe_(std::make_unique<ProbeState>()) {
    url_ = args.url;
    cacheBytes_ = args.cacheBytes;
    rtpOverTcp_ = args.rtpOverTcp ? 1 : 0;
    handler_ = args.handler;
    reserved_ = args.reserved;
    jitterBufferLen_ = args.jitterBufferMs;
    speed_ = args.speed;
    baseDirectory_ = args.baseDirectory;
    storeMode_ = args.storeMode ? 1 : 0;
    if (script_.constructionMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(script_.constructionMs));
    stream_.mediaType = kestrova::media::MEDIA_TYPE_VIDEO;
    stream_.codecName = "JPEG";
    stream_.clockRate = 90000;
    {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->args = args;
    }
    ++aliveProducers;
}

// The handles are moved out under the lock but joined after it is released, because the frame
// thread takes mutex_ for its wait and could not finish while it was held here.
ScriptedProducerImpl::~ScriptedProducerImpl() {
    stop();
    std::thread frames, jitter;
    std::vector<std::thread> retired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames = std::move(frameThread_);
        jitter = std::move(jitterThread_);
        retired = std::move(retired_);
        if (jitterStop_) *jitterStop_ = true;
    }
    if (frames.joinable()) frames.join();
    if (jitter.joinable()) jitter.join();
    for (auto& thread : retired) thread.join();
    if (script_.teardownMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(script_.teardownMs));
    record_->deleted = true;
    --aliveProducers;
}

int ScriptedProducerImpl::overlaps() { return probeOverlaps; }

int ScriptedProducerImpl::alive() { return aliveProducers; }

void ScriptedProducerImpl::report(int state, int code) {
    // Stored before the callback, so that startRecording called from within a PLAY_FROM_SERVER
    // callback already sees a playing state.
    state_ = state;
    OperationResult result;
    result.code = code;
    result.message = code == KS_RESULT_FAILURE ? "scripted failure" : "";
    int saved = Probe::suspend(*probe_);
    handler_->onStateChanged(state, &result);
    Probe::resume(*probe_, saved);
}

// Status 3 carries the final name and the others the temporary one: for "clip", status 1 reports
// "clip.tmp" and status 3 "clip". Both strings are locals, so the pointers in the record last only
// for the callback.
void ScriptedProducerImpl::reportRecording(int status) {
    ks_player_recording_status_t record = {};
    record.status = status;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(record_->mutex);
        name = record_->recordingFile + (status == 3 ? "" : ".tmp");
    }
    record.file_name = name.c_str();
    std::string message = "file " + name;
    record.message = message.c_str();
    int saved = Probe::suspend(*probe_);
    handler_->onRecordingStatus(&record);
    Probe::resume(*probe_, saved);
}

void ScriptedProducerImpl::deliverFrame() {
    // The first frame after OPENED or after a pause announces the playing state before the picture
    // arrives; later frames find the state already set.
    if (state_ != PLAY_FROM_SERVER && !stopped()) report(PLAY_FROM_SERVER, 0);
    static uint8_t pixels[16 * 16 * 3];
    timeval now;
    gettimeofday(&now, nullptr);
    FrameDescription frame;
    frame.stream = &stream_;
    frame.data[0] = pixels;
    frame.linesize[0] = 16 * 3;
    frame.width = 16;
    frame.height = 16;
    frame.time = &now;
    TimeRange range{};
    int saved = Probe::suspend(*probe_);
    handler_->onFrame(&frame, &range, 0);
    Probe::resume(*probe_, saved);
    ++frames_;
    // The frame and jitter threads can both get here; the exchange lets just one of them report
    // the end of a recording.
    if (endedDue_.exchange(false)) reportRecording(3);
}

void ScriptedProducerImpl::runFrames() {
    while (!stopped()) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(script_.frameIntervalMs),
                           [this] { return stopped(); });
        }
        if (stopped()) break;
        if (!playing_) continue;
        deliverFrame();
        // frames_ is not reset, so equality gives one pause: with 5, the fifth frame reports it
        // and the next play carries on at 6. A setting of 0 cannot match, as at least one frame
        // has been counted by now.
        if (frames_ == script_.endOfChunkAfterFrames) {
            playing_ = false;
            report(IDLE, KS_RESULT_END_OF_CHUNK);
        }
        if (script_.mode == ScriptMode::StopsByItself && frames_ >= script_.framesBeforeStop) {
            // As the controller does on entering STOPPED.
            if (recording_.exchange(false)) reportRecording(4);
            report(STOPPED, KS_RESULT_FAILURE);
            // Also wakes open, which is still waiting on its own thread.
            stop();
        }
    }
}

// The flag is shared and passed by value, so a replaced thread keeps watching its own flag after
// jitterStop_ has moved on to the next thread's.
void ScriptedProducerImpl::runJitterBuffer(std::shared_ptr<std::atomic<bool>> stop,
                                           int intervalMs) {
    while (!*stop && !stopped()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
        if (playing_ && !*stop && !stopped()) deliverFrame();
    }
}

void ScriptedProducerImpl::runFeeder(int fd) {
    char byte = 'f';
    while (!stopped()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(script_.frameIntervalMs));
        // One byte stands for one frame. MSG_NOSIGNAL turns a send after shutdown into an error
        // that ends the loop, instead of a SIGPIPE that would kill the test process.
        if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
    }
}

void ScriptedProducerImpl::open() {
    // Set before the first report, because a play made from the OPENED callback compares its
    // thread with this.
    openThread_ = std::this_thread::get_id();
    record_->opened = true;
    report(OPENING, 0);
    if (script_.mode == ScriptMode::FailsToOpen) {
        report(STOPPED, KS_RESULT_FAILURE);
        return;
    }
    report(OPENED, 0);
    if (script_.mode == ScriptMode::BlockingPlay) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stop sets its flag under the same mutex, so a stop made during the OPENED callback is
        // seen here and no thread is started.
        if (!stopped()) frameThread_ = std::thread(&ScriptedProducerImpl::runFrames, this);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return stopped(); });
}

void ScriptedProducerImpl::play() {
    ++record_->plays;
    // setDirection arms this, and the next play uses it up. The replay ends early if a pause or
    // stop arrives between frames.
    if (resumeDue_.exchange(false)) {
        // A replay from the cache, on the calling thread.
        playing_ = true;
        report(PLAY_FROM_BUFFER, 0);
        for (int i = 0; i < script_.replayFrames && playing_ && !stopped(); ++i) {
            deliverFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(script_.frameIntervalMs));
        }
        return;
    }
    playing_ = true;
    // Only on the open thread (from the host's OPENED callback), so a host
    // thread's play never turns into a stream of its own.
    if (script_.mode != ScriptMode::BlockingPlay || std::this_thread::get_id() != openThread_)
        return;
    // The whole stream on this thread, read from a blocking socket that only
    // close() interrupts.
    int fds[2];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A socket already in place means the stream is running and this play came from one of its
        // callbacks, so it must not start a second one.
        if (stopped() || socket_ >= 0) return;
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        socket_ = fds[0];
    }
    std::thread feeder(&ScriptedProducerImpl::runFeeder, this, fds[1]);
    char byte;
    while (!stopped() && recv(fds[0], &byte, 1, 0) == 1) deliverFrame();
    {
        // Withdrawn before the descriptors are closed; otherwise stop could shut down a number
        // that has since been reused for something else.
        std::lock_guard<std::mutex> lock(mutex_);
        socket_ = -1;
    }
    // Makes the feeder's next send fail, so the join returns even when the loop ended without a
    // stop.
    shutdown(fds[1], SHUT_RDWR);
    feeder.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

void ScriptedProducerImpl::pause() {
    Probe probe(this);
    ++record_->pauses;
    playing_ = false;
    report(IDLE, 0);
}

// Can be called repeatedly and joins nothing, so callbacks may use it. Setting the flag under the
// mutex keeps a waiter from missing the wake-up between its check and its sleep. The socket is
// only shut down here; play closes it.
void ScriptedProducerImpl::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
    wake_.notify_all();
}

void ScriptedProducerImpl::close() {
    ++record_->closes;
    stop();
}

void ScriptedProducerImpl::setDirection(int direction) {
    Probe probe(this);
    ++record_->directions;
    record_->lastDirection = direction;
    resumeDue_ = true;
}

void ScriptedProducerImpl::setStepMode(bool on) {
    Probe probe(this);
    ++record_->stepModes;
    stepMode_ = on;
}

void ScriptedProducerImpl::setPlaybackSpeed(float speed) {
    Probe probe(this);
    ++record_->speeds;
    speed_ = speed;
}

// Replaces the jitter-buffer thread: the old one is joined here, on the
// calling thread, possibly while it delivers a frame.
void ScriptedProducerImpl::setJitterBufferLen(unsigned milliseconds) {
    ++record_->jitterChanges;
    std::thread old;
    std::shared_ptr<std::atomic<bool>> oldStop;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(jitterThread_);
        oldStop = std::move(jitterStop_);
    }
    if (oldStop) *oldStop = true;
    // A thread cannot join itself, so its handle is parked for the destructor. The move leaves old
    // empty, which skips the join below.
    if (old.get_id() == std::this_thread::get_id()) {
        // Asked from one of its own callbacks: it ends after that returns.
        std::lock_guard<std::mutex> lock(mutex_);
        retired_.push_back(std::move(old));
    }
    if (old.joinable()) old.join();
    if (milliseconds == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock was released during the join, so another call may have installed its thread
    // meanwhile; that one is kept.
    if (stopped() || jitterThread_.joinable()) return;
    jitterStop_ = std::make_shared<std::atomic<bool>>(false);
    // Maps any length to an interval of 1 to 20 ms: 45 gives 6, and 500 gives 1.
    jitterThread_ = std::thread(&ScriptedProducerImpl::runJitterBuffer, this, jitterStop_,
                                static_cast<int>(milliseconds % 20) + 1);
}

// The target is ignored. playing_ stays as it was, so if the stream was playing, the next frame
// reports PLAY_FROM_SERVER again.
void ScriptedProducerImpl::jumpToTimestamp(time_t, bool) {
    Probe probe(this);
    ++record_->moves;
    report(IDLE, 0);
}

void ScriptedProducerImpl::moveToTs(time_t target) { jumpToTimestamp(target, true); }

void ScriptedProducerImpl::setDecodingParams(int decoderMode, int pixelFormat) {
    MediaStreamProducerImpl::setDecodingParams(decoderMode, pixelFormat);
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->decoderMode = decoderMode;
    record_->pixelFormat = pixelFormat;
}

void ScriptedProducerImpl::notifyState(int state, int resultCode) { report(state, resultCode); }

bool ScriptedProducerImpl::startRecording(const char* fileName,
                                          const std::map<std::string, std::string>& metadata) {
    Probe probe(this);
    {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->recordingFileNull = fileName == nullptr;
        record_->recordingFile = fileName != nullptr ? fileName : "";
        record_->recordingMetadata = metadata;
    }
    int state = state_;
    bool playing = state == PLAY_FROM_SERVER || state == PLAY_FROM_BUFFER || state == BUFFERING;
    // The exchange comes last, so a request refused for its state or name does not mark a
    // recording as running.
    if (!playing || fileName == nullptr || *fileName == '\0' || recording_.exchange(true))
        return false;
    ++record_->recordingStarts;
    reportRecording(1);
    return true;
}

bool ScriptedProducerImpl::endRecording(bool) {
    Probe probe(this);
    // Whoever clears the flag reports the end, so this and the stream stopping by itself cannot
    // both do so. Status 3 follows only once another frame is delivered.
    if (!recording_.exchange(false)) return false;
    reportRecording(2);
    endedDue_ = true;  // the frame thread reports the end, as a writer thread would
    return true;
}

ScriptedFactory::ScriptedFactory() {
    // The callback holds a pointer to this object, which is why the destructor has to uninstall
    // it.
    ks_player_set_producer_factory(
        [this](const KS_Player_Producer_Args& args)
            -> std::unique_ptr<kestrova::media::MediaStreamProducerImpl> {
            if (args.url.find("scripted:") == std::string::npos) return nullptr;
            Script script;
            auto record = std::make_shared<ScriptedRecord>();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const auto& entry : scripts_) {
                    // The first tag added wins: with "cam1" before "cam10", a URL containing
                    // "cam10" gets the script of "cam1".
                    if (args.url.find(entry.first) != std::string::npos) {
                        script = entry.second;
                        break;
                    }
                }
                // Listed before the producer is built, so a test can find the record while a slow
                // construction is still running.
                records_.push_back(record);
            }
            return std::make_unique<ScriptedProducerImpl>(args, script, record);
        });
}

ScriptedFactory::~ScriptedFactory() { ks_player_set_producer_factory(nullptr); }

void ScriptedFactory::setScript(const std::string& tag, const Script& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.emplace_back(tag, script);
}

std::vector<std::shared_ptr<ScriptedRecord>> ScriptedFactory::records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::shared_ptr<ScriptedRecord> ScriptedFactory::last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.empty() ? nullptr : records_.back();
}

bool waitForScriptedProducersGone(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The count rises at the end of construction and falls at the end of the destructor, so a
    // producer still being built is not waited for.
    while (ScriptedProducerImpl::alive() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
