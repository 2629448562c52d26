// Trigger latency: the time from triggerEvent on one thread to the handler
// running on the loop thread, over 10000 triggers fired one at a time into a
// loop that is idle (no socket traffic, no timer due).
// Run: build/bench/trigger_latency_bench [count]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "BenchMeasure.h"
#include "transport/eventloop/BasicTaskScheduler.h"

namespace {

using kestrova::bench::Clock;
using kestrova::bench::percentile;

struct Probe {
  std::atomic<int64_t> handledAt{0};
};

void onTrigger(void* clientData) {
  static_cast<Probe*>(clientData)->handledAt.store(Clock::now().time_since_epoch().count(),
                                                   std::memory_order_release);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
  EventTriggerId trigger = scheduler->createEventTrigger(onTrigger);
  char volatile stop = 0;
  std::thread loop([&] { scheduler->doEventLoop(&stop); });
  Probe probe;
  std::vector<double> latencies;
  latencies.reserve(count);
  for (int i = 0; i < count; ++i) {
    // Let the loop settle into its idle wait before firing.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    probe.handledAt.store(0);
    int64_t firedAt = Clock::now().time_since_epoch().count();
    scheduler->triggerEvent(trigger, &probe);
    int64_t handledAt;
    while ((handledAt = probe.handledAt.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
    latencies.push_back(kestrova::bench::micros(Clock::duration(handledAt - firedAt)));
  }
  scheduler->stopEventLoop(&stop);
  loop.join();
  delete scheduler;

  std::printf("triggers: %d\nmedian: %.1f us\np99: %.1f us\nmax: %.1f us\n", count,
              percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0));
  return 0;
}
