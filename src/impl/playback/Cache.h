#pragma once
// Byte-limited list of the frames played from the server, oldest first, with
// a replay cursor. The cursor is on a frame (the next one to replay forward)
// or at the end. Frames are compared by the seconds of their time.
// Called from the delivering thread (add), the playing threads (range), host
// threads (seek, mark) and the replay thread (step); every operation holds
// the cache mutex for its whole run, and the memory counter's mutex is only
// ever taken inside it.
#include <sys/time.h>

#include <cstdint>
#include <list>

#include "impl/frame/CPMediaFrame.h"
#include "impl/Mutex.h"

class UsageEnvironment;

namespace kestrova {
namespace media {

class FrameMemoryCounter;

class Cache {
public:
  // Results of step().
  enum StepStatus { kFrame = 0, kNoFrame = 1, kMarkedEnd = 2 };

  // A limit of 0 keeps nothing. The environment is not kept.
  Cache(UsageEnvironment* env, int64_t limit, FrameMemoryCounter* counter);
  virtual ~Cache();

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Appends a frame, first dropping the oldest one when the counted bytes are
  // over the limit. With `follow` (or the cursor at the end) the cursor moves
  // to the new frame.
  void add(const CPMediaFrame& frame, bool follow);
  // Times of the oldest and newest frame; false (and zeros) when empty.
  bool range(struct timeval& first, struct timeval& last);
  // Positions the cursor for a jump; true only when frames of exactly those
  // seconds are held.
  bool seek(int64_t seconds, bool archive);
  // Marks the frames of the cursor's second.
  void mark();
  // One replay step; direction < 0 goes back. `status` is a StepStatus.
  CPMediaFrame step(int direction, int& status);
  CPMediaFrame first(int& status);
  CPMediaFrame last(int& status);

  size_t frameCount();

private:
  typedef std::list<CPMediaFrame> FrameList;

  // Called with the mutex held.
  FrameList::iterator findFirst(int64_t seconds);
  FrameList::iterator findAfter(int64_t seconds);
  void eraseToEnd(FrameList::iterator from);

  Mutex mutex_;
  int64_t limit_;
  FrameList frames_;
  FrameList::iterator cursor_;
  FrameMemoryCounter* counter_;
};

}  // namespace media
}  // namespace kestrova
