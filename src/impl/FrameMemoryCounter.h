#pragma once
// Bytes of frames held by one controller's frame cache. The cache adds a
// frame's size when it takes the frame; the frame gives the same amount back
// when it is destroyed. Frames the cache never took are not counted, so the
// total stays exact however many frames are dropped before the cache.
// Called from any thread of the player; its mutex is the innermost lock.
#include <cstdint>

#include "impl/Mutex.h"

namespace kestrova {
namespace media {

class FrameMemoryCounter {
public:
  FrameMemoryCounter();
  virtual ~FrameMemoryCounter();

  FrameMemoryCounter(const FrameMemoryCounter&) = delete;
  FrameMemoryCounter& operator=(const FrameMemoryCounter&) = delete;

  void add(uint64_t size);
  // Never goes below 0.
  void subtract(uint64_t size);
  int64_t bytes();

private:
  int64_t bytes_;
  Mutex mutex_;
};

}  // namespace media
}  // namespace kestrova
