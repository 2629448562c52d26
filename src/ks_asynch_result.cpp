// The C functions of the asynchronous results: creation, callbacks, waiting and the release,
// which is handed to the reactor thread so that it never overlaps a delivery.
#include <ace/Reactor.h>

#include <chrono>

#include "client/KS_Asynch_Event_Handler.h"
#include "client/KS_Asynch_Result.h"
#include "client/ka_client_ini.h"
#include "ks_client.h"

ks_asynch_result_t* ks_asynch_result_new(void) {
    ks_asynch_result_t* handle = new ks_asynch_result_t;
    handle->result = KS_Asynch_Result_Ref(new KS_Asynch_Result(handle));
    return handle;
}

void ks_asynch_result_set_callback(ks_asynch_result_t* handle, ks_asynch_result_callback_t callback,
                                   void* user_data) {
    if (handle == nullptr) return;
    // The old observer leaves the future before it is freed.
    if (handle->observer.get() != nullptr) handle->result->detach(handle->observer.get());
    KS_Asynch_Result_Observer* observer = new KS_Asynch_Result_Observer(callback, user_data);
    handle->observer.reset(observer);
    handle->result->attach(observer);  // runs the callback now when the outcome is there
}

int ks_asynch_result_ready(ks_asynch_result_t* handle) {
    return handle != nullptr && handle->result->delivered() ? 1 : 0;
}

ks_result_t* ks_asynch_result_wait(ks_asynch_result_t* handle, int milliseconds) {
    if (handle == nullptr) return nullptr;
    if (!handle->result->waitFor(std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds)))
        return nullptr;
    return handle->value;
}

void ks_asynch_result_free(ks_asynch_result_t* handle) {
    if (handle == nullptr) return;
    ACE_Reactor* reactor = ka_client_ini::reactor();
    KS_Asynch_Event_Handler* release = new KS_Asynch_Event_Handler();
    if (reactor != nullptr && reactor->schedule_timer(release, handle, ACE_Time_Value::zero) != -1) return;
    delete release;
    KS_Asynch_Event_Handler::release(handle);
}
