#include "transport/rtp/StreamSocketIO.h"

#include <cerrno>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unordered_map>

#include "transport/eventloop/MonotonicDeadline.h"

namespace {

// Never blocks in the call itself: a peer that stops reading makes the
// write wait for room only until the deadline, or until cancelFd (when not
// negative) is readable.
bool writeVector(int socketNum, struct iovec* iov, int iovCount,
                 MonotonicDeadline const& deadline, int cancelFd = -1) {
  while (iovCount > 0) {
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = iovCount;
    ssize_t sent = sendmsg(socketNum, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      int ready = deadline.waitForSocket(socketNum, POLLOUT, cancelFd);
      if (ready > 0) continue;
      if (ready == 0) errno = ETIMEDOUT;
      return false;
    }
    size_t done = size_t(sent);
    while (iovCount > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --iovCount;
    }
    if (iovCount > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

}  // namespace

bool StreamSocketIO::readExactly(int socketNum, uint8_t* buffer, unsigned size,
                                 int64_t timeoutMicroseconds) {
  MonotonicDeadline deadline = MonotonicDeadline::after(timeoutMicroseconds);
  unsigned got = 0;
  while (got < size) {
    ssize_t n = recv(socketNum, buffer + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += unsigned(n);
      continue;
    }
    if (n == 0) return false;  // closed by the peer
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (deadline.waitForSocket(socketNum, POLLIN) <= 0) return false;
  }
  return true;
}

bool StreamSocketIO::skipExactly(int socketNum, unsigned size, int64_t timeoutMicroseconds) {
  uint8_t scratch[2048];
  MonotonicDeadline deadline = MonotonicDeadline::after(timeoutMicroseconds);
  while (size > 0) {
    unsigned chunk = size < sizeof scratch ? size : unsigned(sizeof scratch);
    int64_t left = deadline.remainingMicroseconds();
    if (left <= 0 || !readExactly(socketNum, scratch, chunk, left)) return false;
    size -= chunk;
  }
  return true;
}

namespace {

// Per socket number: its write lock and the descriptor that cancels its
// frame writes. Entries stay for the life of the process: socket numbers
// are few and reused, and a lock may be in use while its connection
// closes. The table itself is never destroyed, so a session thread still
// tearing down at exit finds it.
struct ConnectionEntry {
  std::mutex writeLock;
  int cancelFd = -1;  // read and written under writeLock
};

ConnectionEntry& entryOf(int socketNum) {
  static std::mutex* registryMutex = new std::mutex;
  static auto* entries = new std::unordered_map<int, std::unique_ptr<ConnectionEntry>>;
  std::lock_guard<std::mutex> guard(*registryMutex);
  std::unique_ptr<ConnectionEntry>& entry = (*entries)[socketNum];
  if (!entry) entry.reset(new ConnectionEntry);
  return *entry;
}

}  // namespace

std::mutex& StreamSocketIO::writeLock(int socketNum) { return entryOf(socketNum).writeLock; }

void StreamSocketIO::setCancelFd(int socketNum, int cancelFd) {
  if (socketNum < 0) return;
  ConnectionEntry& entry = entryOf(socketNum);
  std::lock_guard<std::mutex> guard(entry.writeLock);
  entry.cancelFd = cancelFd;
}

bool StreamSocketIO::sendAll(int socketNum, void const* data, unsigned size,
                             int64_t timeoutMicroseconds, int cancelFd) {
  if (socketNum < 0) return false;
  struct iovec iov = {const_cast<void*>(data), size};
  std::lock_guard<std::mutex> guard(writeLock(socketNum));
  return writeVector(socketNum, &iov, 1, MonotonicDeadline::after(timeoutMicroseconds), cancelFd);
}

bool StreamSocketIO::sendInterleavedFrame(int socketNum, uint8_t channelId, uint8_t const* packet,
                                          unsigned packetSize, int64_t timeoutMicroseconds) {
  if (socketNum < 0 || packetSize > 0xFFFF) return false;
  uint8_t framingHeader[4] = {'$', channelId, uint8_t(packetSize >> 8), uint8_t(packetSize)};
  struct iovec iov[2] = {{framingHeader, 4}, {const_cast<uint8_t*>(packet), packetSize}};
  ConnectionEntry& entry = entryOf(socketNum);
  std::lock_guard<std::mutex> guard(entry.writeLock);
  return writeVector(socketNum, iov, 2, MonotonicDeadline::after(timeoutMicroseconds),
                     entry.cancelFd);
}
