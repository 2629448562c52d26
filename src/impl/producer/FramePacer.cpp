#include "impl/producer/FramePacer.h"

namespace kestrova {
namespace media {

void FramePacer::restart() { started_ = false; }

int64_t FramePacer::delayFor(int64_t decodeUs, int64_t nowUs, float speed) {
  if (!started_) {
    started_ = true;
    previousUs_ = decodeUs;
    dueUs_ = nowUs;
    return 0;
  }
  int64_t step = decodeUs - previousUs_;
  // Decoding times do not go back within a track; a file that says they do
  // gets no wait for that packet.
  if (step < 0) step = 0;
  previousUs_ = decodeUs;
  dueUs_ += static_cast<int64_t>(static_cast<float>(step) / speed);
  if (dueUs_ < nowUs - kMaxLagMicroseconds) dueUs_ = nowUs;
  return dueUs_ > nowUs ? dueUs_ - nowUs : 0;
}

}  // namespace media
}  // namespace kestrova
