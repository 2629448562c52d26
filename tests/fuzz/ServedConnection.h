#pragma once
// The bytes of an RTSP connection carrying interleaved channels, served by
// a fuzz target to the connection's SocketDescriptor through its input
// function, in place of a socket. Used only on the fuzzing thread.

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>

#include "transport/rtp/SocketDescriptor.h"

class ServedConnection {
public:
  // The connection's number: no descriptor of the process can have it, so
  // the kit's writes to it (RTCP reports) fail at once.
  static constexpr int SOCKET_NUM = INT_MAX;

  // From now on the connection's descriptor (made when the first channel
  // started reading) reads from here.
  void attach(UsageEnvironment& env) {
    SocketDescriptor* descriptor = SocketDescriptor::lookup(env, SOCKET_NUM, false);
    if (descriptor != nullptr) descriptor->setInput(&input, this);
  }

  // The bytes to be read next; after them the peer closes when
  // closeAtEnd, else nothing more waits.
  void serve(uint8_t const* data, size_t size, bool closeAtEnd) {
    fData = data;
    fLeft = size;
    fCloseAtEnd = closeAtEnd;
  }
  size_t left() const { return fLeft; }

private:
  static ssize_t input(void* clientData, uint8_t* to, unsigned size, bool peek) {
    auto* self = static_cast<ServedConnection*>(clientData);
    if (self->fLeft == 0) {
      if (self->fCloseAtEnd) return 0;
      errno = EAGAIN;
      return -1;
    }
    size_t n = size < self->fLeft ? size : self->fLeft;
    std::memcpy(to, self->fData, n);
    if (!peek) {
      self->fData += n;
      self->fLeft -= n;
    }
    return ssize_t(n);
  }

  uint8_t const* fData = nullptr;
  size_t fLeft = 0;
  bool fCloseAtEnd = false;
};
