#include "impl/producer/LengthPrefixedUnits.h"

#include "impl/frame/VideoCodec.h"
#include "transport/framework/ByteOrder.h"

namespace kestrova {
namespace media {

size_t LengthPrefixedUnits::frameStart(const uint8_t* data, size_t size, bool hevc) {
  size_t p = 0;
  while (p + 4 < size) {
    const size_t length = readBigEndian32(data + p);
    const int type = hevc ? VideoCodec::hevcType(data[p + 4]) : VideoCodec::h264Type(data[p + 4]);
    const bool skip = hevc ? (type == 32 || type == 33 || type == 34 || type == 39) : (type >= 6 && type <= 8);
    if (!skip) return p + 4;
    // A length running past the packet ends the walk.
    if (length > size - p - 4) return kNotFound;
    p += 4 + length;
  }
  return kNotFound;
}

}  // namespace media
}  // namespace kestrova
