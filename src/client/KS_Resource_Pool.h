#pragma once
// A blocking pool of at most 16 handles (libcurl easy handles for KS_Resource_Pool<void>): the
// most recently returned free handle goes out first, a taker waits (for a bounded time) while
// all are out, and a
// handle that comes back is reset so that no option of its last transfer (a cookie, post data)
// outlives it. Handles are made on demand and cleaned up with the pool.
//
// Threads: take, full and the returns of handles from any thread, under the pool's mutex.
#include <ace/Condition_Thread_Mutex.h>
#include <ace/Containers_T.h>
#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Thread_Mutex.h>

#include <cstdio>

#include "client/KS_Resource.h"
#include "client/KS_Resource_Pool_Ptr.h"

// How a pool makes, resets and cleans up its handles.
template <typename T>
struct KS_Resource_Traits;

template <>
struct KS_Resource_Traits<void> {
    static void* create();
    static void reset(void* handle);
    static void destroy(void* handle);
};

template <typename T>
class KS_Resource_Pool {
public:
    static constexpr int kLimit = 16;

    // Creates a pool holding a reference to itself; the owner lets go with releaseSelf().
    static KS_Resource_Pool* create() {
        KS_Resource_Pool* pool = new KS_Resource_Pool();
        pool->self_ = new KS_Resource_Pool_Ptr<T>(pool);
        return pool;
    }

    // Drops the pool's reference to itself: the pool goes now, or when its last handle is back.
    static void releaseSelf(KS_Resource_Pool* pool) {
        KS_Resource_Pool_Ptr<T>* self = pool->self_;
        delete self;
    }

    virtual ~KS_Resource_Pool() {
        ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
        T* handle = nullptr;
        while (free_.pop(handle) == 0) KS_Resource_Traits<T>::destroy(handle);
    }

    // Takes a handle out, waiting at most waitMs milliseconds while all are out (0: no wait).
    // When the pool is full a notice goes to standard output once per episode of waiting (from
    // the first taker that waits to the moment none waits any more, when the number of waits
    // is told). A resource that is not out() means the pool stayed full and nothing was taken;
    // one without a handle, that none could be made.
    KS_Resource<T> take(int waitMs) {
        T* handle = nullptr;
        {
            ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
            if (counter_ == limit_ && waitMs > 0) {
                ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(waitMs / 1000, (waitMs % 1000) * 1000);
                if (waiting_ == 0 && episodeWaits_ == 0) {
                    std::printf("No more resources available. Waiting for somehow put resource back "
                                "(limit=%d, counter=%d)\n",
                                limit_, counter_);
                    std::fflush(stdout);
                }
                ++waiting_;
                ++episodeWaits_;
                while (counter_ == limit_ && available_.wait(&deadline) == 0) {
                }
                if (--waiting_ == 0) {
                    std::printf("Waited for a free transfer handle %d times (limit=%d)\n", episodeWaits_, limit_);
                    std::fflush(stdout);
                    episodeWaits_ = 0;
                }
            }
            if (counter_ == limit_) return KS_Resource<T>();
            if (free_.pop(handle) != 0) handle = nullptr;
            ++counter_;
        }
        if (handle == nullptr) handle = static_cast<T*>(KS_Resource_Traits<T>::create());
        return KS_Resource<T>(handle, *self_);
    }

    // Whether every handle is out.
    bool full() {
        ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
        return counter_ == limit_;
    }

    int out() {
        ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
        return counter_;
    }

    // Called by the last copy of a resource.
    void giveBack(T* handle) {
        if (handle != nullptr) KS_Resource_Traits<T>::reset(handle);
        ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
        if (handle != nullptr) free_.push(handle);
        --counter_;
        available_.broadcast();
    }

private:
    KS_Resource_Pool() : available_(mutex_) {}

    int counter_ = 0;
    int limit_ = kLimit;
    int waiting_ = 0;       // takers waiting now
    int episodeWaits_ = 0;  // waits since the current episode began
    ACE_Thread_Mutex mutex_;
    ACE_Condition_Thread_Mutex available_;
    ACE_Unbounded_Stack<T*> free_;
    KS_Resource_Pool_Ptr<T>* self_ = nullptr;
};
