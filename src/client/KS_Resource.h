#pragma once
// One handle out of a KS_Resource_Pool; copies share it. When the last copy goes, the handle
// returns to its pool (which wakes the waiting takers). Copies may be made and dropped on any
// thread. A resource without a handle (the pool could not make one) still counts as out until
// it goes.
#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>

#include "client/KS_Resource_Pool_Ptr.h"

template <typename T>
class KS_Resource {
public:
    KS_Resource() = default;
    KS_Resource(T* handle, const KS_Resource_Pool_Ptr<T>& pool)
        : counts_(new Counts), handle_(handle), pool_(pool) {}

    KS_Resource(const KS_Resource& other) : handle_(other.handle_), pool_(other.pool_) {
        if (other.counts_ == nullptr) return;
        ACE_Guard<ACE_Thread_Mutex> guard(other.counts_->mutex);
        if (other.counts_->strong == -1) {  // already returned: the copy is empty
            handle_ = nullptr;
            return;
        }
        ++other.counts_->strong;
        ++other.counts_->records;
        counts_ = other.counts_;
    }

    KS_Resource& operator=(const KS_Resource& other) {
        if (this != &other) {
            KS_Resource copy(other);
            drop();
            counts_ = copy.counts_;
            handle_ = copy.handle_;
            pool_ = copy.pool_;
            copy.counts_ = nullptr;
        }
        return *this;
    }

    virtual ~KS_Resource() { drop(); }

    T* get() const { return handle_; }
    bool out() const { return counts_ != nullptr; }

private:
    struct Counts {
        int strong = 1;
        int records = 1;
        ACE_Thread_Mutex mutex;
    };

    void drop() {
        if (counts_ == nullptr) return;
        bool giveBack = false;
        bool freeCounts = false;
        {
            ACE_Guard<ACE_Thread_Mutex> guard(counts_->mutex);
            if (--counts_->strong == 0) {
                counts_->strong = -1;
                giveBack = true;
            }
            freeCounts = --counts_->records == 0;
        }
        if (giveBack) pool_->giveBack(handle_);
        if (freeCounts) delete counts_;
        counts_ = nullptr;
        handle_ = nullptr;
    }

    Counts* counts_ = nullptr;
    T* handle_ = nullptr;
    KS_Resource_Pool_Ptr<T> pool_;
};
