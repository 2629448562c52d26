#pragma once
// A deadline on the monotonic clock, and the one timed wait for a socket
// that every timed read and write of the transport uses: waits neither
// stretch nor shrink when the wall clock is set. Any thread.

#include <cstdint>

class MonotonicDeadline {
 public:
  // Microseconds on the monotonic clock (an arbitrary origin).
  static int64_t nowMicroseconds();

  // The deadline that many microseconds from now.
  static MonotonicDeadline after(int64_t microseconds);

  int64_t remainingMicroseconds() const;
  bool expired() const { return remainingMicroseconds() <= 0; }

  // Waits until the socket reports one of `events` (poll flags) or the
  // deadline passes; a signal does not end the wait early. 1: ready,
  // 0: the time ran out, -1: poll failed (errno set).
  int waitForSocket(int socketNum, short events) const;
  // The same, ending at once (-1, errno ECANCELED) when cancelFd is
  // readable; a negative cancelFd is not watched.
  int waitForSocket(int socketNum, short events, int cancelFd) const;

 private:
  explicit MonotonicDeadline(int64_t at) : fAt(at) {}
  int64_t fAt;
};
