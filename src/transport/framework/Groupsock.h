#pragma once
// A UDP socket of a media session with its group (or unicast) address, port
// and TTL, and the destinations that output() sends to. Joins the group when
// the address is multicast. Session thread only.

#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "transport/framework/Port.h"
#include "transport/eventloop/UsageEnvironment.h"

class Groupsock {
 public:
  // Binds a UDP socket to port (0: the system picks one; read it back with
  // port()). The group address and port are also the first destination
  // (none when either is 0). On failure
  // socketNum() is -1 and the reason is the result message.
  Groupsock(UsageEnvironment& env, struct in_addr const& groupAddr, Port port, uint8_t ttl);
  ~Groupsock();
  Groupsock(Groupsock const&) = delete;
  Groupsock& operator=(Groupsock const&) = delete;

  UsageEnvironment& env() const { return fEnv; }
  int socketNum() const { return fSocketNum; }
  struct in_addr const& groupAddress() const { return fGroupAddress; }
  Port port() const { return fPort; }  // the local port, as bound
  uint8_t ttl() const { return fTTL; }

  // Replaces the first destination; a zero address or port keeps the old one.
  void changeDestinationParameters(struct in_addr const& newDestAddr, Port newDestPort, int newDestTTL);
  void addDestination(struct in_addr const& addr, Port const& port);
  void removeDestination(struct in_addr const& addr, Port const& port);
  void removeAllDestinations();
  bool hasDestinations() const { return !fDestinations.empty(); }

  // Sends the packet to every destination; false when one send failed.
  bool output(UsageEnvironment& env, unsigned char const* buffer, unsigned bufferSize);

  // Reads one datagram. False on a read error (result message set); a
  // datagram that looped back from this very socket is dropped (0 bytes).
  bool handleRead(unsigned char* buffer, unsigned bufferMaxSize, unsigned& bytesRead,
                  struct sockaddr_in& fromAddress);

  // Whether the packet came from this host (one of its addresses, or
  // loop-back) and from this socket's own port.
  bool wasLoopedBackFromUs(UsageEnvironment& env, struct sockaddr_in const& fromAddress) const;

 private:
  struct Destination {
    struct in_addr address;
    Port port;
  };

  UsageEnvironment& fEnv;
  int fSocketNum;
  struct in_addr fGroupAddress;
  Port fPort;
  uint8_t fTTL;
  std::vector<Destination> fDestinations;
};
