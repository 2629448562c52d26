/*
 * Sets up and tears down what one client's transfers have in common. libcurl gets two static
 * callbacks with this object as their user pointer, so its use of the shared cookies comes back
 * here to take a mutex in locks_.
 */
#include "client/ks_client_context.h"

#include <cstring>

#include "ks_common.h"

ks_client_context::ks_client_context(const ks_client_config_t& config)
    : share_(curl_share_init()),
      pool_(KS_Resource_Pool<void>::create()),
      config_(static_cast<ks_client_config_t*>(ks_malloc(sizeof(ks_client_config_t), nullptr))) {
    std::memcpy(config_, &config, sizeof config);
    config_->host[sizeof config_->host - 1] = '\0';
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

ks_client_context::~ks_client_context() {
    // The pool goes first, since curl_share_cleanup refuses to free a share that an easy handle
    // still uses.
    KS_Resource_Pool<void>::releaseSelf(pool_);
    curl_share_setopt(share_, CURLSHOPT_UNSHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_cleanup(share_);
    ks_free(config_);
}

// Each kind of data has its own mutex; the access argument is ignored, so readers exclude each
// other too.
void ks_client_context::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<ks_client_context*>(self)->locks_[data].lock();
}

void ks_client_context::unlock(CURL*, curl_lock_data data, void* self) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<ks_client_context*>(self)->locks_[data].unlock();
}
