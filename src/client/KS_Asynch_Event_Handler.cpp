#include "client/KS_Asynch_Event_Handler.h"

#include "client/KS_Asynch_Result.h"
#include "client/KS_CURL_Event_Handler.h"
#include "client/ka_client_ini.h"

int KS_Asynch_Event_Handler::handle_timeout(const ACE_Time_Value&, const void* handle) {
    release(const_cast<void*>(handle));
    return -1;  // the reactor calls handle_close
}

int KS_Asynch_Event_Handler::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
    delete this;
    return 0;
}

void KS_Asynch_Event_Handler::release(void* argument) {
    ks_asynch_result_t* handle = static_cast<ks_asynch_result_t*>(argument);
    if (handle->observer.get() != nullptr) handle->result->detach(handle->observer.get());
    handle->result->clear();
    const bool abandoned = handle->result->abandoned();
    handle->observer.reset();
    handle->result.reset();  // the outcome goes with the last reference
    delete handle;
    // Nobody waits for the transfer behind it any more: end it, so that it gives its handle
    // back to the pool (and what it holds, such as a login's password, goes) now rather than
    // never, when it has no time-out of its own.
    KS_CURL_Event_Handler* engine = KS_CURL_Event_Handler::instance();
    if (abandoned && engine != nullptr && ka_client_ini::onReactorThread()) engine->endAbandoned();
}
