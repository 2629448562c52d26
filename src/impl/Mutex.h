#pragma once
// The media engine's locks: a recursive mutex, the engine lock (a recursive
// mutex that obeys the lock rule), a mutex with a condition variable, and a
// scoped guard. Thin wrappers over POSIX threads; any thread. Creating a lock
// that the system cannot provide aborts the process.
//
// The lock rule: no host callback (log, state, frame, audio, stream,
// recording status, cache range) runs while an engine lock is held. Every
// lock that guards a producer's or a session's state and may be held where
// log text is produced is an EngineMutex: each hold is counted for the
// holding thread (HeldLocks), log text produced meanwhile is queued and
// reaches the host, in order, once the thread's last engine lock is
// released, and the bridge to the host checks the count before every other
// callback. A plain Mutex is for locks that are held around a delivery on
// purpose (one consumer's play step) or never near the host.

#include <pthread.h>

namespace kestrova {
namespace media {

// Recursive: the holder may lock again and must unlock as often.
class Mutex {
public:
    Mutex();
    virtual ~Mutex();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // POSIX results, 0 on success.
    int lock();
    int unlock();

    // Whether holds of this lock are counted under the lock rule.
    bool isEngineLock() const { return engineLock_; }

    // The POSIX object, for code that must hand it to POSIX calls.
    pthread_mutex_t* native_handle() const { return mutex_; }

protected:
    struct EngineLockTag {};
    explicit Mutex(EngineLockTag);
    void init();
    void destroy();

private:
    pthread_mutex_t* mutex_;
    bool engineLock_ = false;
};

// The engine lock: a recursive Mutex whose holds count under the lock rule.
class EngineMutex : public Mutex {
public:
    EngineMutex() : Mutex(EngineLockTag()) {}
};

// A mutex with one condition variable that always waits with that mutex.
class Cond : public Mutex {
public:
    Cond();
    ~Cond() override;

    // Wakes one waiter; without a waiter the signal is lost.
    int signal();
    // The caller holds the mutex exactly once. Wake-ups may be spurious:
    // re-test the predicate in a loop.
    int wait();

private:
    pthread_cond_t cond_;
};

// Holds a mutex for a scope; release() lets go early (e.g. around a
// callback) and acquire() takes it again.
class MutexGuard {
public:
    explicit MutexGuard(Mutex* mutex);
    virtual ~MutexGuard();

    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

    // Locks unless this guard already holds the mutex (then returns 0), so
    // one release always balances it.
    int acquire();
    // Unlocks when held; otherwise does nothing and returns 0.
    int release();

private:
    Mutex* mutex_;
    bool locked_;
};

}  // namespace media
}  // namespace kestrova
