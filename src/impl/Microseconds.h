#pragma once
// Microseconds, the engine's unit for frame times and their distances.
#include <sys/time.h>

#include <cstdint>

namespace kestrova {
namespace media {

constexpr int64_t kMicrosPerSecond = 1000000;

// A frame time (or any time of day) in microseconds.
inline int64_t microsOf(const struct timeval& time) {
  return static_cast<int64_t>(time.tv_sec) * kMicrosPerSecond + static_cast<int64_t>(time.tv_usec);
}

}  // namespace media
}  // namespace kestrova
