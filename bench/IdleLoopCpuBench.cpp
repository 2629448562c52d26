// CPU use of idle sessions: 256 event loops in one process, each on its own
// thread with an RTP and an RTCP socket registered and a receiver-report
// timer every 5 seconds, and no traffic. Reports the process CPU time over
// the measured wall time.
// Run: build/bench/idle_loop_cpu_bench [sessions] [seconds]

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "BenchMeasure.h"
#include "transport/eventloop/BasicUsageEnvironment.h"
#include "transport/framework/GroupsockHelper.h"
#include "transport/eventloop/BasicTaskScheduler.h"

namespace {

// One idle session with its own loop, sockets and thread. Members are initialised in the order
// declared, so the scheduler must stay before env, and env before the sockets. Once started, a
// session must go through finish before it is destroyed, because destroying a joinable std::thread
// terminates the program.
struct Session {
  BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
  UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
  int rtp = setupDatagramSocket(*env, Port(0));
  int rtcp = setupDatagramSocket(*env, Port(0));
  TaskToken report = nullptr;
  char volatile stop = 0;
  std::thread thread;

  static void onReadable(void*, int) {}
  // A delayed task runs once, so the handler schedules the next one and stores its token, which
  // keeps report naming the pending task for finish to cancel.
  static void onReport(void* clientData) {
    auto* s = static_cast<Session*>(clientData);
    s->report = s->scheduler->scheduleDelayedTask(5000000, onReport, s);
  }
  void start() {
    scheduler->turnOnBackgroundReadHandling(rtp, onReadable, this);
    scheduler->turnOnBackgroundReadHandling(rtcp, onReadable, this);
    report = scheduler->scheduleDelayedTask(5000000, onReport, this);
    // The thread starts last, so the handlers and the first timer are registered before the loop
    // runs.
    thread = std::thread([this] { scheduler->doEventLoop(&stop); });
  }
  void finish() {
    // Stop and join come first: after the join the loop thread can no longer change report or use
    // the scheduler. Reading is then turned off before the sockets are closed, and the scheduler
    // is deleted after the environment built on it.
    scheduler->stopEventLoop(&stop);
    thread.join();
    scheduler->unscheduleDelayedTask(report);
    scheduler->turnOffBackgroundReadHandling(rtp);
    scheduler->turnOffBackgroundReadHandling(rtcp);
    close(rtp);
    close(rtcp);
    env->forceReclaim();
    delete scheduler;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 256;
  double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Each session holds two sockets, 512 for the default 256 sessions. A process may raise its soft
  // limit up to the hard one without privileges.
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < count; ++i) {
    // Sessions live on the heap because their addresses are handed out as callback data and must
    // not change when the vector grows.
    sessions.push_back(std::make_unique<Session>());
    if (sessions.back()->rtp < 0 || sessions.back()->rtcp < 0) {
      std::fprintf(stderr, "socket set-up failed at session %d\n", i);
      return 1;
    }
  }
  for (auto& s : sessions) s->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the start-up

  auto wallStart = kestrova::bench::Clock::now();
  double cpuStart = kestrova::bench::processCpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Read before the sessions are finished, so stopping and joining the threads is not counted. The
  // figure covers the whole process, whose main thread sleeps meanwhile.
  double cpu = kestrova::bench::processCpuSeconds() - cpuStart;
  double wall = kestrova::bench::secondsSince(wallStart);

  for (auto& s : sessions) s->finish();
  // For example, 0.05 s of CPU over 10 s of wall time prints as 0.500 %.
  std::printf("sessions: %d\nwall: %.2f s\ncpu: %.4f s\ncpu use: %.3f %% of one core\n", count, wall, cpu,
              100.0 * cpu / wall);
  return 0;
}
