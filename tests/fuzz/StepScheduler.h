#pragma once
// The event loop of a fuzz target, stepped by the target itself so that no
// input ever waits for a socket or a clock: it keeps the read handlers the
// kit turns on and calls one when the target says its connection is
// readable; delayed tasks run when due, one per step as in the real loop.
// Used only on the fuzzing thread.

#include "transport/eventloop/BasicTaskScheduler0.h"

class StepScheduler : public BasicTaskScheduler0 {
public:
  StepScheduler() = default;

  void turnOnBackgroundReadHandling(int socketNum, BackgroundHandlerProc* handlerProc,
                                    void* clientData) override {
    if (socketNum >= 0) fHandlers->assignHandler(socketNum, handlerProc, clientData);
  }
  void turnOffBackgroundReadHandling(int socketNum) override {
    if (socketNum >= 0) fHandlers->clearHandler(socketNum);
  }

  // Calls the read handler of the socket, as the loop does when it is
  // readable; false when none is on.
  bool handleReadable(int socketNum) {
    HandlerDescriptor* handler = fHandlers->lookupHandler(socketNum);
    if (handler == nullptr || handler->handlerProc == nullptr) return false;
    (*handler->handlerProc)(handler->clientData, SOCKET_READABLE);
    return true;
  }

  // Runs at most one due task.
  void SingleStep(unsigned /*maxDelayTime*/ = 0) override { fDelayQueue.handleAlarm(); }

  // Runs every task that is due, including those the tasks themselves
  // schedule for now.
  void runDueTasks() {
    while (fDelayQueue.timeToNextAlarm() == DelayInterval::zero()) fDelayQueue.handleAlarm();
  }
};
