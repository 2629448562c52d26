#pragma once
// Drives one codec RTP source with fuzz input through its whole packet path:
// the input is cut into packets (two length bytes, one flags byte, the
// payload), each sent in an RTP header to the source's UDP port on
// 127.0.0.1 and read by the session's event loop, while a sink keeps asking
// for frames. One session per process, made on the first input.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/eventloop/BasicUsageEnvironment.h"
#include "transport/framework/FramedSource.h"
#include "transport/framework/Groupsock.h"
#include "transport/session/MediaSession.h"
#include "transport/session/MediaSubsession.h"
#include "transport/session/MediaSubsessionIterator.h"
#include "transport/eventloop/BasicTaskScheduler.h"
#include "transport/rtp/RTPSource.h"

namespace codecfuzz {

class Driver {
 public:
  explicit Driver(char const* sdp) {
    scheduler_ = BasicTaskScheduler::createNew();
    env_ = BasicUsageEnvironment::createNew(*scheduler_);
    session_ = MediaSession::createNew(*env_, sdp);
    if (session_ == nullptr) std::abort();
    subsession_ = MediaSubsessionIterator(*session_).next();
    if (subsession_ == nullptr || !subsession_->initiate()) std::abort();
    subsession_->rtpSource()->setPacketReorderingThresholdTime(0);
    payloadType_ = subsession_->rtpPayloadFormat();
    sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(subsession_->clientPortNum());
    buffer_.resize(200000);
    requestFrame();
  }

  void run(uint8_t const* data, size_t size) {
    unsigned packets = 0;
    while (size >= 3 && packets < 16) {
      size_t length = (static_cast<size_t>(data[0]) << 8 | data[1]) % 2000;
      bool marker = (data[2] & 1) != 0;
      data += 3;
      size -= 3;
      if (length > size) length = size;
      send(data, length, marker);
      data += length;
      size -= length;
      ++packets;
    }
    // Let the loop read everything sent and run the completions it schedules.
    int rtpSocket = subsession_->rtpSocket()->socketNum();
    for (unsigned step = 0; step < 4 * packets + 4; ++step) {
      scheduler_->SingleStep(1);  // 0 would wait for the next timer
      int pending = 0;
      if (ioctl(rtpSocket, FIONREAD, &pending) == 0 && pending == 0 && step > packets) break;
    }
  }

 private:
  void send(uint8_t const* payload, size_t length, bool marker) {
    std::vector<uint8_t> packet = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType_),
                                   static_cast<uint8_t>(seq_ >> 8), static_cast<uint8_t>(seq_), 0, 0,
                                   static_cast<uint8_t>(seq_ >> 4), 0, 0x12, 0x34, 0x56, 0x78};
    ++seq_;
    packet.insert(packet.end(), payload, payload + length);
    sendto(sender_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr const*>(&to_), sizeof to_);
  }

  void requestFrame() {
    subsession_->readSource()->getNextFrame(buffer_.data(), static_cast<unsigned>(buffer_.size()), afterGetting,
                                            this, onClose, this);
  }
  static void afterGetting(void* self, unsigned, unsigned, struct timeval, unsigned) {
    static_cast<Driver*>(self)->requestFrame();
  }
  static void onClose(void*) {}

  BasicTaskScheduler* scheduler_;
  BasicUsageEnvironment* env_;
  MediaSession* session_;
  MediaSubsession* subsession_;
  unsigned char payloadType_;
  int sender_;
  struct sockaddr_in to_ {};
  uint16_t seq_ = 1;
  std::vector<uint8_t> buffer_;
};

}  // namespace codecfuzz

// One fuzz target per codec: the SDP names the codec.
#define KS_CODEC_SOURCE_FUZZER(sdp)                                       \
  extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { \
    static codecfuzz::Driver driver(sdp);                                  \
    driver.run(data, size);                                                \
    return 0;                                                              \
  }
