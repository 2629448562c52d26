#include "client/ka_client_ini.h"

#include <ace/Dev_Poll_Reactor.h>
#include <ace/Event_Handler.h>
#include <ace/Init_ACE.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>
#include <curl/curl.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "impl/RunReporting.h"

namespace {

std::atomic<ACE_Reactor*> gReactor{nullptr};
std::atomic<bool> gThreadKnown{false};
ACE_thread_t gReactorThread;
std::atomic<bool> gForkedChild{false};

// Runs in the child of a fork(), on its only thread. The reactor thread was not copied, the
// reactor's token may be held by it, and the parent's transfers and their sockets are the
// parent's: the child's REST client gets no event loop. Registered once per load of the
// library; the C library drops the registration when the library is unloaded.
void onForkedChild() {
    gForkedChild.store(true);
    gReactor.store(nullptr);
}

// Descriptor slots of the epoll reactor: the hard limit, so that a process that raises its own
// limit later still has room, but no more than this (the table costs memory in every process).
// The reactor cannot open with more slots than the hard limit allows.
constexpr rlim_t kMaxReactorHandles = 65536;

// The reactor thread's last turn at exit. Work handed to the thread before stop() (a result's
// release, a delivery) is a timer due at once; this one is due a little later, so the loop ends
// only after all of it has run (1 ms: later than anything scheduled before). Deletes itself.
constexpr suseconds_t kLastTurnDelayUs = 1000;

class LastTurn : public ACE_Event_Handler {
public:
    explicit LastTurn(ACE_Reactor* loop) : loop_(loop) {}
    int handle_timeout(const ACE_Time_Value&, const void*) override {
        loop_->end_reactor_event_loop();
        return -1;  // the reactor calls handle_close
    }
    int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override {
        delete this;
        return 0;
    }

private:
    ACE_Reactor* loop_;
};

size_t reactorSize() {
    rlimit limit{};
    rlim_t hard = kMaxReactorHandles;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY) hard = limit.rlim_max;
    return static_cast<size_t>(std::max<rlim_t>(1, std::min(hard, kMaxReactorHandles)));
}

}  // namespace

ka_client_ini::ka_client_ini() {
    curl_global_init(CURL_GLOBAL_ALL);
    ACE::init();
    // Neither does the reactor own its implementation nor ACE the reactor: this object frees
    // both, after every handler the kit registered is gone. A wait that a signal interrupts is
    // resumed: without the restart the event loop would log the interruption and end, leaving
    // the process without its reactor thread.
    const size_t size = reactorSize();
    ACE_Dev_Poll_Reactor* implementation = new ACE_Dev_Poll_Reactor(size, true);
    if (!implementation->initialized()) {
        // No event loop: the REST client fails every request with 10100, the rest of the kit
        // works on. The broken implementation is never run (nor deleted: ACE may still point
        // into it).
        std::fprintf(stderr,
                     "ka_client_ini: the event loop cannot open with %zu descriptor slots: %s; REST "
                     "requests will fail\n",
                     size, std::strerror(errno));
        return;
    }
    static std::atomic<bool> forkHandlerSet{false};
    if (!forkHandlerSet.exchange(true)) pthread_atfork(nullptr, nullptr, onForkedChild);
    implementation_ = implementation;
    ACE_Reactor* reactor = new ACE_Reactor(implementation, false);
    reactor_ = reactor;
    delete ACE_Reactor::instance(reactor, false);
    gReactor.store(reactor);
    // A plain thread rather than one of ACE's thread manager: ACE's thread adapter takes locks of
    // its own static objects as a thread starts and ends, and a process that exits early (a short
    // test, a host that quits at once) could have this thread start or end while exit processing
    // destroys them.
    if (pthread_create(&thread_, nullptr, run, reactor) == 0) {
        pthread_setname_np(thread_, kThreadName);  // named before main looks
        gReactorThread = thread_;
        gThreadKnown.store(true, std::memory_order_release);
        running_ = true;
    } else {
        std::fprintf(stderr, "ka_client_ini: cannot start the reactor thread\n");
    }
}

ka_client_ini::~ka_client_ini() {
    stop();
    gReactor.store(nullptr);
    if (reactor_ != nullptr) {
        // ACE outlives the library: its process-wide reactor must not stay pointing at one whose
        // handlers were the library's. A later ACE_Reactor::instance() makes a default one.
        ACE_Reactor* current = ACE_Reactor::instance(nullptr, false);
        if (current != reactor_) ACE_Reactor::instance(current, false);  // someone else's: kept
    }
    // Closing hands each timer still queued to its handler's handle_close (the pending
    // deliveries and releases free themselves there).
    if (implementation_ != nullptr) implementation_->close();
    delete reactor_;
    delete implementation_;
    reactor_ = nullptr;
    implementation_ = nullptr;
}

void ka_client_ini::stop() {
    if (!running_ || forkedChild()) return;
    running_ = false;
    ACE_Reactor* reactor = reactor_;
    // An exit called from the reactor thread itself ends the loop without waiting for it.
    if (onReactorThread()) {
        reactor->end_reactor_event_loop();
        return;
    }
    LastTurn* last = new LastTurn(reactor);
    if (reactor->schedule_timer(last, nullptr, ACE_Time_Value(0, kLastTurnDelayUs)) == -1) {
        delete last;
        reactor->end_reactor_event_loop();
    }
    pthread_join(thread_, nullptr);
}

ACE_Reactor* ka_client_ini::reactor() { return gReactor.load(); }

bool ka_client_ini::onReactorThread() {
    return !gForkedChild.load() && gThreadKnown.load(std::memory_order_acquire) &&
           ACE_OS::thr_equal(ACE_Thread::self(), gReactorThread);
}

bool ka_client_ini::forkedChild() { return gForkedChild.load(); }

void* ka_client_ini::run(void* argument) {
    ACE_Reactor* reactor = static_cast<ACE_Reactor*>(argument);
    reactor->owner(ACE_Thread::self());
    // What a handler throws is written down and the loop goes on: this one thread runs every
    // REST request of the process.
    bool again = true;
    while (again) {
        again = !kestrova::media::runReporting([reactor] { reactor->run_reactor_event_loop(); },
                                               [](const char* text) {
                                                   std::fprintf(stderr, "ka_client_ini: a handler failed: %s\n", text);
                                               }) &&
                !reactor->reactor_event_loop_done();
    }
    return nullptr;
}
