#pragma once
// The scheduler's common part: the delay queue, the read-handler set and the
// 32 event triggers. Delayed tasks, read handling and steps belong to the loop
// thread; createEventTrigger, deleteEventTrigger, triggerEvent and
// stopEventLoop may be called from any thread (they take the trigger lock).

#include <atomic>
#include <cstdint>

#include "transport/eventloop/DelayQueue.h"
#include "transport/eventloop/HandlerSet.h"
#include "transport/eventloop/Mutex.h"
#include "transport/eventloop/TaskScheduler.h"

class BasicTaskScheduler0 : public TaskScheduler {
 public:
  ~BasicTaskScheduler0() override;

  TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) override;
  void unscheduleDelayedTask(TaskToken& prevTask) override;
  void rescheduleDelayedTask(TaskToken& task, int64_t microseconds, TaskFunc* proc, void* clientData) override;

  void doEventLoop(char volatile* watchVariable = nullptr) override;
  void stopEventLoop(char volatile* watchVariable) override;

  EventTriggerId createEventTrigger(TaskFunc* eventHandlerProc) override;
  void deleteEventTrigger(EventTriggerId eventTriggerId) override;
  void triggerEvent(EventTriggerId eventTriggerId, void* clientData = nullptr) override;

  // One step: wait for a readable socket, a due alarm or a trigger (at most
  // maxDelayTime microseconds when non-zero), then handle at most one socket,
  // one trigger and one alarm.
  virtual void SingleStep(unsigned maxDelayTime = 0) = 0;

  static constexpr unsigned MAX_NUM_EVENT_TRIGGERS = 32;

 protected:
  BasicTaskScheduler0();

  // Ends the current wait of the loop at once; any thread.
  virtual void wakeUpLoop();

  // Handles at most one awaiting trigger, in round-robin order (step 7).
  void handleOneTrigger();
  bool triggersAwaitHandling() const { return fTriggersAwaitingHandling.load() != 0; }

  DelayQueue fDelayQueue;
  HandlerSet* fHandlers;
  int fLastHandledSocketNum;  // -1 = none

 private:
  // Called with the trigger lock held; releases it around the handler.
  void runTriggerHandlerUnlocked(unsigned triggerNum);

  Mutex fTriggerLock;
  // Written under the trigger lock; read without it to choose the wait.
  std::atomic<uint32_t> fTriggersAwaitingHandling;
  uint32_t fLastUsedTriggerMask;
  unsigned fLastUsedTriggerNum;  // trigger i has the mask 0x80000000 >> i
  TaskFunc* fTriggeredEventHandlers[MAX_NUM_EVENT_TRIGGERS];
  void* fTriggeredEventClientDatas[MAX_NUM_EVENT_TRIGGERS];
};
