#pragma once
// A UDP or TCP port number, kept in network byte order. Any thread.

#include <cstdint>

typedef uint16_t portNumBits;

class Port {
 public:
  explicit Port(portNumBits num = 0);  // num in host byte order
  portNumBits num() const { return fPortNum; }  // network byte order
  portNumBits hostOrderNum() const;

 private:
  portNumBits fPortNum;
};
