#pragma once
// The event loop's abstract interface: delayed tasks, background reading of
// sockets and event triggers. Delayed tasks and read handling belong to the
// thread that runs doEventLoop; only the three event-trigger operations and
// stopEventLoop may be called from other threads.

#include <cstdint>

typedef void TaskFunc(void* clientData);
typedef void* TaskToken;  // 0 = none
typedef uint32_t EventTriggerId;  // exactly one bit set; 0 = no trigger

class TaskScheduler {
 public:
  // Readiness condition passed to background handlers (only "readable" is used).
  enum { SOCKET_READABLE = 2 };
  typedef void BackgroundHandlerProc(void* clientData, int mask);

  virtual ~TaskScheduler() = default;

  // A negative delay counts as 0. Returns a token for unscheduling.
  virtual TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) = 0;
  // Removes the task (nothing when it is gone) and sets the token to 0.
  virtual void unscheduleDelayedTask(TaskToken& prevTask) = 0;
  virtual void rescheduleDelayedTask(TaskToken& task, int64_t microseconds, TaskFunc* proc,
                                     void* clientData) = 0;

  // Negative socket numbers are ignored.
  virtual void turnOnBackgroundReadHandling(int socketNum, BackgroundHandlerProc* handlerProc,
                                            void* clientData) = 0;
  virtual void turnOffBackgroundReadHandling(int socketNum) = 0;

  // Runs steps until *watchVariable is non-zero (forever when it is null).
  virtual void doEventLoop(char volatile* watchVariable = nullptr) = 0;

  // Any thread: sets *watchVariable to 1 and ends the loop's current wait at
  // once, so that doEventLoop(watchVariable) returns without waiting for
  // traffic or a timer. Use it (not a plain store) to stop a loop from
  // another thread.
  virtual void stopEventLoop(char volatile* watchVariable);

  // Any thread. Returns 0 when every trigger is in use.
  virtual EventTriggerId createEventTrigger(TaskFunc* eventHandlerProc) = 0;
  virtual void deleteEventTrigger(EventTriggerId eventTriggerId) = 0;
  // Any thread. The handler runs once on the loop thread with the latest client data.
  virtual void triggerEvent(EventTriggerId eventTriggerId, void* clientData = nullptr) = 0;

 protected:
  TaskScheduler() = default;
  TaskScheduler(TaskScheduler const&) = delete;
  TaskScheduler& operator=(TaskScheduler const&) = delete;
};
