#pragma once
// H.264 and HEVC packets of a ".mov" track: units with 4-byte big-endian
// length prefixes. The frame a producer hands on starts at the first unit
// that is not a parameter set or SEI (H.264 types 6-8; HEVC 32-34 and 39),
// without its prefix, and runs to the packet's end. Any thread.
#include <cstddef>
#include <cstdint>

namespace kestrova {
namespace media {

class LengthPrefixedUnits {
public:
  static const size_t kNotFound = static_cast<size_t>(-1);
  // Offset of the frame in the packet, or kNotFound when every unit is a
  // parameter set or SEI.
  static size_t frameStart(const uint8_t* data, size_t size, bool hevc);
};

}  // namespace media
}  // namespace kestrova
