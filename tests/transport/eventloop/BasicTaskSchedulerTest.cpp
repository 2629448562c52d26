/*
 * Drives the scheduler's three kinds of work, delayed tasks, event triggers and socket read
 * handlers, either one SingleStep at a time or through doEventLoop until a watch variable is set.
 * Handlers report by appending to a vector reached through gOrder or gSockets, so a test must
 * point these at its own local vector before a handler can run. Tests that fire or stop from a
 * second thread run under a HangGuard. The two death tests do their damage in a child process.
 */
#include "transport/eventloop/BasicTaskScheduler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "peers/OutOfDescriptors.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SchedulerDeleter {
  void operator()(BasicTaskScheduler* s) const { delete s; }
};
using SchedulerPtr = std::unique_ptr<BasicTaskScheduler, SchedulerDeleter>;

SchedulerPtr newScheduler() { return SchedulerPtr(BasicTaskScheduler::createNew()); }

// Runs steps until the condition holds, at most `limit` steps.
template <typename Condition>
bool stepUntil(BasicTaskScheduler& scheduler, Condition condition, int limit = 2000) {
  // The condition is tested before each step, so one that already holds costs no step. Delays are
  // in microseconds: 2000 steps of at most 5000 each bound the waiting to about 10 seconds.
  for (int i = 0; i < limit && !condition(); ++i) scheduler.SingleStep(5000);
  return condition();
}

// Stops the loop from another thread if the test has not finished in time,
// so that a missed wake-up fails the test instead of hanging it.
class HangGuard {
 public:
  HangGuard(TaskScheduler& scheduler, char volatile* watch)
      : fThread([this, &scheduler, watch] {
          std::unique_lock<std::mutex> lock(fMutex);
          // The predicate covers a finish() that came before this thread began to wait. The result
          // is false only when 20 seconds pass with fFinished still unset, and only then is the
          // loop stopped from here.
          if (!fDone.wait_for(lock, std::chrono::seconds(20), [this] { return fFinished; })) {
            fFired = true;
            scheduler.stopEventLoop(watch);
          }
        }) {}
  ~HangGuard() { finish(); }
  // May be called more than once: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing further. Call it before reading fired(), because once the
  // thread is joined the guard can't fire any more.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fFinished = true;
    }
    fDone.notify_all();
    if (fThread.joinable()) fThread.join();
  }
  bool fired() const { return fFired; }

 private:
  std::mutex fMutex;
  std::condition_variable fDone;
  bool fFinished = false;
  std::atomic<bool> fFired{false};
  // Must stay the last member: members are initialised in declaration order, and the thread uses
  // the mutex, the condition variable and both flags as soon as it starts.
  std::thread fThread;
};

std::vector<int>* gOrder;
// The client data is no address but a small number packed into the pointer, which tells the tests
// which task or trigger ran.
void recordOrder(void* clientData) { gOrder->push_back(static_cast<int>(reinterpret_cast<intptr_t>(clientData))); }

TEST(BasicTaskSchedulerTest, DelayedTasksRunInTimeOrderAndUnscheduledOnesNever) {
  auto scheduler = newScheduler();
  std::vector<int> order;
  gOrder = &order;
  // Scheduled out of order on purpose. The delays end up as 0 for task 0, 10 ms for 1, 20 ms for 2
  // (moved from 1 ms) and 30 ms for 3, so the expected order is 0, 1, 2, 3, and 99 must never show
  // up.
  scheduler->scheduleDelayedTask(30000, recordOrder, reinterpret_cast<void*>(3));
  TaskToken cancelled = scheduler->scheduleDelayedTask(15000, recordOrder, reinterpret_cast<void*>(99));
  scheduler->scheduleDelayedTask(10000, recordOrder, reinterpret_cast<void*>(1));
  scheduler->scheduleDelayedTask(-5, recordOrder, reinterpret_cast<void*>(0));  // counts as 0
  TaskToken moved = scheduler->scheduleDelayedTask(1000, recordOrder, reinterpret_cast<void*>(2));
  scheduler->rescheduleDelayedTask(moved, 20000, recordOrder, reinterpret_cast<void*>(2));
  scheduler->unscheduleDelayedTask(cancelled);
  // Unscheduling also clears the caller's token, so a stale one can't be used again by mistake.
  EXPECT_EQ(cancelled, nullptr);
  TaskToken none = nullptr;
  scheduler->unscheduleDelayedTask(none);  // safe with 0

  ASSERT_TRUE(stepUntil(*scheduler, [&] { return order.size() >= 4; }));
  // One more step after the fourth task gives a cancelled or doubled task the chance to run and
  // spoil the exact comparison below.
  scheduler->SingleStep(20000);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(BasicTaskSchedulerTest, OneDueTaskPerStep) {
  auto scheduler = newScheduler();
  std::vector<int> order;
  gOrder = &order;
  // All three are due at once, so only the one-per-step rule keeps the first step from running
  // them all. Tasks with equal delays keep the order in which they were scheduled.
  for (intptr_t i = 0; i < 3; ++i) scheduler->scheduleDelayedTask(0, recordOrder, reinterpret_cast<void*>(i));
  scheduler->SingleStep(1);
  EXPECT_EQ(order.size(), 1u);
  scheduler->SingleStep(1);
  scheduler->SingleStep(1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

void noop(void*) {}

TEST(BasicTaskSchedulerTest, TriggersAreHandedOutRoundRobinUpToThirtyTwo) {
  auto scheduler = newScheduler();
  // Each trigger id is a single bit, handed out from the highest bit downwards.
  EXPECT_EQ(scheduler->createEventTrigger(noop), 0x80000000u);
  EXPECT_EQ(scheduler->createEventTrigger(noop), 0x40000000u);
  scheduler->deleteEventTrigger(0x80000000u);
  // The search goes on after the last used trigger, not from the lowest free one.
  EXPECT_EQ(scheduler->createEventTrigger(noop), 0x20000000u);
  // Creates the remaining 29 ids, 0x10000000 down to 0x00000001. Only the bit freed above is then
  // left, and the search reaches it by wrapping round.
  for (unsigned i = 3; i < 32; ++i) EXPECT_EQ(scheduler->createEventTrigger(noop), 0x80000000u >> i) << i;
  EXPECT_EQ(scheduler->createEventTrigger(noop), 0x80000000u);  // the freed one, last
  // With all 32 bits taken, creation returns 0, which stands for no trigger. Firing or deleting 0
  // must therefore be accepted and change nothing, as the next two calls check.
  EXPECT_EQ(scheduler->createEventTrigger(noop), 0u);
  scheduler->triggerEvent(0, nullptr);
  scheduler->deleteEventTrigger(0);
  scheduler->deleteEventTrigger(0x00000001u);
  EXPECT_EQ(scheduler->createEventTrigger(noop), 0x00000001u);
}

TEST(BasicTaskSchedulerTest, PendingTriggersRunOnePerStepInRoundRobinOrder) {
  auto scheduler = newScheduler();
  std::vector<int> order;
  gOrder = &order;
  EventTriggerId a = scheduler->createEventTrigger(recordOrder);
  EventTriggerId b = scheduler->createEventTrigger(recordOrder);
  EventTriggerId c = scheduler->createEventTrigger(recordOrder);
  scheduler->triggerEvent(c, reinterpret_cast<void*>(3));
  scheduler->triggerEvent(a, reinterpret_cast<void*>(1));
  scheduler->triggerEvent(a, reinterpret_cast<void*>(11));  // twice before handling: once, later data
  scheduler->triggerEvent(b, reinterpret_cast<void*>(2));
  scheduler->SingleStep();
  EXPECT_EQ(order, (std::vector<int>{11}));  // after the last used (c), wrapping to a
  scheduler->SingleStep();
  scheduler->SingleStep();
  // Nothing is pending by now, so this step gets a short limit. It shows that firing a twice left
  // no second run behind.
  scheduler->SingleStep(1000);
  EXPECT_EQ(order, (std::vector<int>{11, 2, 3}));
  scheduler->deleteEventTrigger(b);
  scheduler->triggerEvent(b, reinterpret_cast<void*>(2));
  scheduler->SingleStep(1000);
  EXPECT_EQ(order.size(), 3u);  // a deleted trigger runs nothing
}

// Shared between the loop thread and the test's other threads. The handler sets watch to end the
// loop, and the guard may set it too if the trigger never arrives.
struct CrossThreadCase {
  BasicTaskScheduler* scheduler;
  char volatile watch = 0;
  std::atomic<int> handled{0};
};

void stopFromHandler(void* clientData) {
  auto* c = static_cast<CrossThreadCase*>(clientData);
  ++c->handled;
  c->watch = 1;
}

TEST(BasicTaskSchedulerTest, TriggerFromAnotherThreadEndsAnIdleWait) {
  auto scheduler = newScheduler();
  CrossThreadCase c;
  c.scheduler = scheduler.get();
  EventTriggerId id = scheduler->createEventTrigger(stopFromHandler);
  // Declared after the scheduler so that it is destroyed first: its thread is joined before the
  // scheduler it may call goes away.
  HangGuard guard(*scheduler, &c.watch);
  std::thread firer([&] {
    // The pause gives the loop time to enter its wait, so that the trigger has to wake it and
    // isn't just found pending on the first step.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scheduler->triggerEvent(id, &c);
  });
  scheduler->doEventLoop(&c.watch);  // no socket, no timer: only the trigger can end it
  firer.join();
  guard.finish();
  EXPECT_FALSE(guard.fired());
  EXPECT_EQ(c.handled.load(), 1);
}

TEST(BasicTaskSchedulerTest, StopFromAnotherThreadEndsAnIdleLoop) {
  auto scheduler = newScheduler();
  char volatile watch = 0;
  // Ten minutes, far beyond the guard's 20 seconds: if the stop only took effect when the wait ran
  // out, the guard would fire first.
  scheduler->scheduleDelayedTask(600 * 1000000LL, noop, nullptr);  // a far timer must not matter
  HangGuard guard(*scheduler, &watch);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scheduler->stopEventLoop(&watch);
  });
  scheduler->doEventLoop(&watch);
  stopper.join();
  guard.finish();
  EXPECT_FALSE(guard.fired());
  EXPECT_EQ(watch, 1);
}

TEST(BasicTaskSchedulerTest, LoopWithWatchAlreadySetRunsNoStep) {
  auto scheduler = newScheduler();
  std::vector<int> order;
  gOrder = &order;
  // This trigger is pending and would run in the very first step, so an empty order shows that the
  // watch is looked at before any step.
  scheduler->triggerEvent(scheduler->createEventTrigger(recordOrder), reinterpret_cast<void*>(1));
  char volatile watch = 1;
  scheduler->doEventLoop(&watch);
  EXPECT_TRUE(order.empty());
}

// A bound loop-back UDP socket and a way to make it readable.
struct UdpSocket {
  // Port 0 lets the kernel choose a free port, and getsockname then stores the address that sendTo
  // of another socket needs. The object owns its descriptor and closes it once, so it must not be
  // copied.
  UdpSocket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  }
  ~UdpSocket() { close(fd); }
  void sendTo(UdpSocket const& other) const {
    char byte = 'x';
    sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr const*>(&other.address), sizeof other.address);
  }
  void drain() const {
    char buf[16];
    // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop instead of
    // blocking the event loop's thread.
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  int fd;
  sockaddr_in address{};
};

std::vector<int>* gSockets;
// The client data points to an int, a descriptor or a tag, that must outlive the registration. The
// socket isn't read here, so it stays readable and its handler is due again.
void recordSocket(void* clientData, int mask) {
  EXPECT_EQ(mask, TaskScheduler::SOCKET_READABLE);
  gSockets->push_back(*static_cast<int*>(clientData));
}

TEST(BasicTaskSchedulerTest, ReadableSocketsTakeTurns) {
  auto scheduler = newScheduler();
  UdpSocket sender, first, second;
  std::vector<int> calls;
  gSockets = &calls;
  scheduler->turnOnBackgroundReadHandling(first.fd, recordSocket, &first.fd);
  scheduler->turnOnBackgroundReadHandling(second.fd, recordSocket, &second.fd);
  scheduler->turnOnBackgroundReadHandling(-1, recordSocket, nullptr);  // ignored
  for (int i = 0; i < 3; ++i) {
    sender.sendTo(first);
    sender.sendTo(second);
  }
  ASSERT_TRUE(stepUntil(*scheduler, [&] { return calls.size() >= 4; }));
  // The data stays unread, so both stay readable: one handler per step, alternately.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_NE(calls[i], calls[i - 1]) << i;

  // The value is one more than the highest registered descriptor. With descriptors 7 and 10 it is
  // 11, and it stays 11 when 7 is turned off.
  EXPECT_EQ(scheduler->maxNumSockets(), std::max(first.fd, second.fd) + 1);
  int lower = std::min(first.fd, second.fd);
  scheduler->turnOffBackgroundReadHandling(lower);
  EXPECT_EQ(scheduler->maxNumSockets(), std::max(first.fd, second.fd) + 1);
  calls.clear();
  scheduler->SingleStep(1000);
  scheduler->SingleStep(1000);
  for (int fd : calls) EXPECT_NE(fd, lower);
  scheduler->turnOffBackgroundReadHandling(std::max(first.fd, second.fd));
  // Turning off the highest one lowers the value by just one, 11 to 10 in that example, even
  // though no socket is registered any longer.
  EXPECT_EQ(scheduler->maxNumSockets(), std::max(first.fd, second.fd));
  scheduler->turnOffBackgroundReadHandling(-1);
}

TEST(BasicTaskSchedulerTest, RegisteringASocketAgainReplacesItsHandler) {
  auto scheduler = newScheduler();
  UdpSocket sender, target;
  std::vector<int> calls;
  gSockets = &calls;
  int firstTag = 1, secondTag = 2;
  scheduler->turnOnBackgroundReadHandling(target.fd, recordSocket, &firstTag);
  scheduler->turnOnBackgroundReadHandling(target.fd, recordSocket, &secondTag);
  sender.sendTo(target);
  ASSERT_TRUE(stepUntil(*scheduler, [&] { return !calls.empty(); }));
  EXPECT_EQ(calls.front(), 2);
}

struct ManySockets {
  // Held by pointer because each socket's address is handed out as client data and must not move
  // when the vector grows.
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  std::vector<int> handled;
};

// Unlike recordSocket it empties the socket, so one datagram leads to one call, and the test can
// expect exactly two.
void drainAndRecord(void* clientData, int) {
  auto* s = static_cast<UdpSocket*>(clientData);
  s->drain();
  gSockets->push_back(s->fd);
}

TEST(BasicTaskSchedulerTest, LoopServesFifteenHundredSockets) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlim_t wanted = 4096;
  if (limit.rlim_cur < wanted) {
    // The soft limit can be raised only as far as the hard limit, so the result may still be too
    // low, and the test then skips. The raised limit stays in force for the rest of the process.
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < 1600) GTEST_SKIP() << "open-files limit too low: " << limit.rlim_cur;

  auto scheduler = newScheduler();
  ManySockets many;
  for (int i = 0; i < 1500; ++i) many.sockets.push_back(std::make_unique<UdpSocket>());
  UdpSocket sender;
  gSockets = &many.handled;
  for (auto& s : many.sockets) scheduler->turnOnBackgroundReadHandling(s->fd, drainAndRecord, s.get());
  UdpSocket const& high = *many.sockets.back();
  // Makes sure the test reaches past descriptor 1023, the last one that a usual fd_set of 1024
  // bits can hold.
  ASSERT_GT(high.fd, 1023);
  UdpSocket const& low = *many.sockets.front();
  sender.sendTo(high);
  sender.sendTo(low);
  ASSERT_TRUE(stepUntil(*scheduler, [&] { return many.handled.size() >= 2; }));
  EXPECT_EQ(many.handled.size(), 2u);
  EXPECT_NE(std::find(many.handled.begin(), many.handled.end(), high.fd), many.handled.end());
  EXPECT_NE(std::find(many.handled.begin(), many.handled.end(), low.fd), many.handled.end());
  // Must come before the sockets close: many is destroyed ahead of the scheduler, and a closed
  // descriptor still registered makes a wait fail.
  for (auto& s : many.sockets) scheduler->turnOffBackgroundReadHandling(s->fd);
}

// Does nothing, but has to be installed, since the default action of SIGUSR1 would end the
// process.
void onSignal(int) {}

TEST(BasicTaskSchedulerTest, InterruptedWaitIsNoFailure) {
  struct sigaction action{};
  action.sa_handler = onSignal;  // no SA_RESTART: the wait returns EINTR
  struct sigaction previous{};
  sigaction(SIGUSR1, &action, &previous);
  auto scheduler = newScheduler();
  std::vector<int> order;
  gOrder = &order;
  scheduler->scheduleDelayedTask(50000, recordOrder, reinterpret_cast<void*>(7));
  // The signal is aimed at this thread, the one that waits. It is sent after 10 ms, while the task
  // is not due before 50 ms, so the stepping is still going on.
  pthread_t loopThread = pthread_self();
  std::thread signaller([loopThread] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pthread_kill(loopThread, SIGUSR1);
  });
  ASSERT_TRUE(stepUntil(*scheduler, [&] { return !order.empty(); }));
  // Joined before the old action is restored, so that the signal can't arrive under the default
  // action.
  signaller.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(order, (std::vector<int>{7}));
}

TEST(BasicTaskSchedulerDeathTest, FailingWaitEndsTheProcessWithItsMessage) {
  // This style runs the test binary afresh for the child instead of only forking, which matters
  // where other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto scheduler = newScheduler();
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        scheduler->turnOnBackgroundReadHandling(fd, recordSocket, nullptr);
        close(fd);  // still registered: the wait fails
        scheduler->SingleStep(100000);
      },
      "BasicTaskScheduler::SingleStep\\(\\): select\\(\\) fails: Bad file descriptor");
}

TEST(BasicTaskSchedulerDeathTest, CreationFailsWithoutEndingTheProcessWhenDescriptorsRunOut) {
  // The child's exit code tells the outcomes apart: 0 when creation returned null, 1 when it gave
  // a scheduler after all, 2 when the descriptors could not be used up. Using them up in a child
  // leaves the other tests their descriptors.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only when creation reports the failure (before, the
  // process ended with "select() fails").
  EXPECT_EXIT(
      {
        // One creation while descriptors are free: the undefined-behaviour
        // checks learn each dynamic type they meet through a pipe of their
        // own, which a process without descriptors cannot open.
        delete BasicTaskScheduler::createNew();
        if (!exhaustFileDescriptors()) _exit(2);
        BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
        _exit(scheduler == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
