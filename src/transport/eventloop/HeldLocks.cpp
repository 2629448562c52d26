/*
 * Counts the locks each thread holds and defers work until that count is zero. Work offered while
 * a lock is held, or while a run is in progress, joins a queue, and the leave that ends the last
 * hold drains it. All state is thread-local, so it needs no lock of its own.
 */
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
  // Log lines in the queue, their bytes, and those dropped past the bound
  // (told through dropDeliver once the queue has run).
  size_t logLines = 0;
  size_t logBytes = 0;
  size_t dropped = 0;
  std::function<void(char const*)> dropDeliver;
};

thread_local ThreadLocks tLocks;

void runQueued() {
  ThreadLocks& locks = tLocks;
  // A callback that takes and releases a lock gets here again through leave; the outer loop picks
  // up what it queued, which keeps the order and avoids recursion.
  if (locks.running) return;
  locks.running = true;
  // Work that returns with a lock still held stops the run; the rest waits for the next leave that
  // reaches zero.
  while (locks.held == 0 && !locks.queued.empty()) {
    std::function<void()> work = std::move(locks.queued.front());
    // Popped before it runs, because the work may itself add to the queue.
    locks.queued.pop_front();
    work();
    if (locks.queued.empty() && locks.held == 0 && locks.dropped > 0) {
      std::string line = std::to_string(locks.dropped) +
                         " log lines were dropped: too many came while an engine lock was held\n";
      std::function<void(char const*)> deliver = std::move(locks.dropDeliver);
      // Cleared before the call, so lines dropped during deliver start a new count.
      locks.dropped = 0;
      locks.dropDeliver = nullptr;
      deliver(line.c_str());
    }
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

void HeldLocks::logWhenFree(std::function<void(char const*)> deliver, std::string text) {
  ThreadLocks& locks = tLocks;
  if (locks.held == 0 && !locks.running) {
    deliver(text.c_str());
    return;
  }
  if (locks.logLines >= kMaxQueuedLogLines || locks.logBytes + text.size() > kMaxQueuedLogBytes) {
    ++locks.dropped;
    locks.dropDeliver = std::move(deliver);
    return;
  }
  ++locks.logLines;
  locks.logBytes += text.size();
  size_t bytes = text.size();
  locks.queued.push_back([deliver = std::move(deliver), text = std::move(text), bytes] {
    ThreadLocks& own = tLocks;
    // The line gives its share of the bounds back before delivery.
    --own.logLines;
    own.logBytes -= bytes;
    deliver(text.c_str());
  });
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
