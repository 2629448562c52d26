#pragma once
// Bytes of frames held by one controller's frame cache. The cache adds a
// frame's size when it takes the frame; the frame gives the same amount back
// when it is destroyed. Frames the cache never took are not counted, so the
// total stays exact however many frames are dropped before the cache.
// Every counted frame holds a reference, so a frame that outlives its
// controller (kept by a consumer destroyed after it) still finds the counter.
// Called from any thread of the player; its mutex is the innermost lock.
#include <atomic>
#include <cstdint>

#include "impl/Mutex.h"

namespace kestrova {
namespace media {

class FrameMemoryCounter {
public:
  // The creator holds the first reference.
  FrameMemoryCounter();
  virtual ~FrameMemoryCounter();

  FrameMemoryCounter(const FrameMemoryCounter&) = delete;
  FrameMemoryCounter& operator=(const FrameMemoryCounter&) = delete;

  void add(uint64_t size);
  // Never goes below 0.
  void subtract(uint64_t size);
  int64_t bytes();

  void retain();
  // Deletes a counter made with new when the last reference goes.
  void release();

private:
  std::atomic<long> references_;
  int64_t bytes_;
  Mutex mutex_;
};

}  // namespace media
}  // namespace kestrova
