#pragma once
// The future behind one ks_asynch_result_t. Its value is the handle itself; the outcome it owns
// is written into the handle when it arrives. Shared by the handle and, while the request is in
// flight, by the request's result handler, so it outlives whichever lets go first.
//
// Threads: set() and clear() run on the reactor thread only (so a release never overlaps a
// delivery); delivered() and waitFor() on any thread. Waiting goes through an observer, so that
// every access to the future's state happens under the future's own mutex.
#include <ace/Future.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Refcounted_Auto_Ptr.h>

#include <atomic>
#include <chrono>

#include "client/KS_Asynch_Result_Observer.h"
#include "ks_client.h"

class KS_Asynch_Result : public ACE_Future<ks_asynch_result_t*> {
public:
    explicit KS_Asynch_Result(ks_asynch_result_t* handle);
    virtual ~KS_Asynch_Result();
    KS_Asynch_Result(const KS_Asynch_Result&) = delete;
    KS_Asynch_Result& operator=(const KS_Asynch_Result&) = delete;

    // Takes ownership of outcome. While the handle is there, writes the outcome into it and sets
    // the future (observers run, waiters wake); a released handle only stores it. A second
    // delivery is freed and changes nothing.
    void set(ks_result_t* outcome);
    // Drops the back pointer to the handle (its release).
    void clear();

    bool delivered() const { return delivered_.load(std::memory_order_acquire); }
    // Released by its caller before any outcome came (reactor thread only, like clear()).
    bool abandoned() const { return handle_ == nullptr && outcome_ == nullptr; }
    // Blocks until the outcome is delivered or the time has passed; true when delivered.
    bool waitFor(std::chrono::milliseconds timeout);

private:
    ks_asynch_result_t* handle_;
    ks_result_t* outcome_ = nullptr;
    std::atomic<bool> delivered_{false};
};

using KS_Asynch_Result_Ref = ACE_Refcounted_Auto_Ptr<KS_Asynch_Result, ACE_Recursive_Thread_Mutex>;
using KS_Asynch_Result_Observer_Ref =
    ACE_Refcounted_Auto_Ptr<KS_Asynch_Result_Observer, ACE_Recursive_Thread_Mutex>;

// The C handle: created by ks_asynch_result_new, deleted by its release on the reactor thread.
struct ks_asynch_result_t {
    KS_Asynch_Result_Ref result;
    KS_Asynch_Result_Observer_Ref observer;  // empty until a callback is attached
    ks_result_t* value = nullptr;            // the outcome once delivered (owned by result)
};
