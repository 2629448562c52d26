// A player opened when the process has no descriptors left: the open fails
// and the host hears STOPPED with the open-failure code; the process goes on,
// also where the host destroys the player in that STOPPED callback, and for
// a file as for a stream from a server. Every kind gives the same answer, and
// one with only a few descriptors left says why it stopped as well.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ks_player.h"
#include "peers/OutOfDescriptors.h"

namespace {

struct Seen {
    int state = -1;
    int code = -1;
    ks_player_context_t* ctx = nullptr;  // destroyed on STOPPED when set
};

void onState(int state, const ks_player_result_t* result, void* clientData) {
    Seen* seen = static_cast<Seen*>(clientData);
    seen->state = state;
    seen->code = result != nullptr ? result->code : -1;
    if (state == STOPPED && seen->ctx != nullptr) ks_player_destroy(seen->ctx);
}

// A player whose state reports go to onStateChanged with clientData; the
// child ends with 2 when none can be made.
ks_player_context_t* newPlayer(void* clientData,
                               void (*onStateChanged)(int, const ks_player_result_t*, void*)) {
    ks_player_config_t config = {};
    config.client_data = clientData;
    ks_player_context_t* ctx = ks_player_create(&config);
    if (ctx == nullptr) _exit(2);
    ks_player_callbacks_t table = {};
    table.on_state_changed = onStateChanged;
    ks_player_set_callbacks(ctx, &table);
    return ctx;
}

// What the host heard, for the one-answer table.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> states;
    std::vector<int> codes;
    std::vector<std::string> messages;
    ks_player_context_t* ctx = nullptr;

    // Until STOPPED, for a minute at most (a busy machine).
    void waitForStopped(std::unique_lock<std::mutex>& lock) {
        changed.wait_for(lock, std::chrono::minutes(1), [&] {
            for (int state : states)
                if (state == STOPPED) return true;
            return false;
        });
    }
};

void onHeard(int state, const ks_player_result_t* result, void* clientData) {
    Heard* heard = static_cast<Heard*>(clientData);
    {
        std::lock_guard<std::mutex> lock(heard->mutex);
        heard->states.push_back(state);
        heard->codes.push_back(result->code);
        heard->messages.push_back(result->message);
    }
    heard->changed.notify_all();
    // A stream the player receives in its play (http://) connects only then.
    if (state == OPENED) ks_player_play(heard->ctx);
}

// One session to its end while descriptors are free: the undefined-behaviour
// checks learn each dynamic type they meet through a pipe of their own, which
// a process without descriptors cannot open.
void warmUp(const char* url) {
    Heard heard;
    heard.ctx = newPlayer(&heard, onHeard);
    if (ks_player_open(heard.ctx, url, 0.0f, nullptr)) {
        std::unique_lock<std::mutex> lock(heard.mutex);
        heard.waitForStopped(lock);
    }
    ks_player_destroy(heard.ctx);
}

// In the death test's child: opens `url` without descriptors and ends the
// process with 0 when the open was refused after a STOPPED with the failure
// code. The report comes inside ks_player_open; a host that destroys there
// leaves the context to be freed once the open has returned.
void openWithoutDescriptors(const char* url, bool destroyOnStopped) {
    warmUp(url);
    Seen seen;
    ks_player_context_t* ctx = newPlayer(&seen, onState);
    if (destroyOnStopped) seen.ctx = ctx;
    if (!exhaustFileDescriptors()) _exit(3);
    bool opened = ks_player_open(ctx, url, 0.0f, nullptr);
    bool reported = seen.state == STOPPED && seen.code == KS_RESULT_FAILURE;
    _exit(!opened && reported ? 0 : 1);
}

TEST(KsPlayerOutOfDescriptorsDeathTest, OpenFailsAndReportsStoppedInsteadOfEndingTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(openWithoutDescriptors("rtsp://127.0.0.1:1/stream", false),
                ::testing::ExitedWithCode(0), "");
}

TEST(KsPlayerOutOfDescriptorsDeathTest, DestroyInTheStoppedCallbackOfTheFailedOpen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(openWithoutDescriptors("rtsp://127.0.0.1:1/stream", true),
                ::testing::ExitedWithCode(0), "");
}

TEST(KsPlayerOutOfDescriptorsDeathTest, FileOpenFailsAndReportsStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(openWithoutDescriptors("file:///nonexistent/clip.mp4", true),
                ::testing::ExitedWithCode(0), "");
}

// In the death test's child: opens `url` with `free` descriptors left and
// ends with 0 when the host heard STOPPED with the failure code and a reason
// that carries the system's text for the missing descriptors, after no
// OPENING with a code (the player has no failure to tell then), and, with
// none left at all, the open returned false. Otherwise it writes what it
// heard and ends with 1.
void openShortOfDescriptors(const char* url, int free) {
    warmUp(url);
    Heard heard;
    heard.ctx = newPlayer(&heard, onHeard);
    const std::string cause = std::strerror(EMFILE);
    if (!exhaustFileDescriptors()) _exit(3);
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
    // The descriptors taken last are the highest.
    for (int i = 0; i < free; ++i) close(static_cast<int>(limit.rlim_cur) - 1 - i);
    bool opened = ks_player_open(heard.ctx, url, 0.0f, nullptr);
    std::unique_lock<std::mutex> lock(heard.mutex);
    heard.waitForStopped(lock);
    bool stopped = false;
    bool good = free > 0 || !opened;
    std::string history = std::string("opened=") + (opened ? "true" : "false");
    for (size_t i = 0; i < heard.states.size(); ++i) {
        history += std::string(" ") + ks_player_state_name(heard.states[i]) + "(" +
                   std::to_string(heard.codes[i]) + ", \"" + heard.messages[i] + "\")";
        if (heard.states[i] == OPENING && heard.codes[i] != 0) good = false;
        if (heard.states[i] == STOPPED && !stopped) {
            stopped = true;
            if (heard.codes[i] != KS_RESULT_FAILURE ||
                heard.messages[i].find(cause) == std::string::npos)
                good = false;
        }
    }
    if (good && stopped) _exit(0);
    // The highest descriptor is given back to write with.
    close(static_cast<int>(limit.rlim_cur) - 1 - free);
    std::fprintf(stderr, "%s\n", history.c_str());
    _exit(1);
}

TEST(KsPlayerOutOfDescriptorsDeathTest, EveryKindStopsWithTheReasonWhenDescriptorsRunOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* url;
        int free;
    };
    const Case cases[] = {
        {"rtsp://127.0.0.1:1/stream", 0},
        {"ws://127.0.0.1:1/stream?objid=1&streamnum=0", 0},
        {"http://127.0.0.1:1/stream.mjpg", 0},
        {"file:///nonexistent/clip.mov", 0},
        // The event loop is built; what the session needs next is not.
        {"rtsp://127.0.0.1:1/stream", 1},
        {"ws://127.0.0.1:1/stream?objid=1&streamnum=0", 1},
        {"ws://127.0.0.1:1/stream?objid=1&streamnum=0", 2},
        {"http://127.0.0.1:1/stream.mjpg", 1},
        {"file:///nonexistent/clip.mov", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " with " + std::to_string(c.free) + " left");
        EXPECT_EXIT(openShortOfDescriptors(c.url, c.free), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
