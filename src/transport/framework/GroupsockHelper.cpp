/*
 * Wraps the system's IPv4 socket calls so that failures become a return value plus a result
 * message in the environment. The two setup functions share newSocket, which creates and binds,
 * and then switch the socket to non-blocking mode where wanted. The buffer size functions and the
 * group functions are thin fronts that pass an option name to one common helper. Addresses stay in
 * network order throughout, and code that compares ranges converts them first.
 */
#include "transport/framework/GroupsockHelper.h"

#include "transport/eventloop/MonotonicDeadline.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// close may change errno, so the value of the failure that led here is put back for the caller.
void closeKeepingErrno(int socket) {
  int err = errno;
  ::close(socket);
  errno = err;
}

// Returns an open descriptor that the caller must close, or -1 after closing whatever was opened.
// SOCK_CLOEXEC keeps the descriptor from leaking into a program started with exec.
int newSocket(UsageEnvironment& env, int type, Port port) {
  int sock = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    env.setResultErrMsg("unable to create socket: ");
    return -1;
  }
  int reuse = 1;
  // Not for a datagram socket on a port the system picks: with SO_REUSEADDR
  // the kernel may hand out a port another such socket already holds, and
  // the two players would then split each other's packets.
  bool systemPicksDatagramPort = type == SOCK_DGRAM && port.num() == 0;
  if (!systemPicksDatagramPort &&
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) {
    env.setResultErrMsg("setsockopt(SO_REUSEADDR) error: ");
    closeKeepingErrno(sock);
    return -1;
  }
  // A datagram socket is bound even for port 0, so the system assigns its port now and
  // getSourcePort can read it. A stream socket with port 0 stays unbound, which leaves the choice
  // to connect.
  if (type == SOCK_DGRAM || port.num() != 0) {
    struct sockaddr_in name;
    std::memset(&name, 0, sizeof name);
    name.sin_family = AF_INET;
    name.sin_addr.s_addr = htonl(INADDR_ANY);
    name.sin_port = port.num();
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&name), sizeof name) != 0) {
      char prefix[64];
      // snprintf may change errno, so the bind error is saved and restored before setResultErrMsg
      // runs. The longest prefix, with port 65535, takes 35 characters and fits.
      int err = errno;
      snprintf(prefix, sizeof prefix, "bind() error (port number: %u): ", static_cast<unsigned>(ntohs(port.num())));
      errno = err;
      env.setResultErrMsg(prefix);
      closeKeepingErrno(sock);
      return -1;
    }
  }
  return sock;
}

// A result of 0 means the query failed, with the reason in the result message.
unsigned getBufferSize(UsageEnvironment& env, int bufOptName, int socket) {
  int size = 0;
  socklen_t sizeSize = sizeof size;
  if (getsockopt(socket, SOL_SOCKET, bufOptName, &size, &sizeSize) < 0) {
    env.setResultErrMsg("getBufferSize() error: ");
    return 0;
  }
  return static_cast<unsigned>(size);
}

unsigned setBufferTo(UsageEnvironment& env, int bufOptName, int socket, unsigned requestedSize) {
  int size = static_cast<int>(requestedSize);
  // The result is not checked here; the size read back tells the caller what is in effect. It may
  // differ from the request even on success, as Linux doubles the value and caps it at a system
  // limit.
  setsockopt(socket, SOL_SOCKET, bufOptName, &size, sizeof size);
  return getBufferSize(env, bufOptName, socket);
}

unsigned increaseBufferTo(UsageEnvironment& env, int bufOptName, int socket, unsigned requestedSize) {
  unsigned curSize = getBufferSize(env, bufOptName, socket);
  while (requestedSize > curSize) {
    int size = static_cast<int>(requestedSize);
    if (setsockopt(socket, SOL_SOCKET, bufOptName, &size, sizeof size) >= 0) return getBufferSize(env, bufOptName, socket);
    // A refused request moves halfway towards the current size: with 100 in effect, 800 is
    // followed by 450, 275 and 187. Integer division rounds down, so the request finally equals
    // the current size and the loop ends.
    requestedSize = (requestedSize + curSize) / 2;
  }
  return getBufferSize(env, bufOptName, socket);
}

bool changeGroupMembership(UsageEnvironment& env, int socket, uint32_t groupAddress, int option,
                           char const* what) {
  // A unicast address counts as success without a system call, so callers may pass an address of
  // either kind.
  if (!IsMulticastAddress(groupAddress)) return true;
  struct ip_mreq request;
  request.imr_multiaddr.s_addr = groupAddress;
  // INADDR_ANY leaves the choice of network interface to the system.
  request.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(socket, IPPROTO_IP, option, &request, sizeof request) < 0) {
    env.setResultErrMsg(what);
    return false;
  }
  return true;
}

}  // namespace

int setupDatagramSocket(UsageEnvironment& env, Port port) {
  // Non-blocking: a read after a spurious wake-up must not stall the loop.
  int sock = newSocket(env, SOCK_DGRAM, port);
  if (sock >= 0 && !makeSocketNonBlocking(sock)) {
    env.setResultErrMsg("failed to make non-blocking: ");
    closeKeepingErrno(sock);
    return -1;
  }
  return sock;
}

int setupStreamSocket(UsageEnvironment& env, Port port, bool makeNonBlocking) {
  int sock = newSocket(env, SOCK_STREAM, port);
  if (sock >= 0 && makeNonBlocking && !makeSocketNonBlocking(sock)) {
    env.setResultErrMsg("failed to make non-blocking: ");
    closeKeepingErrno(sock);
    return -1;
  }
  return sock;
}

int readSocket(UsageEnvironment& env, int socket, unsigned char* buffer, unsigned bufferSize,
               struct sockaddr_in& fromAddress, struct timeval* timeout) {
  if (timeout != nullptr) {
    // The wait is turned into microseconds, so {1, 500000} becomes 1500000. The cast comes before
    // the multiplication so that it is done in 64 bits even where time_t is narrower.
    MonotonicDeadline deadline =
        MonotonicDeadline::after(int64_t(timeout->tv_sec) * 1000000 + timeout->tv_usec);
    int ready = deadline.waitForSocket(socket, POLLIN);
    if (ready == 0) return 0;  // timed out
    if (ready < 0) {
      env.setResultErrMsg("poll() error: ");
      return -1;
    }
  }
  socklen_t addressSize = sizeof fromAddress;
  ssize_t bytesRead;
  // A signal that interrupts the call before data arrives is no error, so the read is repeated.
  do {
    bytesRead = recvfrom(socket, buffer, bufferSize, 0, reinterpret_cast<struct sockaddr*>(&fromAddress),
                         &addressSize);
  } while (bytesRead < 0 && errno == EINTR);
  if (bytesRead < 0) {
    // Nothing is waiting on a non-blocking socket. The caller gets the same 0 as for an empty
    // datagram or the end of a stream.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    env.setResultErrMsg("recvfrom() error: ");
    return -1;
  }
  return static_cast<int>(bytesRead);
}

bool writeSocket(UsageEnvironment& env, int socket, struct in_addr address, Port port, uint8_t ttl,
                 unsigned char const* buffer, unsigned bufferSize) {
  if (IsMulticastAddress(address.s_addr)) {
    // The option is set again before each multicast send because the socket keeps one value while
    // ttl comes with the call. Unicast packets keep the system's default TTL.
    unsigned char ttlValue = ttl;
    if (setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttlValue, sizeof ttlValue) < 0) {
      env.setResultErrMsg("setsockopt(IP_MULTICAST_TTL) error: ");
      return false;
    }
  }
  struct sockaddr_in dest;
  std::memset(&dest, 0, sizeof dest);
  dest.sin_family = AF_INET;
  dest.sin_addr = address;
  dest.sin_port = port.num();
  // MSG_NOSIGNAL makes a send on a broken stream connection fail with EPIPE instead of raising
  // SIGPIPE, which would end the process by default.
  ssize_t bytesSent = sendto(socket, buffer, bufferSize, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&dest),
                             sizeof dest);
  // A partial send counts as failure too. The size is cast to signed so that the -1 of an error is
  // compared as a negative number.
  if (bytesSent != static_cast<ssize_t>(bufferSize)) {
    env.setResultErrMsg("writeSocket() error: ");
    return false;
  }
  return true;
}

unsigned getSendBufferSize(UsageEnvironment& env, int socket) { return getBufferSize(env, SO_SNDBUF, socket); }
unsigned getReceiveBufferSize(UsageEnvironment& env, int socket) { return getBufferSize(env, SO_RCVBUF, socket); }

unsigned setSendBufferTo(UsageEnvironment& env, int socket, unsigned requestedSize) {
  return setBufferTo(env, SO_SNDBUF, socket, requestedSize);
}
unsigned setReceiveBufferTo(UsageEnvironment& env, int socket, unsigned requestedSize) {
  return setBufferTo(env, SO_RCVBUF, socket, requestedSize);
}
unsigned increaseSendBufferTo(UsageEnvironment& env, int socket, unsigned requestedSize) {
  return increaseBufferTo(env, SO_SNDBUF, socket, requestedSize);
}
unsigned increaseReceiveBufferTo(UsageEnvironment& env, int socket, unsigned requestedSize) {
  return increaseBufferTo(env, SO_RCVBUF, socket, requestedSize);
}

bool makeSocketNonBlocking(int socket) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and one bit
  // is added.
  int flags = fcntl(socket, F_GETFL, 0);
  return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool makeSocketBlocking(int socket) {
  int flags = fcntl(socket, F_GETFL, 0);
  // Clears just the O_NONBLOCK bit and keeps the other flags as they were.
  return flags >= 0 && fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool socketJoinGroup(UsageEnvironment& env, int socket, uint32_t groupAddress) {
  return changeGroupMembership(env, socket, groupAddress, IP_ADD_MEMBERSHIP, "setsockopt(IP_ADD_MEMBERSHIP) error: ");
}

bool socketLeaveGroup(UsageEnvironment& env, int socket, uint32_t groupAddress) {
  return changeGroupMembership(env, socket, groupAddress, IP_DROP_MEMBERSHIP, "setsockopt(IP_DROP_MEMBERSHIP) error: ");
}

bool getSourcePort(UsageEnvironment& env, int socket, Port& port) {
  struct sockaddr_in name;
  socklen_t nameSize = sizeof name;
  if (getsockname(socket, reinterpret_cast<struct sockaddr*>(&name), &nameSize) < 0) {
    env.setResultErrMsg("getsockname() error: ");
    return false;
  }
  // Port is built from a host-order number while num() yields network order, as the use in bind
  // shows; without ntohs the bytes would be swapped on a little-endian machine. On failure port is
  // left unchanged.
  port = Port(ntohs(name.sin_port));
  return true;
}

uint32_t ourIPAddress(UsageEnvironment& env) {
  // The first configured IPv4 address that is not loop-back, else loop-back.
  struct ifaddrs* interfaces;
  if (getifaddrs(&interfaces) != 0) {
    env.setResultErrMsg("getifaddrs() error: ");
    return 0;
  }
  uint32_t loopback = 0;
  uint32_t found = 0;
  for (struct ifaddrs* i = interfaces; i != nullptr && found == 0; i = i->ifa_next) {
    // An interface may have no address at all, so the null test must come before the family is
    // read. Interfaces that are down are skipped.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
    uint32_t address = reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) {
      // The first loop-back address is kept as a fallback while the search goes on; a
      // non-loop-back address ends the loop. Both are copied as plain numbers, so they outlive
      // freeifaddrs.
      if (loopback == 0) loopback = address;
    } else {
      found = address;
    }
  }
  freeifaddrs(interfaces);
  if (found == 0) found = loopback;
  if (found == 0) env.setResultMsg("This host has no IPv4 address");
  return found;
}

bool IsMulticastAddress(uint32_t address) {
  uint32_t hostOrder = ntohl(address);
  return hostOrder >= 0xE0000000u && hostOrder <= 0xEFFFFFFFu;
}
