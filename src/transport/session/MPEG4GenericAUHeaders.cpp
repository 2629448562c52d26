#include "transport/session/MPEG4GenericAUHeaders.h"

#include "transport/framework/ByteOrder.h"

namespace {

class BitReader {
 public:
  BitReader(uint8_t const* data, size_t bits) : data_(data), bits_(bits) {}
  // Up to 32 bits; false when fewer remain.
  bool read(unsigned count, unsigned& value) {
    if (count > 32 || count > bits_ - pos_) return false;
    uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i, ++pos_) {
      v = (v << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
    }
    value = static_cast<unsigned>(v);
    return true;
  }
  size_t remaining() const { return bits_ - pos_; }

 private:
  uint8_t const* data_;
  size_t bits_;
  size_t pos_ = 0;
};

}  // namespace

bool MPEG4GenericAUHeaders::parse(uint8_t const* payload, size_t size, Layout const& layout,
                                  size_t& sectionSize, std::vector<unsigned>& auSizes) {
  sectionSize = 0;
  auSizes.clear();
  if (layout.sizeLength == 0 && layout.indexLength == 0 && layout.indexDeltaLength == 0) {
    // No AU header section: the payload is one access unit.
    if (size == 0) return false;
    auSizes.push_back(static_cast<unsigned>(size));
    return true;
  }
  if (layout.sizeLength > 32 || layout.indexLength > 32 || layout.indexDeltaLength > 32) return false;
  if (size < 2) return false;
  size_t headersBits = readBigEndian16(payload);
  size_t headersBytes = (headersBits + 7) / 8;
  if (headersBytes > size - 2) return false;
  sectionSize = 2 + headersBytes;

  BitReader bits(payload + 2, headersBits);
  bool first = true;
  while (bits.remaining() > 0) {
    unsigned auSize = 0, index = 0;
    if (!bits.read(layout.sizeLength, auSize)) return false;
    if (!bits.read(first ? layout.indexLength : layout.indexDeltaLength, index)) return false;
    if (layout.sizeLength + (first ? layout.indexLength : layout.indexDeltaLength) == 0) return false;
    first = false;
    auSizes.push_back(auSize);
  }
  if (auSizes.empty()) return false;

  size_t available = size - sectionSize;
  if (auSizes.size() == 1) {
    // A fragment of a large AU carries fewer bytes than its size says; bytes
    // beyond the one AU announced belong to nothing.
    if (available == 0 || auSizes[0] < available) return false;
    auSizes[0] = static_cast<unsigned>(available);
    return true;
  }
  // Several AUs come whole: their sizes account for every byte.
  size_t total = 0;
  for (unsigned s : auSizes) {
    if (s == 0) return false;
    total += s;
  }
  return total == available;
}
