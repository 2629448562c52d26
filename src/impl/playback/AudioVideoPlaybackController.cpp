#include "impl/playback/AudioVideoPlaybackController.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "impl/playback/Cache.h"
#include "impl/consumer/FrameConsumer.h"
#include "impl/frame/FrameMemoryCounter.h"
#include "impl/playback/PlayoutBuffer.h"
#include "impl/MediaStreamHandler.h"
#include "impl/record/Recorder.h"
#include "ks_player.h"

namespace kestrova {
namespace media {

namespace {

const int kAudio = 0;
const int kVideo = 1;
// Leases held by the calling thread, so that a consumer removed from inside
// its own playing (the same thread) does not wait for itself.
thread_local std::vector<FrameConsumer*> tlsLeases;

int ownLeases(FrameConsumer* consumer) {
  return static_cast<int>(std::count(tlsLeases.begin(), tlsLeases.end(), consumer));
}

// How deep the calling thread is inside consumers' plays (a host callback
// of a frame). Such a thread may hold a play lock that a jitter buffer's
// thread waits for, so it never waits for one.
thread_local int tlsPlaying = 0;

struct PlayingScope {
  PlayingScope() { ++tlsPlaying; }
  ~PlayingScope() { --tlsPlaying; }
};

bool endsRecordings(int code) {
  return code == KS_RESULT_END_OF_STREAM || code == KS_RESULT_END_OF_CHUNK ||
         code == KS_RESULT_END_OF_ARCHIVE;
}

}  // namespace

// What the replay of the cache asks of the controller: its flags, its state
// report and the consumers a replayed frame plays into.
class AudioVideoPlaybackController::ReplayPlayer : public CacheReplay::Player {
public:
  explicit ReplayPlayer(AudioVideoPlaybackController* controller) : c_(controller) {}

  bool replayPaused() const override { return c_->paused_.load(); }
  bool playingLive() const override { return c_->receiving_.load() && !c_->paused_.load(); }
  float replaySpeed() const override { return c_->speed_.load(); }
  bool replayStepMode() const override { return c_->isStepMode(); }
  bool replayHasVideo() const override { return c_->hasConsumer(kVideo); }
  bool replayWaitsForKeyFrame() const override { return c_->waitingForKeyFrame_.load(); }
  void setReplayWaitsForKeyFrame(bool on) override { c_->waitingForKeyFrame_.store(on); }
  void replayStarts(int direction, bool fromCache) override {
    c_->setDirection(direction);
    if (fromCache) c_->receiving_.store(false);
  }
  void replayReported() override { c_->setState(::PLAY_FROM_BUFFER, 0); }
  bool playReplayed(CPMediaFrame& frame) override {
    ConsumerLease consumer = c_->leaseConsumer(frame->mediaType);
    if (!consumer) return false;
    c_->playInto(consumer.get(), frame, c_->deliverFlag(*frame, true));
    return true;
  }
  void replayReachedMark(int64_t seconds) override {
    if (c_->producer_ != nullptr) c_->producer_->jumpToTimestamp(static_cast<time_t>(seconds), false);
  }

private:
  AudioVideoPlaybackController* c_;
};

AudioVideoPlaybackController::ConsumerLease::ConsumerLease(ConsumerLease&& other) noexcept
    : controller_(other.controller_), consumer_(other.consumer_) {
  other.controller_ = nullptr;
  other.consumer_ = nullptr;
}

AudioVideoPlaybackController::ConsumerLease& AudioVideoPlaybackController::ConsumerLease::operator=(
    ConsumerLease&& other) noexcept {
  if (this != &other) {
    end();
    std::swap(controller_, other.controller_);
    std::swap(consumer_, other.consumer_);
  }
  return *this;
}

void AudioVideoPlaybackController::ConsumerLease::end() {
  if (consumer_ != nullptr) controller_->endLease(consumer_);
  controller_ = nullptr;
  consumer_ = nullptr;
}

AudioVideoPlaybackController::AudioVideoPlaybackController(UsageEnvironment& env,
                                                           ControlledProducer* producer,
                                                           MediaStreamHandler* handler,
                                                           int cacheBytes, int jitterBufferMs)
    : Medium(env),
      producer_(producer),
      handler_(handler),
      recording_(handler, [this] { return producer_ != nullptr ? producer_->baseDirectory() : std::string(); },
                 [this] { return producer_ != nullptr ? producer_->endTime() : int64_t(0); }),
      paused_(false),
      serverPaused_(false),
      receiving_(true),
      memoryCounter_(new FrameMemoryCounter()),
      cache_(new Cache(&env, cacheBytes, memoryCounter_)),
      speed_(1.0f),
      direction_(1),
      waitingForKeyFrame_(false),
      replayPlayer_(new ReplayPlayer(this)),
      replay_(replayPlayer_.get(), cache_),
      state_(::IDLE),
      resultCode_(0),
      stopping_(false),
      delivering_(false),
      consumers_{nullptr, nullptr},
      jitterBufferLen_(jitterBufferMs < 0 ? 0 : static_cast<unsigned>(jitterBufferMs)) {
  if (jitterBufferLen_.load() != 0) playout_.reset(new PlayoutBuffer(this, jitterBufferLen_.load()));
}

AudioVideoPlaybackController::~AudioVideoPlaybackController() {
  finishReplays();
  closeJitterBuffer();
  // Running recordings are finished (their files kept).
  recording_.shutdown();
  {
    MutexGuard playout(&playoutMutex_);
    MutexGuard recorders(&recording_.mutex());
    delete cache_;
    cache_ = nullptr;
  }
  // Frames still held elsewhere keep the counter until they go.
  memoryCounter_->release();
}

int AudioVideoPlaybackController::state() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return state_;
}

int AudioVideoPlaybackController::resultCode() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return resultCode_;
}

void AudioVideoPlaybackController::setState(int newState, int code) {
  // The errno of the failure that led here, before anything below changes it.
  int savedErrno = envir().getErrno();
  bool entersStopped = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // STOPPED is the session's last report: a buffer that runs low, a frame
    // or a pause on another thread as the session ends reports nothing more.
    if (state_ == ::STOPPED) return;
    // Live frames start nothing while a replay runs or they are held: a
    // replay's PLAY_FROM_BUFFER is queued under this mutex once the replay
    // counts as running, so no PLAY_FROM_SERVER follows it, and a hold is set
    // before the unpause that lets live frames ask.
    if (newState == ::PLAY_FROM_SERVER && (replay_.isReplaying() || liveHeld_.load())) return;
    if (state_ == ::PLAY_FROM_SERVER) {
      if (newState == ::PLAY_FROM_SERVER) return;
      if (newState == ::OPENING) {
        // Stored silently: the next frame reports PLAY_FROM_SERVER again.
        state_ = newState;
        resultCode_ = code;
        return;
      }
    }
    if (newState == ::STOPPED) {
      if (stopping_) return;
      stopping_ = true;
      entersStopped = true;
    } else {
      storeLocked(newState, code, savedErrno);
    }
  }
  if (entersStopped) {
    endRecording(true);
    // The producer's stop may pause first, which reports IDLE before STOPPED.
    if (producer_ != nullptr) producer_->stop();
    std::lock_guard<std::mutex> lock(stateMutex_);
    storeLocked(newState, code, savedErrno);
    stopping_ = false;
  } else if (newState == ::IDLE && endsRecordings(code)) {
    endRecording(false);
  }
  deliverReports();
}

void AudioVideoPlaybackController::reportState(int newState, int code) {
  int savedErrno = envir().getErrno();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    storeLocked(newState, code, savedErrno);
  }
  deliverReports();
}

void AudioVideoPlaybackController::storeLocked(int newState, int code, int savedErrno) {
  ++queuedReports_;
  state_ = newState;
  resultCode_ = code;
  Report report;
  report.state = newState;
  report.result.message = envir().getResultMsgCopy();
  report.result.code = code != 0 ? code : savedErrno;
  reports_.push_back(std::move(report));
}

void AudioVideoPlaybackController::deliverReports() {
  std::unique_lock<std::mutex> lock(stateMutex_);
  // Another thread is delivering: it takes ours too, in order, once the
  // host is done with the report it is hearing. Whether this thread waits
  // for that is the handler's choice: a control call must not return before
  // its state change reached the host, and only the handler can lend the
  // player's locks to the delivering thread meanwhile.
  if (delivering_ && deliverer_ != std::this_thread::get_id()) {
    const uint64_t mine = queuedReports_;
    lock.unlock();
    if (handler_ != nullptr) {
      handler_->awaitHandOff([this, mine] {
        std::unique_lock<std::mutex> waiting(stateMutex_);
        reportDelivered_.wait(waiting, [this, mine] { return deliveredReports_ >= mine; });
      });
    }
    return;
  }
  bool outermost = !delivering_;
  delivering_ = true;
  deliverer_ = std::this_thread::get_id();
  while (!reports_.empty()) {
    Report report = std::move(reports_.front());
    reports_.pop_front();
    lock.unlock();
    if (handler_ != nullptr) handler_->onStateChanged(report.state, &report.result);
    lock.lock();
    ++deliveredReports_;
    reportDelivered_.notify_all();
  }
  if (outermost) delivering_ = false;
}

bool AudioVideoPlaybackController::playingReplay() { return CacheReplay::playingReplay(); }

void AudioVideoPlaybackController::recordHeldBack(CPMediaFrame& frame) {
  // What the host does not see now is still recorded as it arrives.
  if (frame->mediaType != kVideo || !recording_.isRecording()) return;
  ConsumerLease consumer = leaseConsumer(kVideo);
  if (consumer) consumer->recordOnly(frame);
}

bool AudioVideoPlaybackController::droppedLive(CPMediaFrame& frame) {
  if (!droppedForReplay(frame)) return false;
  recordHeldBack(frame);
  return true;
}

void AudioVideoPlaybackController::addFrame(CPMediaFrame& frame) {
  if (frame.null() || droppedLive(frame)) return;
  if (frame->mediaType == kVideo && waitingForKeyFrame_.load()) {
    if (frame->notKey) {
      envir() << "Still waiting for key frame\n";
      recordHeldBack(frame);
      return;
    }
    waitingForKeyFrame_.store(false);
  }
  // A configured jitter buffer takes the frame here and delivers it from its
  // own thread; without one the frame plays at once. Either way with no
  // lock held while the host hears of it.
  bool buffered = false;
  bool buffering = false;
  {
    MutexGuard playout(&playoutMutex_);
    if (playout_) {
      buffered = true;
      buffering = playout_->addFrame(frame);
    }
  }
  if (!buffered)
    deliverFrame(frame, true);
  else if (buffering)
    setState(::BUFFERING, 0);
}

void AudioVideoPlaybackController::deliverFrame(CPMediaFrame& frame, bool live) {
  if (frame.null() || (live ? droppedLive(frame) : droppedForReplay(frame))) return;
  bool stepMode = isStepMode();
  if (live && receiving_.load()) {
    cache_->add(frame, !stepMode);
    if (paused_.load()) {
      TimeRange range;
      if (cache_->range(range.first, range.last) && handler_ != nullptr) handler_->onBufferRange(&range);
    }
  }
  if (!hasConsumer(frame->mediaType)) return;

  bool playing = state() == ::PLAY_FROM_SERVER;
  if (frame->mediaType == kAudio && playing && (speed_.load() != 1.0f || stepMode)) return;
  if ((!playing && (!paused_.load() || stepMode)) || (playing && stepMode)) {
    setState(::PLAY_FROM_SERVER, 0);
    // A replay or hold that began meanwhile: this frame does not play into it
    // either (setState reported nothing then).
    if (live ? droppedLive(frame) : droppedForReplay(frame)) return;
  }

  // Leased only for the play itself, not across the state report above.
  ConsumerLease consumer = leaseConsumer(frame->mediaType);
  if (!consumer) return;
  playInto(consumer.get(), frame, deliverFlag(*frame, live));
}

void AudioVideoPlaybackController::playInto(FrameConsumer* consumer, CPMediaFrame& frame, bool deliver) {
  // One playing thread per consumer: the jitter buffer's, a thread draining
  // a replaced one, the receiving thread and a replay take turns here.
  MutexGuard playLock(&consumer->playLock());
  PlayingScope scope;
  consumer->playFrame(frame, deliver);
}

bool AudioVideoPlaybackController::deliverFlag(const MediaFrame& frame, bool live) const {
  if (!live || producer_ == nullptr) return live;
  if (producer_->isStoreMode()) return false;
  int64_t seconds = frame.time.tv_sec;
  if (seconds == 0) return true;
  int64_t start = producer_->startTime();
  int64_t end = producer_->endTime();
  if (direction_.load() > 0) return (start == 0 || seconds >= start) && (end == 0 || seconds <= end);
  return (start == 0 || seconds <= start) && (end == 0 || seconds >= end);
}

void AudioVideoPlaybackController::setPaused(bool paused) {
  if (paused_.exchange(paused) == paused) return;
  if (paused) {
    replay_.wake();
    setState(::IDLE, 0);
  }
  MutexGuard playout(&playoutMutex_);
  if (playout_) playout_->setPaused(paused);
}

bool AudioVideoPlaybackController::seekCache(int64_t targetSeconds, bool archive) {
  bool held = cache_->seek(targetSeconds, archive);
  // A live stream jumping outside its cache keeps playing what arrives, so
  // neither the key-frame wait nor the jitter buffer's clearing applies.
  if (held || archive) {
    waitingForKeyFrame_.store(true);
    if (held) replay_.startAtKeyFrame();
    MutexGuard playout(&playoutMutex_);
    if (playout_) playout_->clear();
  }
  return held;
}

void AudioVideoPlaybackController::markCache() { cache_->mark(); }

// ---- Replay from the cache ------------------------------------------------

bool AudioVideoPlaybackController::playFromBuffer(int direction) { return replay_.run(direction); }

bool AudioVideoPlaybackController::droppedForReplay(const CPMediaFrame& frame) {
  if (replay_.dropsLive(frame->mediaType)) return true;
  if (!liveHeld_.load()) return false;
  if (frame->mediaType == kVideo) heldDropped_.store(true);
  return true;
}

void AudioVideoPlaybackController::holdLive(bool on) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (on) heldDropped_.store(false);
    liveHeld_.store(on);
  }
  // The decoder missed live video: it starts again at a key frame.
  if (!on && heldDropped_.exchange(false)) waitingForKeyFrame_.store(true);
}

void AudioVideoPlaybackController::endReplays() { replay_.end(); }

void AudioVideoPlaybackController::finishReplays() { replay_.finish(); }

void AudioVideoPlaybackController::setReplayClock(ReplayClock clock, ReplayWait wait) {
  replay_.setClock(std::move(clock), std::move(wait));
}

void AudioVideoPlaybackController::setJitterBufferLen(unsigned milliseconds) {
  std::unique_ptr<PlayoutBuffer> old;
  std::vector<std::unique_ptr<PlayoutBuffer>> ended;
  bool ownThread = false;
  const bool inPlay = tlsPlaying > 0;
  {
    MutexGuard playout(&playoutMutex_);
    old = std::move(playout_);
    ownThread = old && old->onOwnThread();
    if (milliseconds != 0) {
      playout_.reset(new PlayoutBuffer(this, milliseconds));
      if (paused_.load()) playout_->setPaused(true);
      // What the old buffer held is played without decoding where the
      // size is known: video goes on at a key frame.
      if (old) playout_->setSkipToKey(true);
    } else if (old) {
      waitingForKeyFrame_.store(true);
    }
    jitterBufferLen_.store(milliseconds);
    if (!inPlay) ended.swap(retiredPlayouts_);
  }
  joinEnded(ended);
  if (!old) return;
  if (ownThread) {
    // A host callback on the old buffer's thread: its loop ends once this
    // step is over; what it holds is played here, in order.
    old->stop();
    old->drain();
  } else if (inPlay) {
    // Inside a play on another thread: the old buffer's thread may be
    // waiting for that play, so it plays what it holds itself as it ends.
    old->stopAndDrain();
  } else {
    // Its thread has ended before the drain plays: the two never overlap.
    old->close();
    old->drain();
    return;
  }
  MutexGuard playout(&playoutMutex_);
  retiredPlayouts_.push_back(std::move(old));
}

void AudioVideoPlaybackController::closeJitterBuffer() {
  std::unique_ptr<PlayoutBuffer> buffer;
  std::vector<std::unique_ptr<PlayoutBuffer>> ended;
  {
    MutexGuard playout(&playoutMutex_);
    buffer = std::move(playout_);
    ended.swap(retiredPlayouts_);
  }
  if (buffer) buffer->close();
  joinEnded(ended);
}

void AudioVideoPlaybackController::joinEnded(std::vector<std::unique_ptr<PlayoutBuffer>>& ended) {
  for (std::unique_ptr<PlayoutBuffer>& buffer : ended) {
    if (buffer->onOwnThread() || tlsPlaying > 0) {
      // This thread is that buffer's, still inside one of its steps, or
      // inside a play that buffer's thread may be waiting for.
      MutexGuard playout(&playoutMutex_);
      retiredPlayouts_.push_back(std::move(buffer));
    } else {
      buffer->close();
    }
  }
  ended.clear();
}

bool AudioVideoPlaybackController::hasJitterBuffer() {
  MutexGuard playout(&playoutMutex_);
  return static_cast<bool>(playout_);
}

void AudioVideoPlaybackController::setConsumer(FrameConsumer* consumer, int mediaType) {
  if (mediaType != kAudio && mediaType != kVideo) return;
  std::lock_guard<std::mutex> lock(consumerMutex_);
  consumers_[mediaType] = consumer;
}

void AudioVideoPlaybackController::shareSenderTimeOffset(struct timeval& offset, bool& add) {
  std::lock_guard<std::mutex> lock(senderOffsetMutex_);
  if (senderOffset_.tv_sec == 0 && senderOffset_.tv_usec == 0) {
    senderOffset_ = offset;
    senderOffsetAdd_ = add;
  } else {
    offset = senderOffset_;
    add = senderOffsetAdd_;
  }
}

void AudioVideoPlaybackController::removeConsumer(FrameConsumer* consumer) {
  if (consumer == nullptr) return;
  std::unique_lock<std::mutex> lock(consumerMutex_);
  for (FrameConsumer*& slot : consumers_) {
    if (slot == consumer) {
      slot = nullptr;
      break;
    }
  }
  int own = ownLeases(consumer);
  leaseEnded_.wait(lock, [&] {
    auto it = leases_.find(consumer);
    return it == leases_.end() || it->second <= own;
  });
}

AudioVideoPlaybackController::ConsumerLease AudioVideoPlaybackController::leaseConsumer(int mediaType) {
  if (mediaType != kAudio && mediaType != kVideo) return ConsumerLease();
  std::lock_guard<std::mutex> lock(consumerMutex_);
  FrameConsumer* consumer = consumers_[mediaType];
  if (consumer == nullptr) return ConsumerLease();
  ++leases_[consumer];
  tlsLeases.push_back(consumer);
  return ConsumerLease(this, consumer);
}

void AudioVideoPlaybackController::endLease(FrameConsumer* consumer) {
  auto own = std::find(tlsLeases.rbegin(), tlsLeases.rend(), consumer);
  if (own != tlsLeases.rend()) tlsLeases.erase(std::next(own).base());
  std::lock_guard<std::mutex> lock(consumerMutex_);
  auto it = leases_.find(consumer);
  if (it != leases_.end() && --it->second == 0) leases_.erase(it);
  leaseEnded_.notify_all();
}

bool AudioVideoPlaybackController::hasConsumer(int mediaType) const {
  if (mediaType != kAudio && mediaType != kVideo) return false;
  std::lock_guard<std::mutex> lock(consumerMutex_);
  return consumers_[mediaType] != nullptr;
}

bool AudioVideoPlaybackController::hasConsumers() const {
  std::lock_guard<std::mutex> lock(consumerMutex_);
  return consumers_[kAudio] != nullptr || consumers_[kVideo] != nullptr;
}

bool AudioVideoPlaybackController::isStepMode() const {
  return producer_ != nullptr && producer_->isStepMode();
}

bool AudioVideoPlaybackController::setSpeed(float speed) {
  if (!(speed > 0.0f)) return false;  // also refuses NaN
  speed_.store(speed);
  return true;
}

bool AudioVideoPlaybackController::startRecording(const char* fileName,
                                                  const std::map<std::string, std::string>& metadata) {
  {
    MutexGuard recorders(&recording_.mutex());
    int current = state();
    if (current != ::PLAY_FROM_SERVER && current != ::PLAY_FROM_BUFFER && current != ::BUFFERING)
      return false;
  }
  bool decodingOff = false;
  {
    std::lock_guard<std::mutex> lock(consumerMutex_);
    decodingOff = consumers_[kVideo] != nullptr && consumers_[kVideo]->decoderMode() == 0;
  }
  // Without decoding the video consumer hands nothing to a recorder: a
  // recording that would stay empty is refused, and the host told why.
  if (decodingOff) return recording_.refuse(fileName, kDecodingOffReason);
  return recording_.start(fileName, metadata);
}

bool AudioVideoPlaybackController::endRecording(bool abort) { return recording_.end(abort); }

Recorder* AudioVideoPlaybackController::recorderFor(int64_t frameSeconds) {
  return recording_.recorderFor(frameSeconds);
}

void AudioVideoPlaybackController::deliverRecordingReports() { recording_.deliverReports(); }

TimeRange AudioVideoPlaybackController::cacheRange() {
  TimeRange range;
  cache_->range(range.first, range.last);
  return range;
}

}  // namespace media
}  // namespace kestrova
