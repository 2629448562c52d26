#include "client/KS_Asynch_Delivery.h"

#include <ace/Reactor.h>

#include "client/ka_client_ini.h"
#include "ks_common.h"

KS_Asynch_Delivery::KS_Asynch_Delivery(const KS_Asynch_Result_Ref& result, ks_result_t* outcome)
    : result_(result), outcome_(outcome) {}

KS_Asynch_Delivery::~KS_Asynch_Delivery() {
    if (outcome_ != nullptr) ks_result_free(outcome_);
}

void KS_Asynch_Delivery::post(const KS_Asynch_Result_Ref& result, ks_result_t* outcome) {
    KS_Asynch_Delivery* delivery = new KS_Asynch_Delivery(result, outcome);
    ACE_Reactor* reactor = ka_client_ini::reactor();
    if (reactor != nullptr && reactor->schedule_timer(delivery, nullptr, ACE_Time_Value::zero) != -1) return;
    // No event loop (it could not open, or exit has ended it): set here, on the caller's thread,
    // so that a waiter still learns the outcome.
    delivery->handle_timeout(ACE_Time_Value::zero, nullptr);
    delete delivery;
}

int KS_Asynch_Delivery::handle_timeout(const ACE_Time_Value&, const void*) {
    ks_result_t* outcome = outcome_;
    outcome_ = nullptr;
    result_->set(outcome);
    return -1;
}

int KS_Asynch_Delivery::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
    delete this;
    return 0;
}
