// A process that links the kit: prints whether the reactor thread runs when main starts and,
// given a port, leaves a transfer to a server that never answers in flight when it returns.
// Given "signal", it interrupts the reactor thread's wait with a caught signal and prints
// whether the thread still runs afterwards. Given "release", it releases results that hold
// outcomes just before it returns; each outcome's data prints "released" when it is freed.
// Given "request PORT", it makes one request of "/ok" and prints "code=<n> message=<text>".
// Given "unwatchable PORT", it raises its descriptor limit, makes the next socket's number
// larger than the reactor was sized for, makes one request, frees the descriptors and makes
// another: it prints "first code=<n> ..." and "second code=<n> ...".
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/KS_Asynch_Delivery.h"
#include "client/KS_Asynch_Result.h"
#include "client/ks_client_context.h"
#include "ks_client.h"
#include "ks_client_internal.h"

namespace {

// The reactor thread's task id, or 0 when it does not run.
pid_t reactorThread() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    pid_t found = 0;
    while (dirent* entry = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "ks_reactor") found = static_cast<pid_t>(std::atoi(entry->d_name));
    }
    closedir(tasks);
    return found;
}

bool reactorThreadRuns() { return reactorThread() != 0; }

void onSignal(int) {}

constexpr int kReleasedResults = 64;

void printReleased(void* block) {
    static const char kLine[] = "released\n";
    if (write(STDOUT_FILENO, kLine, sizeof kLine - 1) < 0) std::abort();
    ks_free(block);
}

void releaseResultsAndReturn() {
    ks_asynch_result_t* results[kReleasedResults];
    for (ks_asynch_result_t*& result : results) {
        result = ks_asynch_result_new();
        ks_result_t* outcome = ks_result_new(0, "done");
        outcome->data = ks_malloc(1, printReleased);
        KS_Asynch_Delivery::post(result->result, outcome);
    }
    int ready = 0;
    for (ks_asynch_result_t* result : results) ready += ks_asynch_result_wait(result, 5000) != nullptr ? 1 : 0;
    std::printf("ready=%d\n", ready);
    std::fflush(stdout);
    for (ks_asynch_result_t* result : results) ks_asynch_result_free(result);
}

// Reachable until exit, so that a leak check sees only what the kit itself leaves.
ks_client_t* gClient = nullptr;
ks_asynch_result_t* gResult = nullptr;

void printOutcome(const char* label, ks_client_t* client) {
    ks_asynch_result_t* result = ks_asynch_result_new();
    ks_client_submit(result, client, "/ok", "", false);
    ks_result_t* outcome = ks_asynch_result_wait(result, 10000);
    if (outcome == nullptr)
        std::printf("%scode=none\n", label);
    else
        std::printf("%scode=%d message=%s\n", label, outcome->code, outcome->message);
    std::fflush(stdout);
    ks_asynch_result_free(result);
}

ks_client_t* clientFor(const char* port) {
    ks_client_config_t config{};
    std::snprintf(config.host, sizeof config.host, "127.0.0.1");
    config.port = std::atoi(port);
    config.timeout_s = 5;
    return ks_client_context_new(&config);
}

// Takes every descriptor below `above`, so that the next one opened is at least that.
std::vector<int> fillDescriptorsBelow(int above) {
    std::vector<int> taken;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) break;
        if (fd >= above) {
            close(fd);
            break;
        }
        taken.push_back(fd);
    }
    return taken;
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("reactor=%d\n", reactorThreadRuns() ? 1 : 0);
    std::fflush(stdout);
    if (argc > 1 && std::string(argv[1]) == "signal") {
        struct sigaction action = {};
        action.sa_handler = onSignal;  // no SA_RESTART: the wait fails with EINTR
        sigaction(SIGUSR1, &action, nullptr);
        pid_t reactor = reactorThread();
        for (int i = 0; i < 3 && reactor != 0; ++i) {
            syscall(SYS_tgkill, getpid(), reactor, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::printf("after-signal reactor=%d\n", reactorThreadRuns() ? 1 : 0);
    } else if (argc > 1 && std::string(argv[1]) == "release") {
        releaseResultsAndReturn();
    } else if (argc > 2 && std::string(argv[1]) == "request") {
        ks_client_t* client = clientFor(argv[2]);
        printOutcome("", client);
        ks_client_logout(client);
    } else if (argc > 2 && std::string(argv[1]) == "unwatchable") {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        rlimit raised{limit.rlim_cur * 4, limit.rlim_max * 4};
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            std::printf("cannot raise the limit\n");
            return 0;
        }
        ks_client_t* client = clientFor(argv[2]);
        std::vector<int> taken = fillDescriptorsBelow(static_cast<int>(limit.rlim_max) + 8);
        printOutcome("first ", client);
        for (int fd : taken) close(fd);
        printOutcome("second ", client);
        ks_client_logout(client);
    } else if (argc > 1) {
        ks_client_config_t config{};
        std::snprintf(config.host, sizeof config.host, "127.0.0.1");
        config.port = std::atoi(argv[1]);
        gClient = ks_client_context_new(&config);
        gResult = ks_asynch_result_new();
        ks_client_submit(gResult, gClient, "/never", "", false);
        // The test makes the file once the server has the request: the
        // process then exits with the transfer in flight.
        const char* proceed = argc > 2 ? argv[2] : nullptr;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (proceed != nullptr && access(proceed, F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::printf("ready=%d\n", ks_asynch_result_ready(gResult));
    }
    return 0;
}
