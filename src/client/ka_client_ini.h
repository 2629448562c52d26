#pragma once
// The client library's start-up: libcurl's global state, ACE, the process-wide reactor (epoll,
// so any descriptor number works) and the one thread that runs it. Created once, before main,
// by the client's start-up unit; ACE's exit processing deletes it. stop() lets the reactor thread
// run the work already handed to it, then ends and joins it; the start-up unit calls it at exit
// before the transfer engine goes.
// Constructed and stopped on the thread that runs static initialisation and exit; reactor() and
// onReactorThread() may be called from any thread.
#include <ace/Cleanup.h>
#include <ace/OS_NS_Thread.h>

#include <atomic>

class ACE_Reactor;

class ka_client_ini : public ACE_Cleanup {
public:
    ka_client_ini();
    ~ka_client_ini() override;
    ka_client_ini(const ka_client_ini&) = delete;
    ka_client_ini& operator=(const ka_client_ini&) = delete;

    // Ends the reactor's event loop once the work already handed to it has run, and joins its
    // thread (from the reactor thread itself: ends the loop at once); later calls do nothing.
    void stop();

    // The process-wide reactor (null before start-up).
    static ACE_Reactor* reactor();
    // Whether the calling thread is the reactor thread.
    static bool onReactorThread();

    // Name of the reactor thread (as /proc shows it).
    static constexpr const char* kThreadName = "ks_reactor";

private:
    static void* run(void* reactor);

    pthread_t thread_{};
    bool running_ = false;
};
