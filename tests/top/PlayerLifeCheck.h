#pragma once
// What a player test checks at the end of a life cycle: the process's threads
// and descriptors are back to what they were at the start of the case, and a
// body that must not deadlock has finished within a generous limit.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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
// ends by waiting (a few seconds at most) until both are back.
struct ResourceCount {
    int threads = entriesOf("/proc/self/task");
    int descriptors = entriesOf("/proc/self/fd");
    bool restored(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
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
