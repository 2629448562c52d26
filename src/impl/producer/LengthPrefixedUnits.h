#pragma once
// H.264 and HEVC packets of a ".mov" track: units with 4-byte big-endian
// length prefixes. The frame a producer hands on starts at the first unit
// that is not a parameter set or SEI (H.264 types 6-8; HEVC 32-34 and 39),
// without its prefix, and runs to the packet's end, its later units behind
// start codes. Parameter sets before it
// (a stream whose sets change on the way carries the new ones there) are
// collected for the decoder; SEI units are left out. Any thread.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova {
namespace media {

class LengthPrefixedUnits {
public:
  static const size_t kNotFound = static_cast<size_t>(-1);
  // Offset of the frame in the packet, or kNotFound when every unit is a
  // parameter set or SEI. When `sets` is given, it receives the parameter
  // sets before the frame as Annex B bytes without a leading start code
  // (units joined by 00 00 00 01), empty when there are none.
  static size_t frameStart(const uint8_t* data, size_t size, bool hevc, std::vector<uint8_t>* sets = nullptr);
  // The frame from `start` (as frameStart gave it) to the packet's end, the
  // length prefixes of the units after its first (the other slices of a
  // picture) turned into start codes, so that the whole frame reads as
  // Annex B. A length that runs past the packet leaves the rest as it is.
  static std::vector<uint8_t> annexBFrame(const uint8_t* data, size_t size, size_t start);
};

}  // namespace media
}  // namespace kestrova
