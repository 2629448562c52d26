/*
 * Pairs a mutex-guarded byte total with a separate atomic reference count: adding or subtracting
 * bytes leaves the references alone, so a holder must also retain and release.
 */
#include "impl/frame/FrameMemoryCounter.h"

namespace kestrova {
namespace media {

FrameMemoryCounter::FrameMemoryCounter() : references_(1), bytes_(0) {}

FrameMemoryCounter::~FrameMemoryCounter() {}

void FrameMemoryCounter::add(uint64_t size) {
  MutexGuard guard(&mutex_);
  bytes_ += static_cast<int64_t>(size);
}

void FrameMemoryCounter::subtract(uint64_t size) {
  MutexGuard guard(&mutex_);
  int64_t left = bytes_ - static_cast<int64_t>(size);
  bytes_ = left < 0 ? 0 : left;
}

int64_t FrameMemoryCounter::bytes() {
  MutexGuard guard(&mutex_);
  return bytes_;
}

void FrameMemoryCounter::retain() { references_.fetch_add(1, std::memory_order_relaxed); }

void FrameMemoryCounter::release() {
  // fetch_sub returns the value before the decrement, so 1 means this call gave up the last
  // reference.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace media
}  // namespace kestrova
