/*
 * Times the release of frames by keeping at most one release pending. addFrame arms the first one
 * when the held span reaches length_; from then on step pops a frame, delivers it and arms the
 * next, until fewer than two frames are left and filling starts over. The flags under mutex_ carry
 * every request from the callers to the loop in run, and changed_ wakes that loop when a release
 * is armed or the buffer closes. playoutClock_ advances by the gaps between frames, not by how
 * long a delivery took, so slow decoding does not add up to drift.
 */
#include "impl/playback/PlayoutBuffer.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "impl/Microseconds.h"
#include "impl/RunReporting.h"
#include "impl/playback/AudioVideoPlaybackController.h"
#include "ks_player.h"

namespace kestrova {
namespace media {

namespace {

// Beyond its length plus this the buffer discards frames.
const int64_t kOverflowMargin = kMicrosPerSecond;

int64_t steadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PlayoutBuffer::PlayoutBuffer(AudioVideoPlaybackController* controller, unsigned milliseconds)
    : PlayoutBuffer(controller, milliseconds, steadyMicros, true) {}

PlayoutBuffer::PlayoutBuffer(AudioVideoPlaybackController* controller, unsigned milliseconds, Clock clock,
                             bool ownThread)
    : controller_(controller), length_(static_cast<int64_t>(milliseconds) * 1000), clock_(std::move(clock)) {
  // Started in the body, once every member is initialised, because run uses them at once.
  if (ownThread) thread_ = std::thread(&PlayoutBuffer::run, this);
}

PlayoutBuffer::~PlayoutBuffer() {
  // The loop must be told to end first, or the join below would wait forever.
  stop();
  if (thread_.joinable()) {
    // Never joins itself: a buffer ended from its own thread is joined by
    // its owner before it is deleted.
    if (onOwnThread())
      thread_.detach();
    else
      thread_.join();
  }
}

bool PlayoutBuffer::addFrame(CPMediaFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  list_.push(frame);
  // size counts the longer list, so one audio and one video frame together still count as 1 and
  // keep the buffer filling.
  if (list_.size() < 2) {
    cancelLocked();
    return true;
  }
  // A running step counts as pending: it re-arms by itself.
  if (!armed_ && !stepping_ && !closing_ && list_.span() >= length_) {
    // The first frame is due now. With a length of 500 ms, frames at 0, 250 and 500 ms span 500000
    // microseconds and start the clock.
    playoutClock_ = clock_();
    scheduleLocked(playoutClock_);
  }
  return false;
}

void PlayoutBuffer::setPaused(bool paused) {
  std::lock_guard<std::mutex> lock(mutex_);
  paused_ = paused;
  if (paused) {
    cancelLocked();
  } else if (!closing_) {
    // The clock restarts at now, so the time spent paused is not made up by a burst of late
    // frames.
    playoutClock_ = clock_();
    scheduleLocked(playoutClock_);
  }
}

void PlayoutBuffer::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An armed release stays armed: its step then finds fewer than two frames and reports BUFFERING.
  list_.clear();
}

void PlayoutBuffer::drain() {
  std::vector<CPMediaFrame> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Frames are taken out under the lock and delivered after it is released, since deliverFrame
    // must not run under mutex_.
    for (CPMediaFrame frame = list_.pop(); !frame.null(); frame = list_.pop()) held.push_back(frame);
  }
  for (CPMediaFrame& frame : held) controller_->deliverFrame(frame, false);
}

void PlayoutBuffer::setSkipToKey(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  skipToKey_ = on;
}

void PlayoutBuffer::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  closing_ = true;
  cancelLocked();
  changed_.notify_all();
}

void PlayoutBuffer::stopAndDrain() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a thread of its own nobody would run the drain, so nothing changes here.
  if (!thread_.joinable()) return;
  drainOnExit_ = true;
  closing_ = true;
  cancelLocked();
  changed_.notify_all();
}

void PlayoutBuffer::close() {
  stop();
  join();
}

void PlayoutBuffer::join() {
  if (thread_.joinable() && !onOwnThread()) thread_.join();
}

// A thread that was never started or is already joined has an id that matches no running thread,
// so this is then false.
bool PlayoutBuffer::onOwnThread() const { return thread_.get_id() == std::this_thread::get_id(); }

int64_t PlayoutBuffer::dueAt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return armed_ ? due_ : -1;
}

bool PlayoutBuffer::runDue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!armed_ || closing_ || due_ > clock_()) return false;
    armed_ = false;
    stepping_ = true;
  }
  step();
  std::lock_guard<std::mutex> lock(mutex_);
  stepping_ = false;
  return true;
}

void PlayoutBuffer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!closing_) {
    if (!armed_) {
      changed_.wait(lock);
      continue;
    }
    const int64_t now = clock_();
    if (now < due_) {
      // Ends early when a release is armed or the buffer closes; the loop then checks closing_,
      // armed_ and due_ afresh, which also covers spurious wakeups.
      changed_.wait_for(lock, std::chrono::microseconds(due_ - now));
      continue;
    }
    armed_ = false;
    stepping_ = true;
    lock.unlock();
    runReporting([this] { step(); }, [this](const char* text) { failed(text); });
    lock.lock();
    stepping_ = false;
  }
  if (drainOnExit_) {
    lock.unlock();
    runReporting([this] { drain(); }, [this](const char* text) { failed(text); });
  }
}

void PlayoutBuffer::failed(const char* text) {
  // The frames' road through the consumers threw: the session ends with the
  // reason, as any failure to play does.
  controller_->envir().setResultMsg("The stream failed: ", text);
  controller_->setState(::STOPPED, KS_RESULT_FAILURE);
}

void PlayoutBuffer::scheduleLocked(int64_t at) {
  armed_ = true;
  due_ = at;
  changed_.notify_all();
}

void PlayoutBuffer::step() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (list_.size() < 2) {
      // Filling again: no new timer, the frame that makes the span arms
      // one. Decided here, reported with no lock held.
      stepping_ = false;
      // stepping_ is already false here, so a frame added while BUFFERING is being reported can
      // arm the next release.
      lock.unlock();
      controller_->setState(::BUFFERING, 0);
      return;
    }
  }
  int64_t wait = 0;
  CPMediaFrame frame = list_.pop(&wait);
  // A clear between the size check and the pop can empty the list; the retry then ends in
  // BUFFERING.
  if (frame.null()) {
    std::lock_guard<std::mutex> lock(mutex_);
    fprintf(stderr, "Could not get frame from list (NULL)\n");
    if (!closing_) scheduleLocked(clock_());
    return;
  }
  bool discarded = false;
  // With a length of 500 ms, a span of 1.8 s is cut from the front until it is 1.5 s or less.
  for (int64_t span = list_.span(); span > length_ + kOverflowMargin; span = list_.span()) {
    if (!discarded) {
      fprintf(stderr, "WARNING! Buffer overfull: %ld.%d. Size: %zu frames\n",
              static_cast<long>(span / kMicrosPerSecond), static_cast<int>(span % kMicrosPerSecond), list_.size());
    }
    if (list_.pop().null()) break;
    discarded = true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (discarded) {
      // The popped frame goes too; video resumes at a key frame.
      skipToKey_ = true;
      if (!closing_) scheduleLocked(clock_());
      return;
    }
    // A dropped frame's wait is not added to playoutClock_, and the search for a key frame goes on
    // at once.
    if (skipToKey_ && frame->notKey) {
      if (!closing_) scheduleLocked(clock_());
      return;
    }
    skipToKey_ = false;
  }
  controller_->deliverFrame(frame, true);
  // Delivery ran unlocked, so a pause or stop may have come meanwhile; the flags are read again
  // before arming.
  std::lock_guard<std::mutex> lock(mutex_);
  playoutClock_ += wait;
  // Late already: due at once.
  if (!paused_ && !closing_) scheduleLocked(playoutClock_);
}

}  // namespace media
}  // namespace kestrova
