#pragma once
// The IPv4 addresses of a host name (or of a dotted address). The lookup runs
// under the network-helper lock, which also covers copying the C library's
// shared result. Any thread.

#include <vector>

#include "transport/framework/NetAddress.h"

class NetAddressList {
 public:
  explicit NetAddressList(char const* hostname);

  unsigned numAddresses() const { return static_cast<unsigned>(fAddresses.size()); }
  NetAddress const* firstAddress() const { return fAddresses.empty() ? nullptr : &fAddresses[0]; }

  class Iterator {
   public:
    explicit Iterator(NetAddressList const& addressList) : fAddressList(addressList), fNextIndex(0) {}
    NetAddress const* nextAddress();  // null at the end

   private:
    NetAddressList const& fAddressList;
    unsigned fNextIndex;
  };

 private:
  std::vector<NetAddress> fAddresses;
};
