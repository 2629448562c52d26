/*
 * Sorts one RTP payload by the low five bits of its first byte and reports how many bytes to skip
 * and whether a frame begins or ends in it. parse walks a whole aggregate before accepting it, and
 * nextAggregatedUnitSize later takes it apart one size field at a time. No state is kept between
 * calls.
 */
#include "transport/session/H264RTPPayload.h"

#include "transport/framework/ByteOrder.h"

namespace {
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
}  // namespace

bool H264RTPPayload::aggregationIsValid(uint8_t const* body, size_t size) {
  if (size == 0) return false;
  size_t pos = 0;
  while (pos < size) {
    if (size - pos < 2) return false;
    size_t unitSize = readBigEndian16(body + pos);
    pos += 2;
    // pos is already past the size field, so a unit may end exactly on the last byte: 00 02 AA BB
    // passes, 00 03 AA BB fails.
    if (unitSize == 0 || unitSize > size - pos) return false;
    pos += unitSize;
  }
  return true;
}

size_t H264RTPPayload::nextAggregatedUnitSize(uint8_t const* data, size_t size, size_t& sizeFieldBytes) {
  sizeFieldBytes = 0;
  if (size < 2) return 0;
  size_t unitSize = readBigEndian16(data);
  if (unitSize > size - 2) return 0;
  sizeFieldBytes = 2;
  return unitSize;
}

bool H264RTPPayload::parse(uint8_t* payload, size_t size, Header& header) {
  header = Header();
  if (size == 0) return false;
  uint8_t type = payload[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    header.beginsFrame = header.completesFrame = true;
    return true;
  }
  if (type == kStapA) {
    if (!aggregationIsValid(payload + 1, size - 1)) return false;
    header.specialHeaderSize = 1;
    header.beginsFrame = header.completesFrame = true;
    header.aggregated = true;
    return true;
  }
  if (type == kFuA) {
    if (size < 3) return false;  // indicator, FU header and at least one byte
    uint8_t fuHeader = payload[1];
    bool start = (fuHeader & 0x80) != 0;
    bool end = (fuHeader & 0x40) != 0;
    if (start) {
      // Top three bits come from the indicator, the type from the FU header: 7C 85 becomes 65. The
      // start bit is overwritten, so these bytes can't be parsed a second time.
      payload[1] = static_cast<uint8_t>((payload[0] & 0xE0) | (fuHeader & 0x1F));
      header.specialHeaderSize = 1;
    } else {
      header.specialHeaderSize = 2;
    }
    header.beginsFrame = start;
    header.completesFrame = end;
    return true;
  }
  return false;
}
