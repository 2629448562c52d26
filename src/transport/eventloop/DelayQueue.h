#pragma once
// The queue of delayed tasks of one event loop, ordered by due time, with the
// time types it uses. Times are read from the monotonic clock, so a change of
// the wall clock neither fires nor stalls the alarms. Loop thread only.

#include <cstdint>

class Timeval {
 public:
  int64_t seconds() const { return fSeconds; }
  int64_t useconds() const { return fUseconds; }

  bool operator>=(Timeval const& arg2) const;
  bool operator<=(Timeval const& arg2) const { return arg2 >= *this; }
  bool operator<(Timeval const& arg2) const { return !(*this >= arg2); }
  bool operator>(Timeval const& arg2) const { return arg2 < *this; }
  bool operator==(Timeval const& arg2) const { return *this >= arg2 && arg2 >= *this; }
  bool operator!=(Timeval const& arg2) const { return !(*this == arg2); }

  void operator+=(Timeval const& arg2);
  // Never goes below zero.
  void operator-=(Timeval const& arg2);

 protected:
  Timeval(int64_t seconds, int64_t useconds) : fSeconds(seconds), fUseconds(useconds) { normalize(); }

 private:
  void normalize();

  int64_t fSeconds;
  int64_t fUseconds;
};

class DelayInterval : public Timeval {
 public:
  DelayInterval(int64_t seconds, int64_t useconds) : Timeval(seconds, useconds) {}

  static DelayInterval zero() { return DelayInterval(0, 0); }
  // Longer than any delay a task asks for: the due time of an empty queue.
  static DelayInterval eternity() { return DelayInterval(INT64_MAX / 2, 999999); }
};

// arg1 - arg2, never below zero.
DelayInterval operator-(Timeval const& arg1, Timeval const& arg2);
DelayInterval operator*(short arg1, DelayInterval const& arg2);

class EventTime : public Timeval {
 public:
  explicit EventTime(int64_t seconds = 0, int64_t useconds = 0) : Timeval(seconds, useconds) {}
};

// The current time on the monotonic clock the queue measures with.
EventTime TimeNow();

class DelayQueueEntry {
 public:
  virtual ~DelayQueueEntry();
  intptr_t token() const { return fToken; }

 protected:
  explicit DelayQueueEntry(DelayInterval delay);
  DelayQueueEntry(DelayQueueEntry const&) = delete;
  DelayQueueEntry& operator=(DelayQueueEntry const&) = delete;

  // Called once when due, after the entry has left the queue. Deletes the entry.
  virtual void handleTimeout();

 private:
  friend class DelayQueue;
  DelayQueueEntry* fNext;
  DelayQueueEntry* fPrev;
  DelayInterval fDeltaTimeRemaining;  // after the entry before it
  intptr_t fToken;
};

class DelayQueue {
 public:
  DelayQueue();
  // Deletes the entries still queued.
  ~DelayQueue();
  DelayQueue(DelayQueue const&) = delete;
  DelayQueue& operator=(DelayQueue const&) = delete;

  void addEntry(DelayQueueEntry* newEntry);  // the queue owns it from now on
  void updateEntry(DelayQueueEntry* entry, DelayInterval newDelay);
  void updateEntry(intptr_t tokenToFind, DelayInterval newDelay);
  // The entry leaves the queue; the caller owns it again.
  void removeEntry(DelayQueueEntry* entry);
  DelayQueueEntry* removeEntry(intptr_t tokenToFind);  // null when absent

  // eternity() when the queue is empty.
  DelayInterval timeToNextAlarm();
  // Runs at most one due entry.
  void handleAlarm();

  bool isEmpty() const { return fHead.fNext == &fHead; }

 private:
  // The sentinel: the first real entry is fHead.fNext; its delay is eternity().
  class Sentinel : public DelayQueueEntry {
   public:
    Sentinel();
  };

  DelayQueueEntry* findEntryByToken(intptr_t tokenToFind);
  void synchronize();  // subtracts the time passed since the last call

  Sentinel fHead;
  EventTime fLastSyncTime;
};
