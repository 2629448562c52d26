// Receive-path benchmark: H.264 in 1400-byte RTP packets (FU-A fragments,
// ten per NAL unit) over UDP on 127.0.0.1, from the socket to the assembled
// NAL unit handed to a sink, against plain recv() on the same socket in the
// same run. A sender thread queues bursts of packets on the socket; the
// receiving thread's CPU time is counted only while it drains a queued
// burst, so the figure is packets per second on one core, with no waiting
// in it, and nothing is lost.
// Run by hand: build/bench/rtp_receive_path_bench [packets]
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchMeasure.h"
#include "transport/eventloop/BasicUsageEnvironment.h"
#include "transport/framework/Groupsock.h"
#include "transport/framework/GroupsockHelper.h"
#include "transport/session/H264VideoRTPSource.h"
#include "transport/eventloop/BasicTaskScheduler.h"

namespace {

constexpr unsigned PACKET_SIZE = 1400;
constexpr unsigned PACKETS_PER_NAL_UNIT = 10;
constexpr unsigned BURST = 200;

using kestrova::bench::threadCpuSeconds;

std::vector<uint8_t> makePacket(unsigned index) {
  std::vector<uint8_t> p(PACKET_SIZE, uint8_t(index));
  unsigned fragment = index % PACKETS_PER_NAL_UNIT;
  bool last = fragment == PACKETS_PER_NAL_UNIT - 1;
  uint16_t seq = uint16_t(index);
  uint32_t ts = (index / PACKETS_PER_NAL_UNIT) * 3000;
  p[0] = 0x80;
  p[1] = uint8_t((last ? 0x80 : 0) | 96);
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  p[4] = uint8_t(ts >> 24);
  p[5] = uint8_t(ts >> 16);
  p[6] = uint8_t(ts >> 8);
  p[7] = uint8_t(ts);
  p[8] = 0x12, p[9] = 0x34, p[10] = 0x56, p[11] = 0x78;
  p[12] = 0x7C;  // FU-A, NRI 3
  p[13] = uint8_t((fragment == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | 5);
  return p;
}

// Queues 'count' packets on the port in bursts; each burst is sent once the
// receiver has taken all of the previous one.
struct BurstSender {
  std::atomic<unsigned> received{0};
  std::atomic<unsigned> queued{0};

  void run(uint16_t port, unsigned count) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    std::vector<std::vector<uint8_t>> packets;
    for (unsigned i = 0; i < PACKETS_PER_NAL_UNIT * 2; ++i) packets.push_back(makePacket(i));
    unsigned sent = 0;
    while (sent < count) {
      while (received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
      unsigned end = sent + BURST < count ? sent + BURST : count;
      for (; sent < end; ++sent) {
        std::vector<uint8_t>& p = packets[sent % packets.size()];
        p[2] = uint8_t(sent >> 8);
        p[3] = uint8_t(sent);
        uint32_t ts = (sent / PACKETS_PER_NAL_UNIT) * 3000;
        p[4] = uint8_t(ts >> 24), p[5] = uint8_t(ts >> 16), p[6] = uint8_t(ts >> 8), p[7] = uint8_t(ts);
        sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      queued.store(sent, std::memory_order_release);
    }
    close(fd);
  }

  // Waits (uncounted) for the next burst; false when all are taken.
  bool waitForBurst(unsigned count) {
    unsigned taken = received.load(std::memory_order_acquire);
    if (taken >= count) return false;
    while (queued.load(std::memory_order_acquire) <= taken) std::this_thread::yield();
    return true;
  }
};

struct NalUnitSink {
  FramedSource* source;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(200000);
  unsigned nalUnits = 0;
  size_t bytes = 0;
  void request() { source->getNextFrame(buffer.data(), unsigned(buffer.size()), &after, this, nullptr, nullptr); }
  static void after(void* s, unsigned frameSize, unsigned, struct timeval, unsigned) {
    auto* self = static_cast<NalUnitSink*>(s);
    ++self->nalUnits;
    self->bytes += frameSize;
    self->request();
  }
};

void countRead(void* counter, unsigned char*, unsigned&) {
  static_cast<std::atomic<unsigned>*>(counter)->fetch_add(1, std::memory_order_release);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned count = argc > 1 ? unsigned(std::atoi(argv[1])) : 200000;
  count -= count % PACKETS_PER_NAL_UNIT;
  TaskScheduler* scheduler = BasicTaskScheduler::createNew();
  UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
  struct in_addr loopback;
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  Groupsock gs(*env, loopback, Port(0), 255);
  uint16_t port = gs.port().hostOrderNum();

  setReceiveBufferTo(*env, gs.socketNum(), 4 * 1024 * 1024);

  // Plain recv() on the same socket.
  BurstSender raw;
  std::thread rawSender(&BurstSender::run, &raw, port, count);
  std::vector<unsigned char> buf(65536);
  double rawCpu = 0;
  while (raw.waitForBurst(count)) {
    unsigned until = raw.queued.load(std::memory_order_acquire);
    double start = threadCpuSeconds();
    for (unsigned n = raw.received.load(); n < until;) {
      if (recv(gs.socketNum(), buf.data(), buf.size(), 0) > 0) raw.received.store(++n, std::memory_order_release);
    }
    rawCpu += threadCpuSeconds() - start;
  }
  rawSender.join();

  // The full path: event loop, RTP header, statistics, reordering, FU-A
  // assembly, delivery to the sink.
  H264VideoRTPSource* source = H264VideoRTPSource::createNew(*env, &gs, 96);
  BurstSender path;
  source->setAuxilliaryReadHandler(&countRead, &path.received);
  NalUnitSink sink{source};
  sink.request();
  std::thread pathSender(&BurstSender::run, &path, port, count);
  auto* basic = static_cast<BasicTaskScheduler*>(scheduler);
  double pathCpu = 0;
  while (path.waitForBurst(count)) {
    unsigned until = path.queued.load(std::memory_order_acquire);
    double start = threadCpuSeconds();
    while (path.received.load(std::memory_order_acquire) < until) basic->SingleStep(100000);
    pathCpu += threadCpuSeconds() - start;
  }
  pathSender.join();

  double rawPps = count / rawCpu, pathPps = count / pathCpu;
  std::printf("packets: %u of %u bytes, NAL units assembled: %u (%zu bytes)\n", count, PACKET_SIZE, sink.nalUnits,
              sink.bytes);
  std::printf("raw recv():   %.0f packets/s per core (%.2f us/packet)\n", rawPps, 1e6 * rawCpu / count);
  std::printf("receive path: %.0f packets/s per core (%.2f us/packet)\n", pathPps, 1e6 * pathCpu / count);
  std::printf("path / raw cost per packet: %.2f (goal: at most 2.00)\n", pathCpu / rawCpu);
  Medium::close(source);
  env->forceReclaim();
  delete scheduler;
  return 0;
}
