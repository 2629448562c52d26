// Timed waits of the transport when the wall clock is set while they run.
// This program replaces gettimeofday with a clock the test can step.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "transport/framework/Groupsock.h"
#include "transport/rtp/MultiFramedRTPSource.h"
#include "transport/rtp/RTCPInstance.h"
#include "transport/rtp/StreamSocketIO.h"
#include "transport/rtp/TransportTestSupport.h"

namespace {
std::atomic<int64_t> gWallClockStepSeconds{0};
}  // namespace

// The wall clock as the process sees it: the real one, stepped by the test.
extern "C" int gettimeofday(struct timeval* tv, void* /*tz*/) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tv->tv_sec = now.tv_sec + gWallClockStepSeconds.load();
  tv->tv_usec = now.tv_nsec / 1000;
  return 0;
}

namespace {

constexpr int64_t kHour = 3600;

struct ClockStep {
  explicit ClockStep(int64_t seconds) { gWallClockStepSeconds = seconds; }
  ~ClockStep() { gWallClockStepSeconds = 0; }
};

class PlainSource : public MultiFramedRTPSource {
public:
  explicit PlainSource(UsageEnvironment& env) : MultiFramedRTPSource(env, nullptr, 96, 90000) {}
};

TEST(WallClockStepTest, ReceiverReportsGoOnAfterTheClockIsSetBack) {
  TestLoop loop;
  UdpPeer server;
  struct in_addr loopback;
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  Groupsock gs(*loop.env, loopback, Port(0), 255);
  gs.changeDestinationParameters(loopback, Port(server.port), 255);
  PlainSource* source = new PlainSource(*loop.env);
  RTCPInstance* rtcp = RTCPInstance::createNew(
      *loop.env, &gs, 500, reinterpret_cast<unsigned char const*>("receiver-host"), nullptr, source);
  // Set back by an hour right after the first report was scheduled: the
  // report still comes after at most half the longest interval (3.1 s),
  // not an hour later; a busy machine is given a minute.
  ClockStep back(-kHour);
  bool reported = false;
  loop.runUntil(
      [&] {
        reported = !server.receive(0).empty();
        return reported;
      },
      60000);
  EXPECT_TRUE(reported) << "no receiver report after the wall clock was set back";
  Medium::close(rtcp);
  Medium::close(source);
}

TEST(WallClockStepTest, AReadIsNotCutShortWhenTheClockIsSetForward) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto read = std::async(std::launch::async, [&] {
    uint8_t two[2];
    // 30 s: a deadline moved by the hour ends the read at the next byte.
    return StreamSocketIO::readExactly(fds[0], two, 2, 30000000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ClockStep forward(kHour);
  ASSERT_EQ(write(fds[1], "$", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(write(fds[1], "\x02", 1), 1);
  EXPECT_TRUE(read.get()) << "the read ended at a deadline moved by the wall clock";
  close(fds[0]);
  close(fds[1]);
}

TEST(WallClockStepTest, AWriteWaitsItsTimeOutWhenTheClockIsSetBack) {
  // A peer that reads nothing: the write gives up after its 300 ms, not an
  // hour later.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<uint8_t> big(1 << 20, 'x');
  auto write = std::async(std::launch::async, [&] {
    return StreamSocketIO::sendAll(fds[0], big.data(), unsigned(big.size()), 300000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ClockStep back(-kHour);
  bool returned = write.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!returned) shutdown(fds[0], SHUT_RDWR);
  EXPECT_TRUE(returned) << "the write's deadline moved with the wall clock";
  EXPECT_FALSE(write.get());
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
