/*
 * Keeps audio and video in separate queues and merges them only on the way out, where pop compares
 * the two heads. push guards each queue against a backward jump by comparing with its head alone,
 * so frames slightly out of order stay in arrival order. size and span each report the larger
 * value of the two queues, which lets a player with a single medium fill the buffer too.
 */
#include "impl/playback/PlayoutList.h"

#include <cstdio>

#include "impl/Microseconds.h"

namespace kestrova {
namespace media {

PlayoutList::~PlayoutList() {}

void PlayoutList::push(CPMediaFrame& frame) {
  if (frame.null()) return;
  const int type = frame->mediaType == 0 ? 0 : 1;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::deque<CPMediaFrame>& list = lists_[type];
  // With frames of 10 s and 12 s held, one of 11 s is appended, while one of 9 s clears this list
  // but not the other.
  if (!list.empty() && microsOf(frame->time) < microsOf(list.front()->time)) {
    fprintf(stderr, "%c Jump detected. Clear jitter buffer\n", type == 0 ? 'A' : 'V');
    list.clear();
  }
  list.push_back(frame);
}

int PlayoutList::earliest() const {
  const bool audio = !lists_[0].empty();
  const bool video = !lists_[1].empty();
  if (!audio && !video) return -1;
  if (!audio) return 1;
  if (!video) return 0;
  // Audio goes first only when strictly earlier.
  return microsOf(lists_[0].front()->time) < microsOf(lists_[1].front()->time) ? 0 : 1;
}

CPMediaFrame PlayoutList::pop(int64_t* wait) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int first = earliest();
  // Leaves *wait unwritten, so the caller must initialise it.
  if (first < 0) return CPMediaFrame();
  CPMediaFrame result = lists_[first].front();
  lists_[first].pop_front();
  if (wait != nullptr) {
    const int next = earliest();
    *wait = 0;
    if (next >= 0) {
      // Popping 5.00 s with 5.04 s next gives 40000. A gap of 2.9 s is kept, and so is -0.5 s,
      // whose whole seconds truncate to 0.
      int64_t gap = microsOf(lists_[next].front()->time) - microsOf(result->time);
      // Whole seconds above 2 read as unsigned: gaps of 3 s or more, and
      // waits of a second or more backwards, are not waited for.
      uint64_t seconds = static_cast<uint64_t>(gap / kMicrosPerSecond);
      *wait = seconds > 2 ? 0 : gap;
    }
  }
  return result;
}

size_t PlayoutList::size() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lists_[0].size() > lists_[1].size() ? lists_[0].size() : lists_[1].size();
}

int64_t PlayoutList::span() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Starting at 0 keeps the result from going negative: once 10 s is popped from 10, 12, 11, the
  // last frame is earlier than the first.
  int64_t longest = 0;
  for (const std::deque<CPMediaFrame>& list : lists_) {
    if (list.size() < 2) continue;
    int64_t span = microsOf(list.back()->time) - microsOf(list.front()->time);
    if (span > longest) longest = span;
  }
  return longest;
}

void PlayoutList::clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  lists_[0].clear();
  lists_[1].clear();
}

void PlayoutList::dump() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (int type = 0; type < 2; ++type) {
    for (const CPMediaFrame& frame : lists_[type])
      fprintf(stderr, "[%c] %ld.%d\n", type == 0 ? 'A' : 'V', static_cast<long>(frame->time.tv_sec),
              static_cast<int>(frame->time.tv_usec));
  }
}

}  // namespace media
}  // namespace kestrova
