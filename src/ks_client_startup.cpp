// Start-up of the REST client. One object builds, before main (or when the library is loaded),
// the library initialiser (libcurl's global state, ACE, the reactor and its thread) and then the
// transfer engine, in that order. It goes with the library, at exit or when a host unloads the
// library: it ends and joins the reactor thread, deletes the engine (its multi handle and its
// registrations with the reactor) and then the initialiser, which frees the reactor. Nothing is
// left registered with libraries that stay loaded.
//
// In a child of fork() the objects are the parent's (the reactor thread was not copied, its
// token may be held, the transfers' sockets are shared with the parent): the child's exit
// leaves them as they are, so it neither waits for a thread it does not have nor touches state
// a thread of the parent held at the fork.
#include <string>

#include "client/KS_CURL_Event_Handler.h"
#include "client/ka_client_ini.h"
#include "ks_client_internal.h"

namespace {

class ClientProcess {
public:
    ClientProcess() {
        // Built before the reactor thread starts, so that they outlive it.
        std::string sessionId, token;
        ks_client_session(&sessionId, &token);
        ini_ = new ka_client_ini();
        engine_ = new KS_CURL_Event_Handler(ka_client_ini::reactor());
    }

    ~ClientProcess() {
        if (ka_client_ini::forkedChild()) return;
        ini_->stop();
        // An exit from the reactor thread itself leaves the engine and the reactor to the dying
        // process: the thread is still inside the loop's dispatch.
        if (ka_client_ini::onReactorThread()) return;
        delete engine_;
        engine_ = nullptr;
        delete ini_;
        ini_ = nullptr;
    }

    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

private:
    ka_client_ini* ini_ = nullptr;
    KS_CURL_Event_Handler* engine_ = nullptr;
};

ClientProcess gProcess;

}  // namespace
