#include "impl/playback/CacheReplay.h"

#include <chrono>
#include <utility>

#include "impl/Microseconds.h"
#include "impl/playback/Cache.h"
#include "transport/eventloop/MonotonicDeadline.h"

namespace kestrova {
namespace media {

namespace {

const int kAudio = 0;
const int kVideo = 1;

// Frames 3 seconds or more apart (a gap in the cache) follow each other
// without a wait.
const int64_t kUnpacedGap = 3 * kMicrosPerSecond;

// Set while the calling thread plays a frame of a replay.
thread_local bool tlsReplaying = false;

}  // namespace

CacheReplay::CacheReplay(Player* player, Cache* cache) : player_(player), cache_(cache) {}

bool CacheReplay::playingReplay() { return tlsReplaying; }

bool CacheReplay::run(int direction) {
  // Forward while live plays there is nothing to replay.
  bool fromCache = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (replaying_.load() || ended_.load()) return false;
    fromCache = direction < 0 || !player_->playingLive();
    if (fromCache) {
      replaying_.store(true);
      thread_ = std::this_thread::get_id();
      played_.store(false);
      liveDropped_.store(false);
    }
  }
  player_->replayStarts(direction, fromCache);
  if (!fromCache) return true;
  bool result = direction < 0 ? backward() : forward();
  // The decoder has seen another stream position than the live one.
  if (played_.load() || liveDropped_.load()) player_->setReplayWaitsForKeyFrame(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replaying_.store(false);
    thread_ = std::thread::id();
    // Under the mutex: a finish waiting for this may go on at once.
    wake_.notify_all();
  }
  return result;
}

bool CacheReplay::forward() {
  bool reported = false;
  Pace pace;
  for (;;) {
    if (ended()) return false;
    int status = Cache::kNoFrame;
    CPMediaFrame frame = cache_->step(0, status);
    if (status == Cache::kNoFrame || frame.null()) return true;
    if (status == Cache::kMarkedEnd) {
      player_->replayReachedMark(frame->time.tv_sec);
      return true;
    }
    if (frame->notKey && (fromKey_.load() || player_->replayWaitsForKeyFrame())) continue;
    fromKey_.store(false);
    player_->setReplayWaitsForKeyFrame(false);
    if (!report(reported)) return false;
    bool audio = frame->mediaType == kAudio;
    if (audio && (player_->replaySpeed() != 1.0f || player_->replayStepMode())) continue;
    // Audio plays as it comes beside video, which sets the pace.
    Played played = playPaced(frame, pace, !audio || !player_->replayHasVideo(), 1);
    if (played != Played::kPlayed) return played == Played::kNoConsumer;
  }
}

bool CacheReplay::backward() {
  bool reported = false;
  Pace pace;
  for (;;) {
    if (ended()) return false;
    int status = Cache::kNoFrame;
    CPMediaFrame frame = cache_->step(-1, status);
    if (status != Cache::kFrame || frame.null()) return true;
    if (!report(reported)) return false;
    if (frame->mediaType != kVideo || frame->notKey) continue;
    Played played = playPaced(frame, pace, true, -1);
    if (played != Played::kPlayed) return played == Played::kNoConsumer;
  }
}

bool CacheReplay::report(bool& reported) {
  if (reported) return true;
  reported = true;
  player_->replayReported();
  return !ended();
}

CacheReplay::Played CacheReplay::playPaced(CPMediaFrame& frame, Pace& pace, bool paced, int direction) {
  int64_t at = microsOf(frame->time);
  if (paced && pace.started) {
    waitPaced(direction < 0 ? pace.previous - at : at - pace.previous, pace.took);
    if (ended()) return Played::kEnded;
  }
  int64_t started = now();
  if (!play(frame)) return Played::kNoConsumer;
  if (paced) {
    pace.took = now() - started;
    pace.previous = at;
    pace.started = true;
  }
  return Played::kPlayed;
}

// Before a frame plays: its distance in stream time from the frame played
// before it, at the playing speed, less how long that one's play took.
void CacheReplay::waitPaced(int64_t distance, int64_t took) {
  if (distance <= 0 || distance >= kUnpacedGap) return;
  int64_t wait = static_cast<int64_t>(static_cast<double>(distance) / player_->replaySpeed()) - took;
  if (wait <= 0) return;
  if (wait_) {
    wait_(wait);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, std::chrono::microseconds(wait), [this] { return ended(); });
}

bool CacheReplay::play(CPMediaFrame& frame) {
  tlsReplaying = true;
  bool played = player_->playReplayed(frame);
  tlsReplaying = false;
  if (played) played_.store(true);
  return played;
}

bool CacheReplay::dropsLive(int mediaType) {
  if (!replaying_.load()) return false;
  if (mediaType == kVideo) liveDropped_.store(true);
  return true;
}

bool CacheReplay::ended() const { return player_->replayPaused() || ended_.load(); }

void CacheReplay::wake() {
  // Taken so that a replay between its check and its wait hears this.
  { std::lock_guard<std::mutex> lock(mutex_); }
  wake_.notify_all();
}

void CacheReplay::end() {
  ended_.store(true);
  wake();
}

void CacheReplay::finish() {
  end();
  std::unique_lock<std::mutex> lock(mutex_);
  if (thread_ == std::this_thread::get_id()) return;
  wake_.wait(lock, [this] { return !replaying_.load(); });
}

int64_t CacheReplay::now() const { return clock_ ? clock_() : MonotonicDeadline::nowMicroseconds(); }

void CacheReplay::setClock(Clock clock, Wait wait) {
  clock_ = std::move(clock);
  wait_ = std::move(wait);
}

}  // namespace media
}  // namespace kestrova
