/*
 * Walks a packet's length-prefixed units, first to find where the picture begins and set aside the
 * parameter sets before it, then to copy the picture out with start codes in place of its later
 * prefixes. The second walk relies on the first: it reads the four bytes before the given offset
 * as the first unit's length. Nothing is kept between calls.
 */
#include "impl/producer/LengthPrefixedUnits.h"

#include <algorithm>

#include "impl/frame/VideoCodec.h"
#include "transport/framework/ByteOrder.h"

namespace kestrova {
namespace media {

size_t LengthPrefixedUnits::frameStart(const uint8_t* data, size_t size, bool hevc, std::vector<uint8_t>* sets) {
  if (sets != nullptr) sets->clear();
  size_t p = 0;
  while (p + 4 < size) {
    const size_t length = readBigEndian32(data + p);
    const int type = hevc ? VideoCodec::hevcType(data[p + 4]) : VideoCodec::h264Type(data[p + 4]);
    const bool parameterSet = hevc ? (type == 32 || type == 33 || type == 34) : (type == 7 || type == 8);
    const bool skip = parameterSet || (hevc ? type == 39 : type == 6);
    if (!skip) return p + 4;
    // A length running past the packet ends the walk.
    if (length > size - p - 4) {
      if (sets != nullptr) sets->clear();
      return kNotFound;
    }
    if (parameterSet && sets != nullptr && length > 0) {
      if (!sets->empty()) sets->insert(sets->end(), VideoCodec::kStartCode, VideoCodec::kStartCode + 4);
      sets->insert(sets->end(), data + p + 4, data + p + 4 + length);
    }
    p += 4 + length;
  }
  if (sets != nullptr) sets->clear();
  return kNotFound;
}

std::vector<uint8_t> LengthPrefixedUnits::annexBFrame(const uint8_t* data, size_t size, size_t start) {
  std::vector<uint8_t> frame;
  if (start < 4 || start > size) return frame;
  frame.assign(data + start, data + size);
  // The first unit's length is also the offset of the second unit's prefix, because the copy
  // begins behind the first prefix.
  size_t p = readBigEndian32(data + start - 4);
  while (p + 4 < frame.size()) {
    const size_t length = readBigEndian32(frame.data() + p);
    if (length > frame.size() - p - 4) break;
    // Prefix and start code are both four bytes, so the overwrite shifts nothing.
    std::copy(VideoCodec::kStartCode, VideoCodec::kStartCode + 4, frame.begin() + static_cast<long>(p));
    p += 4 + length;
  }
  return frame;
}

}  // namespace media
}  // namespace kestrova
