#pragma once
// One network address as raw bytes (4 for IPv4, network order). Any thread.

#include <cstdint>
#include <vector>

class NetAddress {
 public:
  NetAddress(uint8_t const* data, unsigned length = 4);
  explicit NetAddress(unsigned length = 4);  // all zero

  unsigned length() const { return static_cast<unsigned>(fData.size()); }
  uint8_t const* data() const { return fData.data(); }
  // The first four bytes as an IPv4 address in network order (0 when shorter).
  uint32_t ipv4Address() const;

 private:
  std::vector<uint8_t> fData;
};
