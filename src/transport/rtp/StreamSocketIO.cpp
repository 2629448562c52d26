#include "transport/rtp/StreamSocketIO.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

namespace {

int64_t nowMicroseconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Waits until the socket is ready for 'events' or the deadline passes.
bool waitFor(int socketNum, short events, int64_t deadline) {
  while (true) {
    int64_t left = deadline - nowMicroseconds();
    if (left <= 0) return false;
    struct pollfd pfd = {socketNum, events, 0};
    int ready = poll(&pfd, 1, int((left + 999) / 1000));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool writeVector(int socketNum, struct iovec* iov, int iovCount) {
  int64_t deadline = nowMicroseconds() + StreamSocketIO::TIMEOUT_MICROSECONDS;
  while (iovCount > 0) {
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = iovCount;
    ssize_t sent = sendmsg(socketNum, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(socketNum, POLLOUT, deadline))
        continue;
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
  int64_t deadline = nowMicroseconds() + timeoutMicroseconds;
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
    if (!waitFor(socketNum, POLLIN, deadline)) return false;
  }
  return true;
}

bool StreamSocketIO::skipExactly(int socketNum, unsigned size, int64_t timeoutMicroseconds) {
  uint8_t scratch[2048];
  int64_t deadline = nowMicroseconds() + timeoutMicroseconds;
  while (size > 0) {
    unsigned chunk = size < sizeof scratch ? size : unsigned(sizeof scratch);
    int64_t left = deadline - nowMicroseconds();
    if (left <= 0 || !readExactly(socketNum, scratch, chunk, left)) return false;
    size -= chunk;
  }
  return true;
}

std::mutex& StreamSocketIO::writeLock(int socketNum) {
  static std::mutex locks[256];
  return locks[unsigned(socketNum) % 256];
}

bool StreamSocketIO::sendAll(int socketNum, void const* data, unsigned size) {
  if (socketNum < 0) return false;
  struct iovec iov = {const_cast<void*>(data), size};
  std::lock_guard<std::mutex> guard(writeLock(socketNum));
  return writeVector(socketNum, &iov, 1);
}

bool StreamSocketIO::sendInterleavedFrame(int socketNum, uint8_t channelId, uint8_t const* packet,
                                          unsigned packetSize) {
  if (socketNum < 0 || packetSize > 0xFFFF) return false;
  uint8_t framingHeader[4] = {'$', channelId, uint8_t(packetSize >> 8), uint8_t(packetSize)};
  struct iovec iov[2] = {{framingHeader, 4}, {const_cast<uint8_t*>(packet), packetSize}};
  std::lock_guard<std::mutex> guard(writeLock(socketNum));
  return writeVector(socketNum, iov, 2);
}
