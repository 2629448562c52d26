// What the video consumer makes of delivered units, where the in-band
// header's times and sizes are trusted: the first byte picks the codec, the
// in-band and transcoded flags and the server kind (its top bit: the first
// unit becomes the session's parameter sets); the rest is a run of units,
// each after its two-byte big-endian length (the last takes what is left).
// Every planned frame is written into a block of exactly its planned size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/QuietEnvironment.h"
#include "impl/consumer/VideoFrameIntake.h"
#include "transport/eventloop/BasicTaskScheduler.h"

using kestrova::media::VideoCodec;
using kestrova::media::VideoFrameIntake;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static QuietEnvironment* env = new QuietEnvironment(*BasicTaskScheduler::createNew());
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const VideoCodec::Kind kinds[] = {VideoCodec::kH264, VideoCodec::kHEVC, VideoCodec::kMJPEG, VideoCodec::kMPEG4,
                                    VideoCodec::kMPEG2};
  const int serverVersions[] = {0, -1, 5};
  VideoFrameIntake intake(*env, kinds[(mode & 7) % 5], (mode & 0x10) != 0);
  const bool inBand = (mode & 8) != 0;
  const int serverVersion = serverVersions[((mode >> 5) & 3) % 3];
  const std::string given = "{\"given\":1}";

  size_t at = 1;
  for (int units = 0; at < size && units < 32; ++units) {
    size_t length = size - at;
    if (length >= 2) {
      size_t declared = (size_t(data[at]) << 8) | data[at + 1];
      at += 2;
      length = declared < size - at ? declared : size - at;
    }
    // An exact copy, so that reading past the unit shows.
    std::vector<uint8_t> unit(data + at, data + at + length);
    at += length;
    if (units == 0 && (mode & 0x80)) {
      intake.setParameterSets(unit.data(), unsigned(unit.size()));
      continue;
    }
    VideoFrameIntake::Plan plan;
    struct timeval time = {1700000000, 0};
    if (!intake.take(unit.data(), unsigned(unit.size()), time, inBand, (units & 1) ? &given : nullptr,
                     serverVersion, plan))
      continue;
    std::vector<uint8_t> frame(plan.frameSize);
    intake.write(plan, frame.data(), nullptr);
  }
  return 0;
}
