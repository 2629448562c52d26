#pragma once
// Leaves the calling process without free file descriptors: lowers the
// open-files limit to what is open now plus a few and takes the rest. For
// death-test children and other processes that end soon after; nothing is
// given back.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

inline bool exhaustFileDescriptors() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  limit.rlim_cur = rlim_t(highest + 8);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  while (open("/dev/null", O_RDONLY) >= 0) {
  }
  return true;
}
