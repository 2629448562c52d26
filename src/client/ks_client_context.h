#pragma once
// One REST client's context: the server configuration, a cookie store shared by all of the
// context's transfers (a libcurl share handle with lock callbacks, since transfers on the
// reactor thread and token look-ups on submitting threads use it at once) and the pool of at
// most 16 easy handles. Held through counted references: the host's ks_client_t, every
// transfer in flight and every request continuation.
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Refcounted_Auto_Ptr.h>
#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include "client/KS_Resource_Pool.h"
#include "ks_client.h"

class ks_client_context {
public:
    explicit ks_client_context(const ks_client_config_t& config);
    ~ks_client_context();
    ks_client_context(const ks_client_context&) = delete;
    ks_client_context& operator=(const ks_client_context&) = delete;

    CURLSH* share() const { return share_; }
    KS_Resource_Pool<void>* pool() const { return pool_; }
    const ks_client_config_t& config() const { return *config_; }

    // How long a request waits for a transfer handle while all 16 are out before it fails.
    static constexpr int kPoolWaitMs = 30000;
    int poolWaitMs() const { return poolWaitMs_.load(std::memory_order_relaxed); }
    void setPoolWaitMs(int milliseconds) { poolWaitMs_.store(milliseconds, std::memory_order_relaxed); }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);

    CURLSH* share_;
    KS_Resource_Pool<void>* pool_;
    ks_client_config_t* config_;
    std::mutex locks_[CURL_LOCK_DATA_LAST];
    std::atomic<int> poolWaitMs_{kPoolWaitMs};
};

using ks_client_context_ref = ACE_Refcounted_Auto_Ptr<ks_client_context, ACE_Recursive_Thread_Mutex>;

// The C handle: a heap-held counted reference to the context.
struct ks_client_t : ks_client_context_ref {
    explicit ks_client_t(ks_client_context* context) : ks_client_context_ref(context) {}
};
