#pragma once
// The frames a jitter buffer holds: one list per media type (0 audio,
// 1 video) in arrival order. A frame earlier than its list's oldest is a
// jump backwards in time and empties that list first.
//
// Threads: any; every operation takes the list mutex.
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "impl/frame/CPMediaFrame.h"

namespace kestrova {
namespace media {

class PlayoutList {
public:
  virtual ~PlayoutList();

  void push(CPMediaFrame& frame);
  // Removes and returns the earliest head frame (video first on equal
  // times), or an empty handle. With `wait`, also gives the time in
  // microseconds from it to the next head: 0 when nothing is left or the
  // gap is 3 s or more (or 1 s or more backwards); a smaller negative one
  // stays as it is.
  CPMediaFrame pop(int64_t* wait = nullptr);
  // Frames in the longer list.
  size_t size() const;
  // The larger of the two lists' time spans (last minus first frame), in
  // microseconds.
  int64_t span() const;
  void clear();
  // Writes every held frame's time to standard error.
  void dump() const;

private:
  // The list whose head goes first, or -1 when both are empty. Called with
  // the mutex held.
  int earliest() const;

  mutable std::recursive_mutex mutex_;
  std::deque<CPMediaFrame> lists_[2];
};

}  // namespace media
}  // namespace kestrova
