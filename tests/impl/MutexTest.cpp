#include "impl/Mutex.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "impl/LockProbe.h"
#include "transport/eventloop/HeldLocks.h"

#include <string>
#include <vector>

using kestrova::media::Cond;
using kestrova::media::EngineMutex;
using kestrova::media::Mutex;
using kestrova::media::MutexGuard;

// Creation failures are made by standing in for two POSIX calls; they fail
// only once a death test's child has asked for it.
namespace {
bool failMutexAttrType = false;
bool failCondInit = false;
}  // namespace

extern "C" int pthread_mutexattr_settype(pthread_mutexattr_t* attr, int type) {
    if (failMutexAttrType) return EINVAL;
    using Real = int (*)(pthread_mutexattr_t*, int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_mutexattr_settype"));
    return real(attr, type);
}

extern "C" int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
    if (failCondInit) return ENOMEM;
    using Real = int (*)(pthread_cond_t*, const pthread_condattr_t*);
    static Real real =
        reinterpret_cast<Real>(dlvsym(RTLD_NEXT, "pthread_cond_init", "GLIBC_2.3.2"));
    return real(cond, attr);
}

namespace {

TEST(Mutex, IsRecursiveAndYieldsOnlyAfterAsManyUnlocks) {
    Mutex mutex;
    EXPECT_EQ(mutex.lock(), 0);
    EXPECT_EQ(mutex.lock(), 0);
    EXPECT_TRUE(isLockedElsewhere(mutex));
    EXPECT_EQ(mutex.unlock(), 0);
    EXPECT_TRUE(isLockedElsewhere(mutex));
    EXPECT_EQ(mutex.unlock(), 0);
    EXPECT_FALSE(isLockedElsewhere(mutex));
}

TEST(Mutex, SecondThreadBlocksUntilHolderHasUnlocked) {
    Mutex mutex;
    std::atomic<bool> acquired{false};
    mutex.lock();
    std::thread other([&] {
        mutex.lock();
        acquired = true;
        mutex.unlock();
    });
    // The holder still has it, so the other thread cannot have got in.
    EXPECT_FALSE(acquired);
    mutex.unlock();
    other.join();
    EXPECT_TRUE(acquired);
}

TEST(MutexGuard, ReleasedEarlyThenDestroyedUnlocksExactlyOnce) {
    Mutex mutex;
    mutex.lock();  // one level held outside the guard
    {
        MutexGuard guard(&mutex);
        EXPECT_EQ(guard.release(), 0);
    }
    EXPECT_TRUE(isLockedElsewhere(mutex));  // the outer level is still there
    mutex.unlock();
    EXPECT_FALSE(isLockedElsewhere(mutex));
}

TEST(MutexGuard, ReleaseWhenNotHeldDoesNothing) {
    Mutex mutex;
    MutexGuard guard(&mutex);
    EXPECT_EQ(guard.release(), 0);
    mutex.lock();
    EXPECT_EQ(guard.release(), 0);  // must not undo the lock taken above
    EXPECT_TRUE(isLockedElsewhere(mutex));
    mutex.unlock();
}

TEST(MutexGuard, AcquireWhileHeldDoesNotLockTwice) {
    Mutex mutex;
    {
        MutexGuard guard(&mutex);
        EXPECT_EQ(guard.acquire(), 0);
        EXPECT_TRUE(isLockedElsewhere(mutex));
    }
    EXPECT_FALSE(isLockedElsewhere(mutex));
}

TEST(MutexGuard, CanBeReacquiredAfterRelease) {
    Mutex mutex;
    MutexGuard guard(&mutex);
    guard.release();
    EXPECT_FALSE(isLockedElsewhere(mutex));
    EXPECT_EQ(guard.acquire(), 0);
    EXPECT_TRUE(isLockedElsewhere(mutex));
}

TEST(Cond, WaitReleasesTheMutexAndReturnsAfterSignal) {
    Cond cond;
    bool waiting = false;
    bool go = false;
    bool done = false;
    // A signal with no waiter is lost; the waiter below must not see it.
    EXPECT_EQ(cond.signal(), 0);
    std::thread waiter([&] {
        cond.lock();
        waiting = true;
        while (!go) cond.wait();
        done = true;
        cond.unlock();
    });
    // Once we hold the mutex after the waiter set its flag, it sits in wait().
    for (;;) {
        MutexGuard guard(&cond);
        if (waiting) break;
        guard.release();
        std::this_thread::yield();
    }
    {
        MutexGuard guard(&cond);
        EXPECT_FALSE(done);
        go = true;
        EXPECT_EQ(cond.signal(), 0);
    }
    waiter.join();
    EXPECT_TRUE(done);
}

class LockCreationDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The build under test defines NDEBUG; creation failures must abort anyway.
TEST_F(LockCreationDeathTest, MutexCreationFailureAborts) {
    EXPECT_DEATH(
        {
            failMutexAttrType = true;
            Mutex mutex;
        },
        "impl/Mutex.*kestrova::media::Mutex::init\\(\\).*Assertion `ret != -1' failed");
}

TEST_F(LockCreationDeathTest, CondCreationFailureAborts) {
    EXPECT_DEATH(
        {
            failCondInit = true;
            Cond cond;
        },
        "impl/Mutex.*kestrova::media::Cond::Cond\\(\\).*Assertion `ret != -1' failed");
}

// The lock rule's books: holds of an engine lock count per thread (a plain
// Mutex does not), work queued under them runs in order once the last one is
// released, and work queued while that runs joins the same run in order.
TEST(EngineMutexTest, WorkQueuedUnderEngineLocksRunsInOrderAfterTheLastRelease) {
    EngineMutex outer;
    EngineMutex inner;
    Mutex plain;
    std::vector<std::string> ran;
    {
        MutexGuard plainGuard(&plain);
        EXPECT_EQ(HeldLocks::count(), 0);
        HeldLocks::runWhenFree([&] { ran.push_back("now"); });
        EXPECT_EQ(ran, std::vector<std::string>{"now"});
    }
    ran.clear();
    {
        MutexGuard a(&outer);
        HeldLocks::runWhenFree([&] {
            ran.push_back("first");
            // A callback that takes and releases a lock and logs meanwhile.
            MutexGuard again(&inner);
            HeldLocks::runWhenFree([&] { ran.push_back("third"); });
        });
        {
            MutexGuard b(&inner);
            MutexGuard recursive(&outer);
            EXPECT_EQ(HeldLocks::count(), 3);
            HeldLocks::runWhenFree([&] { ran.push_back("second"); });
        }
        EXPECT_TRUE(ran.empty()) << "ran while a lock was still held";
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(HeldLocks::count(), 0);
    // The count is the thread's own.
    MutexGuard held(&outer);
    int elsewhere = -1;
    std::thread other([&] { elsewhere = HeldLocks::count(); });
    other.join();
    EXPECT_EQ(elsewhere, 0);
}

#if KS_CHECK_LOCK_RULE
TEST(EngineMutexDeathTest, HostCallbackUnderAnEngineLockAborts) {
    EXPECT_DEATH(
        {
            EngineMutex lock;
            MutexGuard guard(&lock);
            HeldLocks::checkNoneHeld("on_frame");
        },
        "lock rule broken: host callback on_frame called while 1 engine lock");
    HeldLocks::checkNoneHeld("on_frame");  // no lock: nothing happens
}
#endif

}  // namespace
