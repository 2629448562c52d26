// REST client throughput: GETs of one small JSON answer against a server on 127.0.0.1, a fixed
// number in flight over several client contexts (16 transfer handles each). Prints one line:
//   requests=<n> failed=<n> seconds=<s> per_second=<r> p50_ms=<ms> p99_ms=<ms>
// Usage: rest_bench PORT [COUNT=1000] [IN_FLIGHT=64] [CONTEXTS=4] [PATH=/bench]
// bench/rest_bench.py runs it against the fake management server beside curl --parallel.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "BenchMeasure.h"
#include "ks_client.h"
#include "ks_client_internal.h"

namespace {

using kestrova::bench::Clock;
using kestrova::bench::percentile;

// Shared by main, which takes slots, and onResult, which gives them back on the reactor thread;
// every access while requests are out holds mutex. It lives on main's stack, so main must wait for
// all callbacks before returning.
struct Bench {
    std::mutex mutex;
    std::condition_variable done;
    int inFlight = 0;
    int finished = 0;
    int failed = 0;
    std::vector<double> latenciesMs;
};

// Allocated per request by main and deleted by onResult, which runs once per result.
struct Request {
    Bench* bench;
    Clock::time_point start;
};

void onResult(ks_asynch_result_t* result, void* user) {
    Request* request = static_cast<Request*>(user);
    double ms = kestrova::bench::millisSince(request->start);
    // The outcome is already set when the callback runs, so a zero wait fetches it without holding
    // up the reactor thread.
    ks_result_t* value = ks_asynch_result_wait(result, 0);
    Bench* bench = request->bench;
    {
        std::lock_guard<std::mutex> lock(bench->mutex);
        // Failed requests add their latency too, so they count in the percentiles.
        bench->latenciesMs.push_back(ms);
        if (value == nullptr || value->code != 0) ++bench->failed;
        ++bench->finished;
        --bench->inFlight;
    }
    bench->done.notify_all();
    // Freed only after value->code has been read, because the record belongs to the result.
    ks_asynch_result_free(result);
    delete request;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [COUNT] [IN_FLIGHT] [CONTEXTS] [PATH]\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    int count = argc > 2 ? std::atoi(argv[2]) : 1000;
    int inFlight = argc > 3 ? std::atoi(argv[3]) : 64;
    int contextCount = argc > 4 ? std::atoi(argv[4]) : 4;
    std::string path = argc > 5 ? argv[5] : "/bench";
    // Zeroing leaves use_https at 0, so the requests go over plain http.
    ks_client_config_t config{};
    std::snprintf(config.host, sizeof config.host, "127.0.0.1");
    config.port = port;
    config.timeout_s = 30;
    std::vector<ks_client_t*> clients;
    for (int i = 0; i < contextCount; ++i) clients.push_back(ks_client_context_new(&config));

    Bench bench;
    bench.latenciesMs.reserve(count);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        {
            std::unique_lock<std::mutex> lock(bench.mutex);
            // With the default 64, the 65th request waits here until a callback lowers inFlight to
            // 63.
            bench.done.wait(lock, [&] { return bench.inFlight < inFlight; });
            // Counted before submission, since the callback may run before ks_client_submit
            // returns.
            ++bench.inFlight;
        }
        ks_asynch_result_t* result = ks_asynch_result_new();
        // The clock starts once a slot is held, so the wait for one is not part of the latency.
        Request* request = new Request{&bench, Clock::now()};
        ks_asynch_result_set_callback(result, onResult, request);
        // Round robin: with four contexts, request 5 goes to clients[1].
        ks_client_submit(result, clients[i % contextCount], path, "", false);
    }
    {
        std::unique_lock<std::mutex> lock(bench.mutex);
        bench.done.wait(lock, [&] { return bench.finished == count; });
    }
    double seconds = kestrova::bench::secondsSince(start);
    std::printf("requests=%d failed=%d seconds=%.3f per_second=%.1f p50_ms=%.2f p99_ms=%.2f\n", count, bench.failed,
                seconds, count / seconds, percentile(bench.latenciesMs, 0.50), percentile(bench.latenciesMs, 0.99));
    // Logging out sends requests of its own, so it comes after the time is taken.
    for (ks_client_t* client : clients) ks_client_logout(client);
    return bench.failed == 0 ? 0 : 1;
}
