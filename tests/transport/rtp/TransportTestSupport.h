#pragma once
// Shared pieces of the transport tests: an event loop with a capturing
// environment, a frame collector acting as a sink, and RTP packet making.

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "transport/framework/FramedSource.h"
#include "transport/rtp/RTPSource.h"
#include "transport/eventloop/BasicTaskScheduler.h"
#include "transport/eventloop/CapturingEnvironment.h"

// One session's loop for a test.
struct TestLoop {
  TestLoop() : TestLoop(BasicTaskScheduler::createNew()) {}
  // Runs on the given scheduler, which it then owns.
  explicit TestLoop(BasicTaskScheduler* ownScheduler)
      : scheduler(ownScheduler), env(CapturingEnvironment::createNew(*scheduler)) {}
  ~TestLoop() {
    env->forceReclaim();
    delete scheduler;
  }
  // Runs loop steps until pred() holds or the time is up; returns pred().
  // The bound only ends a test whose condition never comes: a busy machine
  // under a sanitizer may take seconds for what takes microseconds here.
  bool runUntil(std::function<bool()> const& pred, int timeoutMs = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      scheduler->SingleStep(10000);
    }
    return true;
  }
  void runFor(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) scheduler->SingleStep(5000);
  }
  // Once a sender has finished: runs steps until none of the sockets holds
  // a datagram and progress() (the frames delivered, say) has not moved for
  // twenty steps in a row. Counts steps, not time, so a slow loop still
  // takes in and hands on all that was sent.
  bool runUntilDrained(std::vector<int> const& sockets, std::function<size_t()> const& progress = nullptr,
                       int timeoutMs = 60000) {
    auto socketsEmpty = [&] {
      for (int fd : sockets) {
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting > 0) return false;
      }
      return true;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t last = progress ? progress() : 0;
    for (int quiet = 0; quiet < 20;) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      scheduler->SingleStep(1000);
      size_t seen = progress ? progress() : 0;
      quiet = socketsEmpty() && seen == last ? quiet + 1 : 0;
      last = seen;
    }
    return true;
  }
  BasicTaskScheduler* scheduler;
  CapturingEnvironment* env;
};

struct CollectedFrame {
  std::vector<uint8_t> data;
  unsigned numTruncatedBytes;
  struct timeval presentationTime;
  bool damaged = false;  // what an RTP source said of the frame
  bool marker = false;
};

// Asks a source for frame after frame, as a sink would.
class FrameCollector {
public:
  FrameCollector(FramedSource* source, unsigned bufferSize) : fSource(source), fBuffer(bufferSize) {}
  void start() {
    fSource->getNextFrame(fBuffer.data(), unsigned(fBuffer.size()), &afterGetting, this, &onClose, this,
                          growUpTo > 0 ? &grow : nullptr, this);
  }
  // When not 0, the buffer grows up to this size for a frame that needs it.
  unsigned growUpTo = 0;
  std::vector<CollectedFrame> frames;
  unsigned closures = 0;
  bool keepGoing = true;
  std::function<void()> onFrame;

private:
  static void afterGetting(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                           struct timeval presentationTime, unsigned) {
    auto* self = static_cast<FrameCollector*>(clientData);
    CollectedFrame frame{std::vector<uint8_t>(self->fBuffer.begin(), self->fBuffer.begin() + frameSize),
                         numTruncatedBytes, presentationTime};
    if (self->fSource->isRTPSource()) {
      auto* rtp = static_cast<RTPSource*>(self->fSource);
      frame.damaged = rtp->curFrameIsDamaged();
      frame.marker = rtp->curPacketMarkerBit();
    }
    self->frames.push_back(std::move(frame));
    if (self->onFrame) self->onFrame();
    if (self->keepGoing) self->start();
  }
  static bool grow(void* clientData, unsigned needed, unsigned, unsigned char*& buffer, unsigned& size) {
    auto* self = static_cast<FrameCollector*>(clientData);
    if (self->fBuffer.size() >= self->growUpTo) return false;
    self->fBuffer.resize(std::min<size_t>(self->growUpTo, std::max<size_t>(needed, 2 * self->fBuffer.size())));
    buffer = self->fBuffer.data();
    size = unsigned(self->fBuffer.size());
    return true;
  }
  static void onClose(void* clientData) { ++static_cast<FrameCollector*>(clientData)->closures; }

  FramedSource* fSource;
  std::vector<uint8_t> fBuffer;
};

inline std::vector<uint8_t> makeRTPPacket(uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                                          std::vector<uint8_t> const& payload,
                                          unsigned char payloadType = 96, bool marker = true) {
  std::vector<uint8_t> p = {0x80, uint8_t((marker ? 0x80 : 0) | payloadType), uint8_t(seq >> 8), uint8_t(seq),
                            uint8_t(timestamp >> 24), uint8_t(timestamp >> 16), uint8_t(timestamp >> 8),
                            uint8_t(timestamp), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
                            uint8_t(ssrc)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// A UDP socket on 127.0.0.1 that sends to (and can receive from) a port.
class UdpPeer {
public:
  UdpPeer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpPeer() { close(fd); }
  void sendTo(uint16_t toPort, std::vector<uint8_t> const& packet) const {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(toPort);
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr const*>(&a), sizeof a);
  }
  // One datagram, or an empty vector when none comes within timeoutMs
  // (0: only what is there now).
  std::vector<uint8_t> receive(int timeoutMs) const {
    struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(65536);
    ssize_t n = recv(fd, buf.data(), buf.size(), timeoutMs == 0 ? MSG_DONTWAIT : 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }
  int fd;
  uint16_t port;
};
