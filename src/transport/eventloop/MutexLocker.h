#pragma once
// Holds a transport Mutex for a scope. Any thread.

#include "transport/eventloop/Mutex.h"

// Holds a transport Mutex for a scope.
class MutexLocker {
 public:
  explicit MutexLocker(Mutex& mutex) : fMutex(mutex) { fMutex.lock(); }
  ~MutexLocker() { fMutex.unlock(); }
  MutexLocker(MutexLocker const&) = delete;
  MutexLocker& operator=(MutexLocker const&) = delete;

 private:
  Mutex& fMutex;
};
