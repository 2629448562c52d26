/*
 * Holds its own copy of the address bytes; ipv4Address uses memcpy, which keeps their order and
 * needs no alignment.
 */
#include "transport/framework/NetAddress.h"

#include <cstring>

NetAddress::NetAddress(uint8_t const* data, unsigned length) : fData(data, data + length) {}

NetAddress::NetAddress(unsigned length) : fData(length, 0) {}

uint32_t NetAddress::ipv4Address() const {
  uint32_t address = 0;
  if (fData.size() >= 4) std::memcpy(&address, fData.data(), 4);
  return address;
}
