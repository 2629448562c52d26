#include "impl/Mutex.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "transport/eventloop/HeldLocks.h"

namespace kestrova {
namespace media {

namespace {

// A lock that cannot be created leaves the engine unable to run at all, so
// this aborts in every build, NDEBUG or not, with the assertion's usual text.
[[noreturn]] void creationFailed(unsigned line, const char* function) {
    fprintf(stderr, "%s: impl/Mutex.cpp:%u: %s: Assertion `ret != -1' failed.\n",
            program_invocation_short_name, line, function);
    abort();
}

}  // namespace

Mutex::Mutex() : mutex_(nullptr) { init(); }

Mutex::Mutex(EngineLockTag) : mutex_(nullptr), engineLock_(true) { init(); }

Mutex::~Mutex() { destroy(); }

void Mutex::init() {
    mutex_ = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
    if (mutex_ == nullptr) creationFailed(__LINE__, __PRETTY_FUNCTION__);
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) creationFailed(__LINE__, __PRETTY_FUNCTION__);
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0)
        creationFailed(__LINE__, __PRETTY_FUNCTION__);
    if (pthread_mutex_init(mutex_, &attr) != 0) creationFailed(__LINE__, __PRETTY_FUNCTION__);
    pthread_mutexattr_destroy(&attr);
}

void Mutex::destroy() {
    if (mutex_ == nullptr) return;
    pthread_mutex_destroy(mutex_);
    free(mutex_);
    mutex_ = nullptr;
}

int Mutex::lock() {
    int result = pthread_mutex_lock(mutex_);
    if (result == 0 && engineLock_) HeldLocks::enter();
    return result;
}

int Mutex::unlock() {
    int result = pthread_mutex_unlock(mutex_);
    // After the release: what the hold queued for the host runs unlocked.
    if (result == 0 && engineLock_) HeldLocks::leave();
    return result;
}

Cond::Cond() {
    if (pthread_cond_init(&cond_, nullptr) != 0) creationFailed(__LINE__, __PRETTY_FUNCTION__);
}

Cond::~Cond() { pthread_cond_destroy(&cond_); }

int Cond::signal() { return pthread_cond_signal(&cond_); }

int Cond::wait() { return pthread_cond_wait(&cond_, native_handle()); }

MutexGuard::MutexGuard(Mutex* mutex) : mutex_(mutex), locked_(false) { acquire(); }

MutexGuard::~MutexGuard() { release(); }

int MutexGuard::acquire() {
    if (locked_) return 0;
    locked_ = true;
    return mutex_->lock();
}

int MutexGuard::release() {
    if (!locked_) return 0;
    locked_ = false;
    return mutex_->unlock();
}

}  // namespace media
}  // namespace kestrova
