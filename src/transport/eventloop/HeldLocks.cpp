#include "transport/eventloop/HeldLocks.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>

namespace {

struct ThreadLocks {
  int held = 0;
  // Set while the queue is being run: work queued meanwhile (by a callback
  // that took and released a lock) joins the end of the same run.
  bool running = false;
  std::deque<std::function<void()>> queued;
};

thread_local ThreadLocks tLocks;

void runQueued() {
  ThreadLocks& locks = tLocks;
  if (locks.running) return;
  locks.running = true;
  while (locks.held == 0 && !locks.queued.empty()) {
    std::function<void()> work = std::move(locks.queued.front());
    locks.queued.pop_front();
    work();
  }
  locks.running = false;
}

}  // namespace

int HeldLocks::count() { return tLocks.held; }

void HeldLocks::enter() { ++tLocks.held; }

void HeldLocks::leave() {
  ThreadLocks& locks = tLocks;
  if (locks.held > 0) --locks.held;
  if (locks.held == 0 && !locks.queued.empty()) runQueued();
}

void HeldLocks::runWhenFree(std::function<void()> work) {
  ThreadLocks& locks = tLocks;
  if (locks.held == 0 && !locks.running) {
    work();
    return;
  }
  locks.queued.push_back(std::move(work));
}

void HeldLocks::checkNoneHeld(const char* callback) {
#if KS_CHECK_LOCK_RULE
  if (tLocks.held == 0) return;
  fprintf(stderr, "lock rule broken: host callback %s called while %d engine lock(s) are held\n",
          callback, tLocks.held);
  abort();
#else
  (void)callback;
#endif
}
