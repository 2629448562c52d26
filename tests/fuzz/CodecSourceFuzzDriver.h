#pragma once
// Drives one codec RTP source with fuzz input through its whole packet path:
// the input is cut into packets (two length bytes, one flags byte, the
// payload), each put in an RTP header and handed to the source as a frame
// of the interleaved connection it reads, while a sink keeps asking for
// frames. The connection's bytes are served from memory and the target
// steps the loop itself, so no input waits for a socket. One source per
// process, made on the first input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/framework/FramedSource.h"
#include "transport/rtp/RTPSource.h"
#include "fuzz/QuietEnvironment.h"
#include "fuzz/ServedConnection.h"
#include "fuzz/StepScheduler.h"

namespace codecfuzz {

typedef RTPSource* SourceMaker(UsageEnvironment& env);

class Driver {
 public:
  explicit Driver(SourceMaker* makeSource)
      : scheduler_(new StepScheduler), env_(new QuietEnvironment(*scheduler_)) {
    source_ = makeSource(*env_);
    if (source_ == nullptr) std::abort();
    source_->setPacketReorderingThresholdTime(0);
    source_->setStreamSocket(ServedConnection::SOCKET_NUM, 0);
    payloadType_ = source_->rtpPayloadFormat();
    buffer_.resize(200000);
    requestFrame();  // the source starts reading: the connection's descriptor is made
    connection_.attach(*env_);
  }

  void run(uint8_t const* data, size_t size) {
    bytes_.clear();
    unsigned packets = 0;
    while (size >= 3 && packets < 16) {
      size_t length = (static_cast<size_t>(data[0]) << 8 | data[1]) % 2000;
      bool marker = (data[2] & 1) != 0;
      data += 3;
      size -= 3;
      if (length > size) length = size;
      addPacket(data, length, marker);
      data += length;
      size -= length;
      ++packets;
    }
    // Each step reads one frame of the connection (one packet) and runs at
    // most one due task, as the loop does; then the completions scheduled
    // last run.
    connection_.serve(bytes_.data(), bytes_.size(), false);
    for (unsigned step = 0; step < packets; ++step) {
      if (!scheduler_->handleReadable(ServedConnection::SOCKET_NUM)) std::abort();
      scheduler_->SingleStep();
    }
    scheduler_->runDueTasks();
    if (connection_.left() != 0) std::abort();  // every packet is one frame
  }

 private:
  void addPacket(uint8_t const* payload, size_t length, bool marker) {
    size_t rtpSize = 12 + length;
    uint8_t const header[] = {'$', 0, static_cast<uint8_t>(rtpSize >> 8), static_cast<uint8_t>(rtpSize),
                              0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType_),
                              static_cast<uint8_t>(seq_ >> 8), static_cast<uint8_t>(seq_), 0, 0,
                              static_cast<uint8_t>(seq_ >> 4), 0, 0x12, 0x34, 0x56, 0x78};
    ++seq_;
    bytes_.insert(bytes_.end(), header, header + sizeof header);
    bytes_.insert(bytes_.end(), payload, payload + length);
  }

  void requestFrame() {
    source_->getNextFrame(buffer_.data(), static_cast<unsigned>(buffer_.size()), afterGetting, this, onClose,
                          this);
  }
  static void afterGetting(void* self, unsigned, unsigned, struct timeval, unsigned) {
    static_cast<Driver*>(self)->requestFrame();
  }
  static void onClose(void*) {}

  StepScheduler* scheduler_;
  QuietEnvironment* env_;
  RTPSource* source_;
  unsigned char payloadType_;
  ServedConnection connection_;
  uint16_t seq_ = 1;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> bytes_;
};

}  // namespace codecfuzz

// One fuzz target per codec: the function makes the codec's source, reading
// no socket.
#define KS_CODEC_SOURCE_FUZZER(makeSource)                                \
  extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { \
    static codecfuzz::Driver* driver = new codecfuzz::Driver(makeSource);  \
    driver->run(data, size);                                               \
    return 0;                                                              \
  }
