// Start-up of the REST client and its asynchronous results. One object builds, before main, the
// library initialiser (libcurl's global state, ACE, the reactor and its thread) and then the
// transfer engine, in that order; at exit it ends and joins the reactor thread before the
// engine's multi handle is cleaned up. The process-wide session texts live here too, so that
// they stay valid until the reactor thread has ended.
#include <ace/Reactor.h>

#include <chrono>
#include <mutex>
#include <string>

#include "client/KS_Asynch_Event_Handler.h"
#include "client/KS_Asynch_Result.h"
#include "client/KS_CURL_Event_Handler.h"
#include "client/ka_client_ini.h"
#include "ks_client.h"
#include "ks_client_internal.h"

namespace {

class ClientProcess {
public:
    ClientProcess() {
        ini_ = new ka_client_ini();  // deleted by ACE's exit processing
        engine_ = new KS_CURL_Event_Handler(ka_client_ini::reactor());
    }

    ~ClientProcess() {
        ini_->stop();
        // An exit from the reactor thread itself leaves the engine to the dying process.
        if (!ka_client_ini::onReactorThread()) delete engine_;
    }

    std::mutex mutex;
    std::string sessionId;
    std::string token;
    std::string caFile;

private:
    ka_client_ini* ini_ = nullptr;
    KS_CURL_Event_Handler* engine_ = nullptr;
};

ClientProcess gProcess;

}  // namespace

void ks_client_set_session(const char* session_id, const char* token) {
    std::lock_guard<std::mutex> lock(gProcess.mutex);
    gProcess.sessionId = session_id ? session_id : "";
    gProcess.token = token ? token : "";
}

void ks_client_session(std::string* session_id, std::string* token) {
    std::lock_guard<std::mutex> lock(gProcess.mutex);
    *session_id = gProcess.sessionId;
    *token = gProcess.token;
}

void ks_client_set_test_ca_file(const char* path) {
    std::lock_guard<std::mutex> lock(gProcess.mutex);
    gProcess.caFile = path ? path : "";
}

std::string ks_client_test_ca_file() {
    std::lock_guard<std::mutex> lock(gProcess.mutex);
    return gProcess.caFile;
}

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
