#pragma once
// The transport's recursive lock (the scheduler's trigger lock and the global
// lock of the network helpers). Any thread.

#include <pthread.h>

class Mutex {
 public:
  explicit Mutex(bool lockAtConstruction = false);
  ~Mutex();
  Mutex(Mutex const&) = delete;
  Mutex& operator=(Mutex const&) = delete;

  void lock();
  void unlock();

 private:
  pthread_mutex_t* fMutex;
  bool fLockedAtConstruction;
};
