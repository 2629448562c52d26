/*
 * Keeps frames in arrival order and moves a replay cursor through them. add appends at the back
 * and drops from the front, seek and mark settle where a replay begins and where it has to stop,
 * and step hands out one frame per call. Code that removes frames from a cache in use must move
 * the cursor too, because erasing a list node invalidates iterators to it.
 */
#include "impl/playback/Cache.h"

#include <algorithm>

#include "impl/frame/FrameMemoryCounter.h"

namespace kestrova {
namespace media {

namespace {

int64_t secondsOf(const CPMediaFrame& frame) { return frame->time.tv_sec; }

}  // namespace

// cursor_ is initialised from frames_, so frames_ must stay declared before it.
Cache::Cache(UsageEnvironment* /*env*/, int64_t limit, FrameMemoryCounter* counter)
    : limit_(limit), cursor_(frames_.end()), counter_(counter) {}

Cache::~Cache() {
  MutexGuard guard(&mutex_);
  frames_.clear();
}

void Cache::add(const CPMediaFrame& frame, bool follow) {
  if (frame.null()) return;
  MutexGuard guard(&mutex_);
  if (limit_ == 0) return;
  // One eviction per add: a cache over its limit shrinks back as frames of
  // similar size keep arriving.
  if (!frames_.empty() && counter_->bytes() > limit_) {
    // Moved before the pop, which would leave it dangling. If this was the sole frame, the cursor
    // reaches the end and then lands on the frame appended below.
    if (cursor_ == frames_.begin()) ++cursor_;
    frames_.pop_front();
  }
  frames_.push_back(frame);
  frame->countIn(counter_);
  if (follow || cursor_ == frames_.end()) cursor_ = std::prev(frames_.end());
}

bool Cache::range(struct timeval& first, struct timeval& last) {
  MutexGuard guard(&mutex_);
  if (frames_.empty() || limit_ == 0) {
    first = {0, 0};
    last = {0, 0};
    return false;
  }
  first = frames_.front()->time;
  last = frames_.back()->time;
  return true;
}

// Relies on seconds never decreasing along the list, as findAfter does.
Cache::FrameList::iterator Cache::findFirst(int64_t seconds) {
  auto it = std::lower_bound(frames_.begin(), frames_.end(), seconds,
                             [](const CPMediaFrame& f, int64_t s) { return secondsOf(f) < s; });
  return it != frames_.end() && secondsOf(*it) == seconds ? it : frames_.end();
}

Cache::FrameList::iterator Cache::findAfter(int64_t seconds) {
  return std::upper_bound(frames_.begin(), frames_.end(), seconds,
                          [](int64_t s, const CPMediaFrame& f) { return s < secondsOf(f); });
}

void Cache::eraseToEnd(FrameList::iterator from) {
  frames_.erase(from, frames_.end());
  cursor_ = frames_.end();
}

// With seconds 10, 10, 12 held, seek(10) puts the cursor on the first 10, while seek(11) erases
// the 12 and returns false.
bool Cache::seek(int64_t seconds, bool archive) {
  MutexGuard guard(&mutex_);
  if (frames_.empty()) return false;
  if (seconds < secondsOf(frames_.front())) {
    if (archive) {
      eraseToEnd(frames_.begin());
    } else {
      cursor_ = std::next(frames_.begin());
    }
    return false;
  }
  if (seconds <= secondsOf(frames_.back())) {
    auto it = findFirst(seconds);
    if (it != frames_.end()) {
      cursor_ = it;
      return true;
    }
    // A gap at that second: what follows it cannot be replayed in order.
    eraseToEnd(findAfter(seconds));
    return false;
  }
  if (archive) {
    // The server continues after the newest second: replay stops there.
    int64_t newest = secondsOf(frames_.back());
    for (auto it = frames_.rbegin(); it != frames_.rend() && secondsOf(*it) == newest; ++it)
      (*it)->marked = true;
  }
  cursor_ = frames_.end();
  return false;
}

void Cache::mark() {
  MutexGuard guard(&mutex_);
  if (limit_ == 0 || cursor_ == frames_.end()) return;
  int64_t seconds = secondsOf(*cursor_);
  for (auto it = cursor_; it != frames_.end() && secondsOf(*it) == seconds; ++it) (*it)->marked = true;
  // The cursor may sit mid-second: with 7, 8, 8, 9 and the cursor on the second 8, this loop marks
  // the first 8 and stops at 7.
  for (auto it = cursor_; it != frames_.begin();) {
    --it;
    if (secondsOf(*it) != seconds) break;
    (*it)->marked = true;
  }
}

// Backward moves, then reads; forward reads, then moves. A change of direction therefore returns
// the same frame again: from c in a, b, c, back gives b and forward gives b.
CPMediaFrame Cache::step(int direction, int& status) {
  MutexGuard guard(&mutex_);
  status = kNoFrame;
  if (direction < 0) {
    if (frames_.empty() || cursor_ == frames_.begin()) return CPMediaFrame();
    --cursor_;
    status = kFrame;
    return *cursor_;
  }
  if (cursor_ == frames_.end() || limit_ == 0) return CPMediaFrame();
  CPMediaFrame frame = *cursor_;
  if (frame->marked) {
    // Drops the marked frame and all behind it; the copy taken above is still returned, so the
    // caller can read its time.
    eraseToEnd(cursor_);
    status = kMarkedEnd;
    return frame;
  }
  ++cursor_;
  status = kFrame;
  return frame;
}

// Leaves the cursor alone, as last does.
CPMediaFrame Cache::first(int& status) {
  MutexGuard guard(&mutex_);
  status = frames_.empty() ? kNoFrame : kFrame;
  return frames_.empty() ? CPMediaFrame() : frames_.front();
}

CPMediaFrame Cache::last(int& status) {
  MutexGuard guard(&mutex_);
  status = frames_.empty() ? kNoFrame : kFrame;
  return frames_.empty() ? CPMediaFrame() : frames_.back();
}

size_t Cache::frameCount() {
  MutexGuard guard(&mutex_);
  return frames_.size();
}

}  // namespace media
}  // namespace kestrova
