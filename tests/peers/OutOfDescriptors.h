#pragma once
// Leaves the calling process without free file descriptors: lowers the
// open-files limit to what is open now plus a few and takes the rest. For
// death-test children and other processes that end soon after; nothing is
// given back.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// True once the kit's event-loop thread (named "ks_reactor"; it starts as the
// process does) sleeps in its wait, or when there is none. Until then it may
// still open and close descriptors of its own: the undefined-behaviour checks
// probe memory through a pipe they open and close at once, and on a busy
// machine that thread can still be starting when a death-test child takes the
// descriptors, freeing a slot after the rest were taken.
inline bool eventLoopThreadAsleep() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool asleep = true;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    char path[320], text[128] = {};
    std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
    FILE* comm = std::fopen(path, "r");
    if (comm == nullptr) continue;
    const bool named = std::fgets(text, sizeof text, comm) != nullptr && std::strcmp(text, "ks_reactor\n") == 0;
    std::fclose(comm);
    if (!named) continue;
    std::snprintf(path, sizeof path, "/proc/self/task/%s/syscall", entry->d_name);
    FILE* call = std::fopen(path, "r");
    long number = -1;
    if (call != nullptr) {
      if (std::fscanf(call, "%ld", &number) != 1) number = -1;
      std::fclose(call);
    }
    if (number != SYS_epoll_wait && number != SYS_epoll_pwait) asleep = false;
  }
  closedir(tasks);
  return asleep;
}

inline bool exhaustFileDescriptors() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!eventLoopThreadAsleep()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
