/*
 * Keeps delayed tasks and event triggers for a loop whose single step a derived class supplies. A
 * delayed task becomes a self-deleting entry in the delay queue, known to callers by a number. A
 * trigger is one bit of a 32-bit mask plus a handler and client data; firing it sets the bit under
 * the lock and wakes the loop, which later runs the handler without the lock.
 */
#include "transport/eventloop/BasicTaskScheduler0.h"

#include "transport/eventloop/MutexLocker.h"

namespace {

// One delayed task: runs its function once when due, then deletes itself.
class AlarmHandler : public DelayQueueEntry {
 public:
  AlarmHandler(TaskFunc* proc, void* clientData, DelayInterval timeToDelay)
      : DelayQueueEntry(timeToDelay), fProc(proc), fClientData(clientData) {}

 private:
  // The queue has unlinked this entry before the call, so a task that unschedules its own token
  // finds nothing and the object is deleted just once, by the base call below.
  void handleTimeout() override {
    (*fProc)(fClientData);
    DelayQueueEntry::handleTimeout();
  }

  TaskFunc* fProc;
  void* fClientData;
};

// The trigger after `num` in round-robin order, with its mask.
void advanceTrigger(unsigned& num, uint32_t& mask) {
  num = (num + 1) % BasicTaskScheduler0::MAX_NUM_EVENT_TRIGGERS;
  mask >>= 1;
  // The mask wraps from 1 to the top bit in the same move that takes num from 31 to 0, which keeps
  // the pair in step.
  if (mask == 0) mask = 0x80000000u;
}

}  // namespace

// Starting at trigger 31 with mask 1 makes the first trigger created number 0, mask 0x80000000.
BasicTaskScheduler0::BasicTaskScheduler0()
    : fHandlers(new HandlerSet),
      fLastHandledSocketNum(-1),
      fTriggerLock(false),
      fTriggersAwaitingHandling(0),
      fLastUsedTriggerMask(1),
      fLastUsedTriggerNum(MAX_NUM_EVENT_TRIGGERS - 1),
      fTriggeredEventHandlers(),
      fTriggeredEventClientDatas() {}

BasicTaskScheduler0::~BasicTaskScheduler0() { delete fHandlers; }

TaskToken BasicTaskScheduler0::scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) {
  if (microseconds < 0) microseconds = 0;
  DelayInterval timeToDelay(microseconds / 1000000, microseconds % 1000000);
  AlarmHandler* alarmHandler = new AlarmHandler(proc, clientData, timeToDelay);
  fDelayQueue.addEntry(alarmHandler);
  return reinterpret_cast<TaskToken>(alarmHandler->token());
}

// The token is a counter value, not an address, so that of a task already run matches no entry;
// nothing is removed and deleting null does nothing.
void BasicTaskScheduler0::unscheduleDelayedTask(TaskToken& prevTask) {
  DelayQueueEntry* alarmHandler = fDelayQueue.removeEntry(reinterpret_cast<intptr_t>(prevTask));
  prevTask = nullptr;
  delete alarmHandler;
}

void BasicTaskScheduler0::rescheduleDelayedTask(TaskToken& task, int64_t microseconds, TaskFunc* proc,
                                                void* clientData) {
  unscheduleDelayedTask(task);
  task = scheduleDelayedTask(microseconds, proc, clientData);
}

void BasicTaskScheduler0::doEventLoop(char volatile* watchVariable) {
  while (watchVariable == nullptr || __atomic_load_n(watchVariable, __ATOMIC_ACQUIRE) == 0) SingleStep();
}

void BasicTaskScheduler0::stopEventLoop(char volatile* watchVariable) {
  // This comes before the wake-up: a loop woken while the variable was still zero would go back to
  // waiting.
  TaskScheduler::stopEventLoop(watchVariable);
  wakeUpLoop();
}

void BasicTaskScheduler0::wakeUpLoop() {}

// Searches from the slot after the last used one, which is itself tried last. A null handler marks
// a free slot; 0 is returned when all 32 are taken.
EventTriggerId BasicTaskScheduler0::createEventTrigger(TaskFunc* eventHandlerProc) {
  MutexLocker locker(fTriggerLock);
  unsigned num = fLastUsedTriggerNum;
  uint32_t mask = fLastUsedTriggerMask;
  do {
    advanceTrigger(num, mask);
    if (fTriggeredEventHandlers[num] == nullptr) {
      fTriggeredEventHandlers[num] = eventHandlerProc;
      fTriggeredEventClientDatas[num] = nullptr;
      fLastUsedTriggerMask = mask;
      fLastUsedTriggerNum = num;
      return mask;
    }
  } while (num != fLastUsedTriggerNum);
  return 0;
}

void BasicTaskScheduler0::deleteEventTrigger(EventTriggerId eventTriggerId) {
  MutexLocker locker(fTriggerLock);
  // Events still awaiting are dropped together with their trigger.
  fTriggersAwaitingHandling &= ~eventTriggerId;
  if (eventTriggerId == fLastUsedTriggerMask) {
    fTriggeredEventHandlers[fLastUsedTriggerNum] = nullptr;
    fTriggeredEventClientDatas[fLastUsedTriggerNum] = nullptr;
    return;
  }
  uint32_t mask = 0x80000000u;
  for (unsigned i = 0; i < MAX_NUM_EVENT_TRIGGERS; ++i, mask >>= 1) {
    if ((eventTriggerId & mask) != 0) {
      fTriggeredEventHandlers[i] = nullptr;
      fTriggeredEventClientDatas[i] = nullptr;
    }
  }
}

// The id may join several masks: 0xC0000000 fires triggers 0 and 1. Firing again before the
// handler has run merges both events into one call, which gets the newer client data.
void BasicTaskScheduler0::triggerEvent(EventTriggerId eventTriggerId, void* clientData) {
  if (eventTriggerId == 0) return;
  {
    MutexLocker locker(fTriggerLock);
    uint32_t mask = 0x80000000u;
    for (unsigned i = 0; i < MAX_NUM_EVENT_TRIGGERS; ++i, mask >>= 1) {
      if ((eventTriggerId & mask) != 0) fTriggeredEventClientDatas[i] = clientData;
    }
    fTriggersAwaitingHandling |= eventTriggerId;
  }
  wakeUpLoop();
}

void BasicTaskScheduler0::handleOneTrigger() {
  MutexLocker locker(fTriggerLock);
  uint32_t awaiting = fTriggersAwaitingHandling.load();
  if (awaiting == 0) return;
  if (awaiting == fLastUsedTriggerMask) {
    // Fast path: only the trigger used last awaits.
    fTriggersAwaitingHandling &= ~fLastUsedTriggerMask;
    runTriggerHandlerUnlocked(fLastUsedTriggerNum);
    return;
  }
  unsigned num = fLastUsedTriggerNum;
  uint32_t mask = fLastUsedTriggerMask;
  do {
    // With trigger 3 used last and 1 and 5 awaiting, 5 runs in this step and 1 in a later one.
    advanceTrigger(num, mask);
    if ((fTriggersAwaitingHandling.load() & mask) != 0) {
      // Cleared before the handler runs, so that an event fired during the call stays set for
      // another run.
      fTriggersAwaitingHandling &= ~mask;
      runTriggerHandlerUnlocked(num);
      fLastUsedTriggerMask = mask;
      fLastUsedTriggerNum = num;
      return;
    }
  } while (num != fLastUsedTriggerNum);
}

void BasicTaskScheduler0::runTriggerHandlerUnlocked(unsigned triggerNum) {
  // Both are copied under the lock, so the call uses a matching pair even if another thread
  // deletes the trigger meanwhile.
  TaskFunc* handler = fTriggeredEventHandlers[triggerNum];
  void* clientData = fTriggeredEventClientDatas[triggerNum];
  if (handler == nullptr) return;
  // Released during the call: the handler may fire, create or delete triggers.
  fTriggerLock.unlock();
  (*handler)(clientData);
  fTriggerLock.lock();
}
