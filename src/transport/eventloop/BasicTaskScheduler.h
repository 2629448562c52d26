#pragma once
// The concrete scheduler. It waits with poll(), so socket numbers above 1023
// work, and it watches a wake-up descriptor of its own (not in the handler
// set) through which triggerEvent and stopEventLoop end the current wait at
// once. Loop thread, except the operations BasicTaskScheduler0 allows.

#include <poll.h>

#include <vector>

#include "transport/eventloop/BasicTaskScheduler0.h"

class BasicTaskScheduler : public BasicTaskScheduler0 {
 public:
  // Owned by the caller; deleted with delete. Null (errno set) when the
  // wake-up descriptor cannot be had, for example when the process is out
  // of descriptors.
  static BasicTaskScheduler* createNew();
  ~BasicTaskScheduler() override;

  void SingleStep(unsigned maxDelayTime = 0) override;

  void turnOnBackgroundReadHandling(int socketNum, BackgroundHandlerProc* handlerProc,
                                    void* clientData) override;
  void turnOffBackgroundReadHandling(int socketNum) override;

  // One more than the highest registered socket (only the top is trimmed
  // when sockets are turned off).
  int maxNumSockets() const { return fMaxNumSockets; }

 protected:
  BasicTaskScheduler();
  void wakeUpLoop() override;

 private:
  bool isInReadSet(int socketNum) const;
  void rebuildPollSet();
  void handleOneSocket();

  int fMaxNumSockets;
  std::vector<bool> fReadSet;  // by socket number
  int fWakeFd;
  std::vector<struct pollfd> fPollFds;  // the wake-up descriptor first
  bool fPollFdsStale;
  std::vector<bool> fReadable;  // by socket number, the result of the last wait
};
