#pragma once
// The count of engine locks the calling thread holds, and the work that must
// wait until it holds none. The kit's rule: no host callback runs while an
// engine lock is held. Log text is produced everywhere, also under locks, so
// it is queued here (per thread, in order) and delivered when the thread
// releases its last engine lock; every other callback is decided under the
// lock and made after it. Any thread; all state is the calling thread's.
//
// Builds with KS_CHECK_LOCK_RULE (the default, and every test and sanitizer
// build) abort when a host callback is about to run under an engine lock, so
// a break of the rule fails the test run that meets it.

#include <cstddef>
#include <functional>
#include <string>

class HeldLocks {
 public:
  // Engine locks held by the calling thread (a recursive lock counts once
  // per hold).
  static int count();
  // Around every hold of an engine lock: enter after taking it, leave after
  // releasing it. The leave that ends the last hold runs what was queued.
  static void enter();
  static void leave();
  // Runs `work` now when no engine lock is held, else queues it to run, in
  // order, on this thread as soon as its last engine lock is released.
  static void runWhenFree(std::function<void()> work);
  // A log line for deliver: delivered now when no engine lock is held, else
  // queued like runWhenFree's work. The lines queued on a thread are bounded
  // (kMaxQueuedLogLines, kMaxQueuedLogBytes): past that they are counted and
  // dropped, and once the queue has run, deliver is given one line saying
  // how many were.
  static void logWhenFree(std::function<void(char const*)> deliver, std::string text);
  static constexpr size_t kMaxQueuedLogLines = 1000;
  static constexpr size_t kMaxQueuedLogBytes = 256 * 1024;
  // Before a host callback: with KS_CHECK_LOCK_RULE set, writes the callback's
  // name to standard error and aborts when an engine lock is held.
  static void checkNoneHeld(const char* callback);

  // Holds one count for a scope: for locks that are not the engine's own
  // type (a standard mutex of the transport) but obey the same rule.
  class Scope {
   public:
    Scope() { enter(); }
    ~Scope() { leave(); }
    Scope(Scope const&) = delete;
    Scope& operator=(Scope const&) = delete;
  };
};
