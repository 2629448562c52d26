#pragma once
// Frames for engine tests: a given size and time, bytes set to a pattern.
#include <cstring>

#include "impl/frame/CPMediaFrame.h"
#include "impl/frame/FrameMemoryCounter.h"

namespace kestrova {
namespace media {
namespace test {

// A frame of a test's table: its type, whether it is a key frame, its time.
struct Frame {
  int mediaType;  // 0 audio, 1 video
  bool key;
  long sec;
  long usec;
};

inline CPMediaFrame makeFrame(FrameMemoryCounter* counter, size_t size, long sec, long usec = 0,
                              int mediaType = 1, bool notKey = false) {
  MediaFrame* f = new MediaFrame(counter);
  f->allocate(size);
  memset(f->data, 0x5a, size);
  f->time = {sec, usec};
  f->mediaType = mediaType;
  f->notKey = notKey;
  return CPMediaFrame(f);
}

}  // namespace test
}  // namespace media
}  // namespace kestrova
