#pragma once
// When each packet of a file is due, packets being read and handed on one at
// a time in decoding order. The clock runs on the packets' decoding times:
// they advance one frame interval per packet also where B-frames make the
// presentation times go back and forth, and the decoder lets out one picture
// per packet, in display order, a fixed number of packets late, so each
// picture follows the one before by its display interval. Due times are kept
// rather than "now + delay", so decoding and callbacks do not add up; a long
// stall (pause, slow host) starts the clock again instead of bursting.
//
// A plain value; the producer guards it with its lock.
#include <cstdint>

namespace kestrova {
namespace media {

class FramePacer {
public:
  // Stalls longer than this start the clock again.
  static const int64_t kMaxLagMicroseconds = 1000000;

  // The next packet shows at once and the clock starts again from it (a
  // jump, a new file, play after a pause).
  void restart();
  // The packet that decodes at `decodeUs` (microseconds on the track's
  // clock) has been read at `nowUs` (monotonic): how long to wait before
  // handing it on, at `speed`.
  int64_t delayFor(int64_t decodeUs, int64_t nowUs, float speed);

private:
  bool started_ = false;
  int64_t previousUs_ = 0;
  int64_t dueUs_ = 0;
};

}  // namespace media
}  // namespace kestrova
