#pragma once
// Exp-Golomb and bit reads over the payload of an H.264 or HEVC unit, for
// the few header fields the kit looks at. Pure; any thread.
#include <cstddef>
#include <cstdint>

namespace kestrova {
namespace media {

// Reads Exp-Golomb numbers from the start of a unit's payload, stepping
// over emulation-prevention bytes. Out of bytes reads as failure.
class GolombReader {
public:
  GolombReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool bit(unsigned& out) {
    if (bitInByte_ == 0) {
      if (pos_ >= size_) return false;
      if (zeros_ >= 2 && data_[pos_] == 3) {
        zeros_ = 0;
        if (++pos_ >= size_) return false;
      }
      byte_ = data_[pos_++];
      zeros_ = byte_ == 0 ? zeros_ + 1 : 0;
    }
    out = (byte_ >> (7 - bitInByte_)) & 1;
    bitInByte_ = (bitInByte_ + 1) % 8;
    return true;
  }

  bool skip(unsigned bits) {
    unsigned b = 0;
    for (unsigned i = 0; i < bits; ++i)
      if (!bit(b)) return false;
    return true;
  }

  // `count` bits (at most 32), first bit highest.
  bool bits(unsigned count, unsigned& out) {
    out = 0;
    unsigned b = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (!bit(b)) return false;
      out = (out << 1) | b;
    }
    return true;
  }

  bool ue(unsigned& out) {
    unsigned zeros = 0;
    unsigned b = 0;
    for (;;) {
      if (!bit(b)) return false;
      if (b == 1) break;
      if (++zeros > 31) return false;
    }
    unsigned value = 0;
    for (unsigned i = 0; i < zeros; ++i) {
      if (!bit(b)) return false;
      value = (value << 1) | b;
    }
    out = (1u << zeros) - 1 + value;
    return true;
  }

private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint8_t byte_ = 0;
  unsigned bitInByte_ = 0;
  unsigned zeros_ = 0;
};

}  // namespace media
}  // namespace kestrova
