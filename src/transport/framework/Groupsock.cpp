/*
 * Owns one UDP socket and sends outgoing packets through it to a list of destinations. The
 * constructor binds the socket, reads back its local port and joins the group if the address is
 * multicast; the destructor leaves the group and closes the socket. A failed step in the
 * constructor leaves fSocketNum at -1, which tells the destructor there is nothing to undo.
 * Incoming datagrams pass through handleRead, which filters out the socket's own multicast
 * packets.
 */
#include "transport/framework/Groupsock.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>

#include "transport/framework/GroupsockHelper.h"

Groupsock::Groupsock(UsageEnvironment& env, struct in_addr const& groupAddr, Port port, uint8_t ttl)
    : fEnv(env), fSocketNum(setupDatagramSocket(env, port)), fGroupAddress(groupAddr), fPort(port), fTTL(ttl) {
  if (fSocketNum < 0) return;
  // Replaces fPort with the port actually bound. This matters when port 0 was requested, because
  // wasLoopedBackFromUs compares senders with fPort.
  if (!getSourcePort(env, fSocketNum, fPort)) {
    ::close(fSocketNum);
    fSocketNum = -1;
    return;
  }
  if (IsMulticastAddress(groupAddr.s_addr) && !socketJoinGroup(env, fSocketNum, groupAddr.s_addr)) {
    ::close(fSocketNum);
    fSocketNum = -1;
    return;
  }
  // A destination needs both; port 0 only asked for any local port.
  if (groupAddr.s_addr != 0 && port.num() != 0) fDestinations.push_back({groupAddr, port});
}

Groupsock::~Groupsock() {
  if (fSocketNum < 0) return;
  if (IsMulticastAddress(fGroupAddress.s_addr)) socketLeaveGroup(fEnv, fSocketNum, fGroupAddress.s_addr);
  ::close(fSocketNum);
}

void Groupsock::changeDestinationParameters(struct in_addr const& newDestAddr, Port newDestPort, int newDestTTL) {
  // With an empty list, the group address and bound port stand in for whatever the caller leaves
  // at zero.
  if (fDestinations.empty()) fDestinations.push_back({fGroupAddress, fPort});
  Destination& first = fDestinations.front();
  if (newDestAddr.s_addr != 0) {
    if (newDestAddr.s_addr != first.address.s_addr && IsMulticastAddress(newDestAddr.s_addr) && fSocketNum >= 0) {
      // No check of the old address is needed: leaving a unicast address does nothing and
      // succeeds.
      socketLeaveGroup(fEnv, fSocketNum, first.address.s_addr);
      socketJoinGroup(fEnv, fSocketNum, newDestAddr.s_addr);
    }
    first.address = newDestAddr;
  }
  if (newDestPort.num() != 0) first.port = newDestPort;
  // ~0 is -1 as an int and means keep the current TTL. The TTL belongs to the whole socket, so a
  // new one affects the other destinations too.
  if (newDestTTL != ~0) fTTL = static_cast<uint8_t>(newDestTTL);
}

void Groupsock::addDestination(struct in_addr const& addr, Port const& port) {
  // A repeated pair is ignored, since output would otherwise send it the packet twice.
  for (Destination const& d : fDestinations) {
    if (d.address.s_addr == addr.s_addr && d.port.num() == port.num()) return;
  }
  fDestinations.push_back({addr, port});
}

void Groupsock::removeDestination(struct in_addr const& addr, Port const& port) {
  fDestinations.erase(std::remove_if(fDestinations.begin(), fDestinations.end(),
                                     [&](Destination const& d) {
                                       return d.address.s_addr == addr.s_addr && d.port.num() == port.num();
                                     }),
                      fDestinations.end());
}

void Groupsock::removeAllDestinations() { fDestinations.clear(); }

bool Groupsock::output(UsageEnvironment& env, unsigned char const* buffer, unsigned bufferSize) {
  bool allSent = true;
  // A failed send does not stop the loop, so the remaining destinations are still tried. An empty
  // list returns true.
  for (Destination const& d : fDestinations) {
    if (!writeSocket(env, fSocketNum, d.address, d.port, fTTL, buffer, bufferSize)) allSent = false;
  }
  return allSent;
}

bool Groupsock::handleRead(unsigned char* buffer, unsigned bufferMaxSize, unsigned& bytesRead,
                           struct sockaddr_in& fromAddress) {
  bytesRead = 0;
  int numBytes = readSocket(fEnv, fSocketNum, buffer, bufferMaxSize, fromAddress);
  if (numBytes < 0) return false;
  // A multicast packet of our own comes back to us; it is no input.
  if (IsMulticastAddress(fGroupAddress.s_addr) && wasLoopedBackFromUs(fEnv, fromAddress)) return true;
  // The count can also be 0 when no datagram was waiting, so a true result alone does not mean
  // there is data.
  bytesRead = static_cast<unsigned>(numBytes);
  return true;
}

bool Groupsock::wasLoopedBackFromUs(UsageEnvironment& env, struct sockaddr_in const& fromAddress) const {
  if (fromAddress.sin_family != AF_INET || fromAddress.sin_port != fPort.num()) return false;
  uint32_t from = fromAddress.sin_addr.s_addr;
  if ((ntohl(from) >> 24) == 127) return true;
  return from == ourIPAddress(env);
}
