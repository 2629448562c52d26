/*
 * Hands the host's callback the handle read back from the future, whose value field
 * KS_Asynch_Result::set filled before setting it; without a callback, update does nothing.
 */
#include "client/KS_Asynch_Result_Observer.h"

KS_Asynch_Result_Observer::KS_Asynch_Result_Observer(ks_asynch_result_callback_t callback,
                                                     void* userData)
    : callback_(callback), userData_(userData) {}

KS_Asynch_Result_Observer::~KS_Asynch_Result_Observer() = default;

void KS_Asynch_Result_Observer::update(const ACE_Future<ks_asynch_result_t*>& future) {
    if (callback_ == nullptr) return;
    ks_asynch_result_t* handle = nullptr;
    future.get(handle);  // set already: returns at once
    callback_(handle, userData_);
}
