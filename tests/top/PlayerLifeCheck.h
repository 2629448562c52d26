#pragma once
// What a player test checks at the end of a life cycle: the process's threads
// and descriptors are back to what they were at the start of the case, and a
// body that must not deadlock has finished within a generous limit. Also the
// connects of this machine that wait for a peer, and a longer bound of
// ks_player_destroy for cases that tell a prompt destroy from one that waited.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ks_player_internal.h"

namespace kestrova::playertest {

// Entries of a /proc directory, "." and ".." aside.
inline int entriesOf(const char* directory) {
    int count = 0;
    if (DIR* dir = opendir(directory)) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// The process's threads and descriptors at the start of a case; the case
// ends by waiting until both are back (at once on an idle machine; the bound
// is for a busy one under a sanitizer).
struct ResourceCount {
    int threads = entriesOf("/proc/self/task");
    int descriptors = entriesOf("/proc/self/fd");
    bool restored(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (entriesOf("/proc/self/task") <= threads &&
                entriesOf("/proc/self/fd") <= descriptors)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string now() const {
        return "threads " + std::to_string(entriesOf("/proc/self/task")) + " (was " +
               std::to_string(threads) + "), descriptors " +
               std::to_string(entriesOf("/proc/self/fd")) + " (was " +
               std::to_string(descriptors) + ")";
    }
};

// Loopback connects to `port` still waiting for the peer's answer (state
// SYN-SENT in /proc/net/tcp): connects to a SilentListener stay so until the
// connecting side gives up or closes its socket.
inline int connectsWaitingFor(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    int count = 0;
    char remote[64];
    unsigned state = 0;
    while (std::getline(table, line)) {
        unsigned remotePort = 0;
        if (std::sscanf(line.c_str(), "%*s %*s %63s %x", remote, &state) != 2) continue;
        const char* colon = std::strchr(remote, ':');
        if (colon == nullptr || std::sscanf(colon + 1, "%x", &remotePort) != 1) continue;
        if (state == 0x02 && static_cast<int>(remotePort) == port) ++count;
    }
    return count;
}

// Polls until the condition holds; false when the bound passed first.
inline bool pollUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Sets the bound of ks_player_destroy's wait for a closed session's clean-up
// for the scope. A long bound makes a destroy that waits for something it
// must not wait for take all of it, far longer than a prompt destroy takes
// on a busy machine; a prompt destroy does not wait for the bound.
class DestroyWait {
public:
    explicit DestroyWait(std::chrono::milliseconds bound)
        : previous_(ks_player_set_destroy_wait_ms(static_cast<int>(bound.count()))) {}
    ~DestroyWait() { ks_player_set_destroy_wait_ms(previous_); }
    DestroyWait(const DestroyWait&) = delete;
    DestroyWait& operator=(const DestroyWait&) = delete;

private:
    int previous_;
};

// Runs `body` on a thread of its own; a body that has not returned within the
// limit is a deadlock: the process ends at once with a message (nothing after
// a deadlock could clean up).
inline void mustFinish(const char* what, std::chrono::seconds limit,
                       const std::function<void()>& body) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread worker([&] {
        body();
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, limit, [&] { return finished; })) {
        fprintf(stderr, "deadlock: %s did not finish within %lld s\n", what,
                static_cast<long long>(limit.count()));
        fflush(stderr);
        _exit(3);
    }
    lock.unlock();
    worker.join();
}

}  // namespace kestrova::playertest
