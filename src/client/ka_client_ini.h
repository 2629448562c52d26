#pragma once
// The client library's start-up: libcurl's global state, ACE, the process-wide reactor (epoll,
// so any descriptor number works) and the one thread that runs it. Created once, before main
// (or when the library is loaded), by the client's start-up unit, which also deletes it when
// the library goes: at exit or at unload. Nothing of it is registered with ACE's own exit
// processing, since ACE stays loaded after the library is unloaded. stop() lets the reactor
// thread run the work already handed to it, then ends and joins it; the destructor then takes
// back the reactor (ACE's process-wide one included) and frees it.
//
// A child of fork() has no reactor thread, and the parent's reactor, its token and its
// transfers are not the child's to use: from the fork on reactor() is null in the child (the
// REST client then fails each request at once), and the start-up unit leaves the parent's
// objects alone at the child's exit.
//
// Constructed, stopped and deleted on the thread that runs static initialisation and exit (or
// load and unload); reactor(), onReactorThread() and forkedChild() may be called from any
// thread.
#include <ace/OS_NS_Thread.h>

#include <atomic>

class ACE_Reactor;
class ACE_Reactor_Impl;

class ka_client_ini {
public:
    ka_client_ini();
    // Stops the reactor thread, gives ACE's process-wide reactor back (when it is still this
    // one) and frees the reactor. The handlers registered with it must be gone first.
    ~ka_client_ini();
    ka_client_ini(const ka_client_ini&) = delete;
    ka_client_ini& operator=(const ka_client_ini&) = delete;

    // Ends the reactor's event loop once the work already handed to it has run, and joins its
    // thread (from the reactor thread itself: ends the loop at once); later calls do nothing.
    void stop();

    // The process-wide reactor (null before start-up, after the library's exit, and in a child
    // of fork()).
    static ACE_Reactor* reactor();
    // Whether the calling thread is the reactor thread (never in a child of fork()).
    static bool onReactorThread();
    // Whether this process is a child of fork() made after start-up.
    static bool forkedChild();

    // Name of the reactor thread (as /proc shows it).
    static constexpr const char* kThreadName = "ks_reactor";

private:
    static void* run(void* reactor);

    ACE_Reactor* reactor_ = nullptr;       // owned, with its implementation
    ACE_Reactor_Impl* implementation_ = nullptr;
    pthread_t thread_{};
    bool running_ = false;
};
