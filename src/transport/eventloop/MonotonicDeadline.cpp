/*
 * Stores a deadline as an absolute monotonic time and waits for sockets with poll against it. Each
 * pass of a wait computes the time left afresh, so signals and early wakeups do not extend it.
 */
#include "transport/eventloop/MonotonicDeadline.h"

#include <poll.h>
#include <time.h>

#include <cerrno>

int64_t MonotonicDeadline::nowMicroseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

MonotonicDeadline MonotonicDeadline::after(int64_t microseconds) {
  // A negative duration counts as zero and gives a deadline that has already expired.
  return MonotonicDeadline(nowMicroseconds() + (microseconds > 0 ? microseconds : 0));
}

int64_t MonotonicDeadline::remainingMicroseconds() const {
  int64_t left = fAt - nowMicroseconds();
  return left > 0 ? left : 0;
}

int MonotonicDeadline::waitForSocket(int socketNum, short events) const {
  while (true) {
    int64_t left = remainingMicroseconds();
    // An expired deadline returns 0 without polling, even if the socket is ready.
    if (left <= 0) return 0;
    // Rounded up, so a wait never ends just before its deadline.
    int64_t ms = (left + 999) / 1000;
    struct pollfd pfd = {socketNum, events, 0};
    // poll takes an int, so a longer wait is split into several passes.
    int ready = poll(&pfd, 1, ms > 0x7FFFFFFF ? 0x7FFFFFFF : int(ms));
    if (ready > 0) return 1;
    if (ready == 0) {
      if (remainingMicroseconds() <= 0) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

int MonotonicDeadline::waitForSocket(int socketNum, short events, int cancelFd) const {
  if (cancelFd < 0) return waitForSocket(socketNum, events);
  while (true) {
    int64_t left = remainingMicroseconds();
    if (left <= 0) return 0;
    // Rounded up as above: 1500 microseconds become 2 ms.
    int64_t ms = (left + 999) / 1000;
    struct pollfd fds[2] = {{socketNum, events, 0}, {cancelFd, POLLIN, 0}};
    int ready = poll(fds, 2, ms > 0x7FFFFFFF ? 0x7FFFFFFF : int(ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Tested first, so cancelling wins when both descriptors are ready.
    if ((fds[1].revents & POLLIN) != 0) {
      errno = ECANCELED;
      return -1;
    }
    if (fds[0].revents != 0) return 1;
  }
}
