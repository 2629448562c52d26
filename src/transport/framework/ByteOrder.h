#pragma once
// Network-order (big-endian) reads from a byte range the caller has already
// checked to hold the bytes read. Called from any thread.
#include <cstdint>

inline uint16_t readBigEndian16(uint8_t const* p) { return static_cast<uint16_t>((unsigned(p[0]) << 8) | p[1]); }

inline uint32_t readBigEndian32(uint8_t const* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
