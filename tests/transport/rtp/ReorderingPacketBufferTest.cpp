// The reorder buffer against input that would make it grow: stray sequence
// numbers beside a stream, the same stream again under another numbering,
// and waiting packets past the count and byte bounds.

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/rtp/BufferedPacket.h"
#include "transport/rtp/ReorderingPacketBuffer.h"
#include "transport/rtp/TransportTestSupport.h"

namespace {

struct Delivered {
  uint16_t seqNo;
  bool lossBefore;
};

class Buffer {
 public:
  Buffer(TestLoop& loop, unsigned maxPackets, unsigned maxBytes)
      : buffer(*loop.env, nullptr, maxPackets, maxBytes) {
    buffer.setThresholdTime(60u * 1000000u);  // nothing is declared lost by waiting here
  }
  // Stores a packet of `bytes` bytes, then takes whatever is due, as the
  // source does after each read; the peak of what is held is kept.
  void store(uint16_t seqNo, unsigned bytes) {
    BufferedPacket* packet = buffer.getFreePacket(nullptr);
    packet->reset();  // as reading into it does
    std::vector<unsigned char> payload(bytes, static_cast<unsigned char>(seqNo));
    packet->appendData(payload.data(), bytes);
    struct timeval now;
    gettimeofday(&now, nullptr);
    packet->assignMiscParams(seqNo, 0, now, false, false, now);
    if (!buffer.storePacket(packet)) buffer.freePacket(packet);
    peakPackets = std::max(peakPackets, buffer.heldPackets());
    peakBytes = std::max(peakBytes, buffer.heldBytes());
    bool loss = false;
    while (BufferedPacket* next = buffer.getNextCompletedPacket(loss)) {
      delivered.push_back({next->rtpSeqNo(), loss});
      buffer.releaseUsedPacket(next);
    }
  }
  size_t count(uint16_t from, uint16_t to) const {
    return std::count_if(delivered.begin(), delivered.end(),
                         [&](const Delivered& d) { return uint16_t(d.seqNo - from) <= uint16_t(to - from); });
  }

  ReorderingPacketBuffer buffer;
  std::vector<Delivered> delivered;
  unsigned peakPackets = 0;
  unsigned peakBytes = 0;
};

size_t toldRestarts(const std::string& log) {
  size_t n = 0;
  for (size_t at = log.find("Packet reordering restarted"); at != std::string::npos;
       at = log.find("Packet reordering restarted", at + 1))
    ++n;
  return n;
}

}  // namespace

TEST(ReorderingPacketBufferTest, WhatIsHeldStaysBoundedAndTheStreamFlows) {
  struct Case {
    const char* what;
    unsigned maxPackets, maxBytes;
    // Stores the case's packets into the buffer.
    void (*feed)(Buffer&);
    // Stream packets [first, last] that must all come out, in order.
    uint16_t first, last;
    unsigned boundPackets;
    unsigned restarts;  // ~0u: any number
  } cases[] = {
      {"stray numbers beside the stream", ReorderingPacketBuffer::kMaxPackets, ReorderingPacketBuffer::kMaxBytes,
       [](Buffer& b) {
         uint32_t state = 7;
         for (unsigned i = 0; i < 20000; ++i) {
           b.store(uint16_t(1000 + i), 1200);
           // 10,000-byte packets whose numbers are random.
           state = state * 1103515245u + 12345u;
           uint16_t stray = uint16_t(state >> 16);
           // Numbers that fall inside the stream's window are taken for its own;
           // the test keeps them outside so that every stream packet is checked.
           if (uint16_t(stray - (1000 + i)) < 3000 + 20000) stray = uint16_t(stray + 30000);
           b.store(stray, 10000);
         }
       },
       1000, uint16_t(1000 + 19999), 2, 0},
      {"the same stream again 30,000 numbers away", ReorderingPacketBuffer::kMaxPackets,
       ReorderingPacketBuffer::kMaxBytes,
       [](Buffer& b) {
         for (unsigned i = 0; i < 20000; ++i) {
           b.store(uint16_t(1000 + i), 1200);
           b.store(uint16_t(31000 + i), 1200);
         }
       },
       0, 0, 3, ~0u},
      {"a renumbered stream goes on at once", ReorderingPacketBuffer::kMaxPackets, ReorderingPacketBuffer::kMaxBytes,
       [](Buffer& b) {
         for (unsigned i = 0; i < 10; ++i) b.store(uint16_t(100 + i), 1200);
         for (unsigned i = 0; i < 10; ++i) b.store(uint16_t(40000 + i), 1200);
       },
       40000, 40009, 2, 1},
      {"count bound: a gap that never fills", 50, ReorderingPacketBuffer::kMaxBytes,
       [](Buffer& b) {
         b.store(1, 1200);
         for (unsigned i = 3; i <= 200; ++i) b.store(uint16_t(i), 1200);
       },
       53, 200, 50, 1},
      {"byte bound: a gap that never fills", ReorderingPacketBuffer::kMaxPackets, 20000,
       [](Buffer& b) {
         b.store(1, 6000);
         for (unsigned i = 3; i <= 40; ++i) b.store(uint16_t(i), 6000);
       },
       6, 40, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestLoop loop;
    Buffer b(loop, c.maxPackets, c.maxBytes);
    c.feed(b);
    EXPECT_LE(b.peakPackets, c.boundPackets);
    EXPECT_LE(b.peakBytes, c.maxBytes);
    if (c.restarts != ~0u) {
      EXPECT_EQ(b.buffer.restarts(), c.restarts);
    }
    EXPECT_EQ(toldRestarts(loop.env->log), b.buffer.restarts() > 0 ? 1u : 0u);
    if (c.first == c.last) {
      // Both numberings keep coming out, whichever the buffer follows.
      EXPECT_GT(b.count(1000, 1000 + 19999) + b.count(31000, 31000 + 19999), 20000u);
      continue;
    }
    // Every stream packet once, in order; the first after a restart says loss came before.
    std::vector<uint16_t> stream;
    for (const Delivered& d : b.delivered)
      if (uint16_t(d.seqNo - c.first) <= uint16_t(c.last - c.first)) stream.push_back(d.seqNo);
    ASSERT_EQ(stream.size(), size_t(uint16_t(c.last - c.first)) + 1);
    for (size_t i = 0; i < stream.size(); ++i) EXPECT_EQ(stream[i], uint16_t(c.first + i));
    if (c.restarts == 1) {
      auto first = std::find_if(b.delivered.begin(), b.delivered.end(),
                                [&](const Delivered& d) { return d.seqNo == c.first; });
      ASSERT_NE(first, b.delivered.end());
      EXPECT_TRUE(first->lossBefore);
      EXPECT_FALSE((first + 1)->lossBefore);
    }
  }
}
