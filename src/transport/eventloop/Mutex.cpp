/*
 * Wraps a recursive pthread mutex: the owning thread may lock it again and must unlock it as
 * often.
 */
#include "transport/eventloop/Mutex.h"

#include <cstdlib>

Mutex::Mutex(bool lockAtConstruction)
    : fMutex(new pthread_mutex_t), fLockedAtConstruction(lockAtConstruction) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (pthread_mutex_init(fMutex, &attr) != 0) std::abort();
  pthread_mutexattr_destroy(&attr);
  // The destructor releases this hold, so the thread that constructed the object must also destroy
  // it.
  if (fLockedAtConstruction) lock();
}

Mutex::~Mutex() {
  if (fLockedAtConstruction) unlock();
  pthread_mutex_destroy(fMutex);
  delete fMutex;
}

void Mutex::lock() { pthread_mutex_lock(fMutex); }

void Mutex::unlock() { pthread_mutex_unlock(fMutex); }
