/*
 * Keeps timed entries in a circular list around a sentinel, ordered by due time. Each entry stores
 * only the delay after its predecessor, so passing time is charged to the front of the list alone.
 * Adding an entry, asking for the next alarm and handling one first bring the list up to the
 * monotonic clock where needed; an entry whose delay has reached zero is due.
 */
#include "transport/eventloop/DelayQueue.h"

#include <time.h>

#include <atomic>

namespace {
constexpr int64_t kMillion = 1000000;
// Incremented before use, so the first token is 1 and a null task token, 0, matches no entry.
std::atomic<intptr_t> gTokenCounter{0};
}  // namespace

// Brings microseconds into 0 to 999999. For 0 s and -1500000 us the carry gives -1 s and -500000
// us, then the borrow gives -2 s and 500000 us.
void Timeval::normalize() {
  if (fUseconds >= kMillion || fUseconds < 0) {
    int64_t carry = fUseconds / kMillion;
    fUseconds -= carry * kMillion;
    fSeconds += carry;
    if (fUseconds < 0) {
      fUseconds += kMillion;
      --fSeconds;
    }
  }
}

bool Timeval::operator>=(Timeval const& arg2) const {
  return fSeconds > arg2.fSeconds || (fSeconds == arg2.fSeconds && fUseconds >= arg2.fUseconds);
}

void Timeval::operator+=(Timeval const& arg2) {
  fSeconds += arg2.fSeconds;
  fUseconds += arg2.fUseconds;
  normalize();
}

void Timeval::operator-=(Timeval const& arg2) {
  fSeconds -= arg2.fSeconds;
  fUseconds -= arg2.fUseconds;
  normalize();
  // A negative difference becomes zero, so intervals do not run below it.
  if (fSeconds < 0) fSeconds = fUseconds = 0;
}

DelayInterval operator-(Timeval const& arg1, Timeval const& arg2) {
  DelayInterval result(arg1.seconds(), arg1.useconds());
  result -= arg2;
  return result;
}

DelayInterval operator*(short arg1, DelayInterval const& arg2) {
  return DelayInterval(arg1 * arg2.seconds(), arg1 * arg2.useconds());
}

EventTime TimeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return EventTime(ts.tv_sec, ts.tv_nsec / 1000);
}

DelayQueueEntry::DelayQueueEntry(DelayInterval delay)
    : fNext(this), fPrev(this), fDeltaTimeRemaining(delay), fToken(++gTokenCounter) {}

DelayQueueEntry::~DelayQueueEntry() = default;

// Entries delete themselves here, so they must come from new.
void DelayQueueEntry::handleTimeout() { delete this; }

DelayQueue::Sentinel::Sentinel() : DelayQueueEntry(DelayInterval::eternity()) {}

DelayQueue::DelayQueue() : fLastSyncTime(TimeNow()) {}

DelayQueue::~DelayQueue() {
  while (fHead.fNext != &fHead) {
    DelayQueueEntry* entry = fHead.fNext;
    removeEntry(entry);
    delete entry;
  }
}

// Synchronizes first because the new delay counts from now. With entries due in 3 s and 5 s,
// stored as 3 and 2, a delay of 4 passes the first with 1 left and goes before the second, giving
// 3, 1, 1. Equal due times keep their order of arrival.
void DelayQueue::addEntry(DelayQueueEntry* newEntry) {
  synchronize();
  DelayQueueEntry* cur = fHead.fNext;
  while (newEntry->fDeltaTimeRemaining >= cur->fDeltaTimeRemaining && cur != &fHead) {
    newEntry->fDeltaTimeRemaining -= cur->fDeltaTimeRemaining;
    cur = cur->fNext;
  }
  if (cur != &fHead) cur->fDeltaTimeRemaining -= newEntry->fDeltaTimeRemaining;
  newEntry->fNext = cur;
  newEntry->fPrev = cur->fPrev;
  cur->fPrev->fNext = newEntry;
  cur->fPrev = newEntry;
}

void DelayQueue::updateEntry(DelayQueueEntry* entry, DelayInterval newDelay) {
  if (entry == nullptr) return;
  removeEntry(entry);
  entry->fDeltaTimeRemaining = newDelay;
  addEntry(entry);
}

void DelayQueue::updateEntry(intptr_t tokenToFind, DelayInterval newDelay) {
  updateEntry(findEntryByToken(tokenToFind), newDelay);
}

void DelayQueue::removeEntry(DelayQueueEntry* entry) {
  // An entry that points to itself is in no list, so removing it again does nothing.
  if (entry == nullptr || entry->fNext == entry) return;
  // The successor takes over the removed delay, which keeps its due time. The sentinel is left out
  // so that it stays at eternity.
  if (entry->fNext != &fHead) entry->fNext->fDeltaTimeRemaining += entry->fDeltaTimeRemaining;
  entry->fPrev->fNext = entry->fNext;
  entry->fNext->fPrev = entry->fPrev;
  entry->fNext = entry->fPrev = entry;
}

DelayQueueEntry* DelayQueue::removeEntry(intptr_t tokenToFind) {
  DelayQueueEntry* entry = findEntryByToken(tokenToFind);
  removeEntry(entry);
  return entry;
}

DelayInterval DelayQueue::timeToNextAlarm() {
  if (fHead.fNext == &fHead) return DelayInterval::eternity();
  if (fHead.fNext->fDeltaTimeRemaining == DelayInterval::zero()) return DelayInterval::zero();
  synchronize();
  return fHead.fNext->fDeltaTimeRemaining;
}

void DelayQueue::handleAlarm() {
  if (fHead.fNext == &fHead) return;
  if (fHead.fNext->fDeltaTimeRemaining != DelayInterval::zero()) synchronize();
  DelayQueueEntry* due = fHead.fNext;
  if (due == &fHead || due->fDeltaTimeRemaining != DelayInterval::zero()) return;
  // Unlinked before the call, since the handler may delete the entry or change the queue.
  removeEntry(due);
  due->handleTimeout();
}

DelayQueueEntry* DelayQueue::findEntryByToken(intptr_t tokenToFind) {
  for (DelayQueueEntry* cur = fHead.fNext; cur != &fHead; cur = cur->fNext) {
    if (cur->fToken == tokenToFind) return cur;
  }
  return nullptr;
}

void DelayQueue::synchronize() {
  EventTime now = TimeNow();
  // If the clock reads earlier than before, only the reference time moves and no delay changes.
  if (now < fLastSyncTime) {
    fLastSyncTime = now;
    return;
  }
  DelayInterval elapsed = now - fLastSyncTime;
  fLastSyncTime = now;
  DelayQueueEntry* cur = fHead.fNext;
  // With delays 3, 1, 1 and 3.5 s elapsed, the first becomes 0 and the second 0.5; the third stays
  // relative to it.
  while (cur != &fHead && elapsed >= cur->fDeltaTimeRemaining) {
    elapsed -= cur->fDeltaTimeRemaining;
    cur->fDeltaTimeRemaining = DelayInterval::zero();
    cur = cur->fNext;
  }
  if (cur != &fHead) cur->fDeltaTimeRemaining -= elapsed;
}
