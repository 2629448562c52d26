// Start-up of the REST client. One object builds, before main, the library initialiser
// (libcurl's global state, ACE, the reactor and its thread) and then the transfer engine, in
// that order; at exit it ends and joins the reactor thread before the engine's multi handle is
// cleaned up.
#include "client/KS_CURL_Event_Handler.h"
#include "client/ka_client_ini.h"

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

    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

private:
    ka_client_ini* ini_ = nullptr;
    KS_CURL_Event_Handler* engine_ = nullptr;
};

ClientProcess gProcess;

}  // namespace
