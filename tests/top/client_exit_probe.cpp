// A process that links the kit: prints whether the reactor thread runs when main starts and,
// given a port, leaves a transfer to a server that never answers in flight when it returns.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "client/ks_client_context.h"
#include "ks_client.h"
#include "ks_client_internal.h"

namespace {

bool reactorThreadRuns() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "ks_reactor") found = true;
    }
    closedir(tasks);
    return found;
}

// Reachable until exit, so that a leak check sees only what the kit itself leaves.
ks_client_t* gClient = nullptr;
ks_asynch_result_t* gResult = nullptr;

}  // namespace

int main(int argc, char** argv) {
    std::printf("reactor=%d\n", reactorThreadRuns() ? 1 : 0);
    std::fflush(stdout);
    if (argc > 1) {
        ks_client_config_t config{};
        std::snprintf(config.host, sizeof config.host, "127.0.0.1");
        config.port = std::atoi(argv[1]);
        gClient = ks_client_context_new(&config);
        gResult = ks_asynch_result_new();
        ks_client_submit(gResult, gClient, "/never", "", false);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::printf("ready=%d\n", ks_asynch_result_ready(gResult));
    }
    return 0;
}
