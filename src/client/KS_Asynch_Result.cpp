#include "client/KS_Asynch_Result.h"

#include <condition_variable>
#include <mutex>

#include "ks_common.h"

namespace {

// Wakes one waiting thread when the future is set.
class Waiter : public ACE_Future_Observer<ks_asynch_result_t*> {
public:
    void update(const ACE_Future<ks_asynch_result_t*>&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        woken_.notify_all();
    }

    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return woken_.wait_for(lock, timeout, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool done_ = false;
};

}  // namespace

KS_Asynch_Result::KS_Asynch_Result(ks_asynch_result_t* handle) : handle_(handle) {}

KS_Asynch_Result::~KS_Asynch_Result() {
    if (outcome_ != nullptr) ks_result_free(outcome_);
}

void KS_Asynch_Result::set(ks_result_t* outcome) {
    if (outcome_ != nullptr) {
        ks_result_free(outcome);
        return;
    }
    outcome_ = outcome;
    if (handle_ == nullptr) return;
    handle_->value = outcome;
    delivered_.store(true, std::memory_order_release);
    ACE_Future<ks_asynch_result_t*>::set(handle_);
}

void KS_Asynch_Result::clear() { handle_ = nullptr; }

bool KS_Asynch_Result::waitFor(std::chrono::milliseconds timeout) {
    if (delivered()) return true;
    if (timeout.count() <= 0) return false;
    Waiter waiter;
    attach(&waiter);  // runs update at once when the future is already set
    bool done = waiter.waitFor(timeout);
    detach(&waiter);  // under the future's mutex: no update runs on it after this
    return done;
}
