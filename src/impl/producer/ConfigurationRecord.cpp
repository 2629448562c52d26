/*
 * Walks the length-prefixed units of an avcC or hvcC record and gathers their bytes in one buffer.
 * Both walks clip a unit's length to the bytes left in the record, and both append through one
 * helper that holds the result to 1024 bytes.
 */
#include "impl/producer/ConfigurationRecord.h"

#include "impl/frame/VideoCodec.h"
#include "transport/framework/ByteOrder.h"

namespace kestrova {
namespace media {

namespace {

// Appends a unit, stopping at the capacity or before a start code that
// would pass 1019 bytes.
void appendUnit(std::vector<uint8_t>& out, const uint8_t* unit, size_t length, bool startCode) {
  const size_t capacity = ConfigurationRecord::kParameterSetsCapacity;
  if (startCode) {
    // 1019 + 4 = 1023, so at least one byte of the unit fits behind a start code; one written at
    // the end would stand alone.
    if (out.size() > capacity - 5) return;
    out.insert(out.end(), VideoCodec::kStartCode, VideoCodec::kStartCode + 4);
  }
  size_t room = capacity - out.size();
  out.insert(out.end(), unit, unit + (length < room ? length : room));
}

}  // namespace

std::vector<uint8_t> ConfigurationRecord::avccToParameterSets(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  if (data == nullptr || size < 8) return out;
  // Byte 5 counts the SPS (low five bits); the PPS count follows the last
  // SPS.
  size_t p = 6;
  // Carries over from the SPS loop to the PPS loop, so the first PPS gets a start code too.
  bool first = true;
  auto readUnits = [&](unsigned count) {
    for (unsigned i = 0; i < count && p + 2 <= size; ++i) {
      size_t length = readBigEndian16(data + p);
      p += 2;
      size_t take = length < size - p ? length : size - p;
      appendUnit(out, data + p, take, !first);
      first = false;
      p += take;
    }
  };
  readUnits(data[5] & 0x1F);
  // The record ended with its SPS: there is no PPS count byte to read.
  if (p >= size) return out;
  unsigned ppsCount = data[p++];
  readUnits(ppsCount);
  return out;
}

std::vector<uint8_t> ConfigurationRecord::hvccToParameterSets(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  if (data == nullptr || size <= 3) return out;
  // A record starts with version byte 1, so leading zeros mean start codes.
  if (data[0] == 0 && data[1] == 0 && (data[2] == 0 || data[2] == 1)) return out;
  if (size <= 22) return out;
  unsigned arrays = data[22];
  size_t p = 23;
  for (unsigned a = 0; a < arrays && p + 3 <= size; ++a) {
    unsigned count = readBigEndian16(data + p + 1);
    p += 3;
    for (unsigned u = 0; u < count && p + 2 <= size; ++u) {
      size_t length = readBigEndian16(data + p);
      p += 2;
      size_t take = length < size - p ? length : size - p;
      appendUnit(out, data + p, take, a > 0);
      p += take;
    }
  }
  return out;
}

}  // namespace media
}  // namespace kestrova
