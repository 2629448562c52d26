/*
 * Fills the list once, in the constructor, and hands out pointers into it. A null name or a failed
 * lookup leaves the list empty.
 */
#include "transport/framework/NetAddressList.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "transport/eventloop/LockedNetworkHelpers.h"
#include "transport/eventloop/MutexLocker.h"

NetAddressList::NetAddressList(char const* hostname) {
  if (hostname == nullptr) return;
  struct in_addr numeric;
  // A dotted address is taken as it is, without the lock or a resolver call.
  if (inet_pton(AF_INET, hostname, &numeric) == 1) {
    fAddresses.emplace_back(reinterpret_cast<uint8_t const*>(&numeric.s_addr), 4);
    return;
  }
  MutexLocker locker(networkHelperLock());
  struct hostent* host = our_gethostbyname(hostname);
  // The loop copies four bytes per entry, so other address families or lengths are turned away
  // first.
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4) return;
  for (char** address = host->h_addr_list; *address != nullptr; ++address) {
    fAddresses.emplace_back(reinterpret_cast<uint8_t const*>(*address), 4);
  }
}

NetAddress const* NetAddressList::Iterator::nextAddress() {
  if (fNextIndex >= fAddressList.fAddresses.size()) return nullptr;
  return &fAddressList.fAddresses[fNextIndex++];
}
