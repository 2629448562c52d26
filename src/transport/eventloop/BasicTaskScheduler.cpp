/*
 * Runs an event loop in steps: each waits in ppoll for a socket, the wake-up descriptor or the
 * next alarm, then handles at most one socket, one trigger and one alarm. Turning sockets on or
 * off updates the read set and the handler set but only marks the poll list stale; the next step
 * rebuilds it. An eventfd lets other threads end a wait. Start with createNew and check for null,
 * as the constructor cannot report a missing eventfd.
 */
#include "transport/eventloop/BasicTaskScheduler.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int64_t kMaxWaitSeconds = 1000000;
constexpr long kTriggerWaitMicroseconds = 1000;

[[noreturn]] void failStep(int err) {
  char text[256];
  std::fprintf(stderr, "BasicTaskScheduler::SingleStep(): select() fails: %s\n",
               strerror_r(err, text, sizeof text));
  std::abort();
}

}  // namespace

BasicTaskScheduler* BasicTaskScheduler::createNew() {
  BasicTaskScheduler* scheduler = new BasicTaskScheduler();
  if (scheduler->fWakeFd >= 0) return scheduler;
  // Out of descriptors, say: the caller cannot have a loop, and learns it.
  int err = errno;
  delete scheduler;
  // Deleting the scheduler may change errno, so the saved reason is put back for the caller.
  errno = err;
  return nullptr;
}

// The descriptor is non-blocking, so a full counter cannot stall the writer. The stale flag starts
// true so that the first step builds the list even without sockets.
BasicTaskScheduler::BasicTaskScheduler()
    : fMaxNumSockets(0), fWakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), fPollFdsStale(true) {}

BasicTaskScheduler::~BasicTaskScheduler() {
  if (fWakeFd >= 0) ::close(fWakeFd);
}

void BasicTaskScheduler::wakeUpLoop() {
  uint64_t one = 1;
  // A full counter (EAGAIN) already wakes the loop.
  [[maybe_unused]] ssize_t written = ::write(fWakeFd, &one, sizeof one);
}

bool BasicTaskScheduler::isInReadSet(int socketNum) const {
  return socketNum >= 0 && static_cast<size_t>(socketNum) < fReadSet.size() && fReadSet[socketNum];
}

void BasicTaskScheduler::turnOnBackgroundReadHandling(int socketNum, BackgroundHandlerProc* handlerProc,
                                                      void* clientData) {
  if (socketNum < 0) return;
  if (static_cast<size_t>(socketNum) >= fReadSet.size()) fReadSet.resize(socketNum + 1, false);
  fReadSet[socketNum] = true;
  fHandlers->assignHandler(socketNum, handlerProc, clientData);
  if (socketNum + 1 > fMaxNumSockets) fMaxNumSockets = socketNum + 1;
  fPollFdsStale = true;
}

// Call this before closing the socket: a closed descriptor left in the poll list makes the next
// step abort on POLLNVAL.
void BasicTaskScheduler::turnOffBackgroundReadHandling(int socketNum) {
  if (socketNum < 0) return;
  if (static_cast<size_t>(socketNum) < fReadSet.size()) fReadSet[socketNum] = false;
  fHandlers->clearHandler(socketNum);
  if (socketNum + 1 == fMaxNumSockets) --fMaxNumSockets;
  fPollFdsStale = true;
}

void BasicTaskScheduler::rebuildPollSet() {
  fPollFds.clear();
  fPollFds.push_back({fWakeFd, POLLIN, 0});
  HandlerIterator iter(*fHandlers);
  while (HandlerDescriptor* handler = iter.next()) fPollFds.push_back({handler->socketNum, POLLIN, 0});
  fPollFdsStale = false;
}

void BasicTaskScheduler::SingleStep(unsigned maxDelayTime) {
  if (fPollFdsStale) rebuildPollSet();

  DelayInterval const& timeToNextAlarm = fDelayQueue.timeToNextAlarm();
  int64_t waitSeconds = timeToNextAlarm.seconds();
  int64_t waitMicroseconds = timeToNextAlarm.useconds();
  if (waitSeconds > kMaxWaitSeconds) {
    waitSeconds = kMaxWaitSeconds;
    waitMicroseconds = 0;
  }
  // The limit can only shorten the wait: 2500000 becomes 2 s and 500000 us, which replaces an
  // alarm wait of 3 s but not one of 1 s.
  if (maxDelayTime > 0) {
    int64_t limitSeconds = maxDelayTime / 1000000;
    int64_t limitMicroseconds = maxDelayTime % 1000000;
    if (limitSeconds < waitSeconds || (limitSeconds == waitSeconds && limitMicroseconds < waitMicroseconds)) {
      waitSeconds = limitSeconds;
      waitMicroseconds = limitMicroseconds;
    }
  }
  // A trigger fired after this test is still noticed: triggerEvent sets its bit and then writes
  // the eventfd, so ppoll returns at once.
  if (triggersAwaitHandling()) {
    waitSeconds = 0;
    waitMicroseconds = kTriggerWaitMicroseconds;
  }

  struct timespec wait;
  wait.tv_sec = static_cast<time_t>(waitSeconds);
  wait.tv_nsec = static_cast<long>(waitMicroseconds * 1000);
  int ready = ppoll(fPollFds.data(), fPollFds.size(), &wait, nullptr);
  if (ready < 0) {
    if (errno != EINTR) failStep(errno);
    ready = 0;  // interrupted: no socket counts as readable
  }

  if (ready > 0) {
    if (fPollFds[0].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t drained = ::read(fWakeFd, &count, sizeof count);
    }
    for (size_t i = 1; i < fPollFds.size(); ++i) {
      short revents = fPollFds[i].revents;
      // A closed descriptor still registered is what select() rejects with EBADF.
      if ((revents & POLLNVAL) != 0) failStep(EBADF);
      // Hang-ups and errors count as readable too, so the handler gets called for them.
      if (revents != 0) {
        int socketNum = fPollFds[i].fd;
        if (static_cast<size_t>(socketNum) >= fReadable.size()) fReadable.resize(socketNum + 1, false);
        fReadable[socketNum] = true;
      }
    }
    handleOneSocket();
    // Sockets not handled lose their flag as well; ppoll reports them again while they stay
    // readable. A handler that changed registrations left fPollFds alone, so the same entries are
    // visited.
    for (size_t i = 1; i < fPollFds.size(); ++i) {
      if (fPollFds[i].revents != 0) fReadable[fPollFds[i].fd] = false;
    }
  }

  handleOneTrigger();
  fDelayQueue.handleAlarm();
}

// Serves one ready socket in round-robin order. If the set yields 4, 7, 9 and 7 was handled last,
// 9 is tried first, then the scan starts over with 4 and 7.
void BasicTaskScheduler::handleOneSocket() {
  auto isReady = [this](HandlerDescriptor const* handler) {
    int s = handler->socketNum;
    return static_cast<size_t>(s) < fReadable.size() && fReadable[s] && isInReadSet(s) &&
           handler->handlerProc != nullptr;
  };
  auto call = [this](HandlerDescriptor* handler) {
    // Stored before the call, because the handler may turn off its own socket and lose this
    // descriptor.
    fLastHandledSocketNum = handler->socketNum;
    (*handler->handlerProc)(handler->clientData, SOCKET_READABLE);
  };

  HandlerIterator iter(*fHandlers);
  HandlerDescriptor* handler;
  if (fLastHandledSocketNum >= 0) {
    // Resume after the socket handled last, so that busy sockets take turns.
    while ((handler = iter.next()) != nullptr && handler->socketNum != fLastHandledSocketNum) {
    }
    if (handler == nullptr) {
      fLastHandledSocketNum = -1;
      iter.reset();
    }
  }
  while ((handler = iter.next()) != nullptr) {
    if (isReady(handler)) {
      call(handler);
      return;
    }
  }
  if (fLastHandledSocketNum >= 0) {
    iter.reset();
    while ((handler = iter.next()) != nullptr) {
      if (isReady(handler)) {
        call(handler);
        return;
      }
    }
    fLastHandledSocketNum = -1;
  }
}
