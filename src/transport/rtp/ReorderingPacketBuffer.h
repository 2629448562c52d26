#pragma once
// Received packets in sequence order, waiting a bounded time for a missing
// one before the gap is declared lost. One free packet is kept for reuse so
// that steady in-order reception allocates nothing.
// What it holds is bounded by a packet count and a byte count. A packet far
// from the expected number (kMaxDropout ahead, kMaxMisorder or more behind)
// is a jump: it is kept aside, and when the packet after it comes the
// numbering restarts there. A restart, or a packet past the bounds, drops
// every waiting packet (counted as lost; the next packet comes with loss
// before it); the first time is told in the log.
// Called only on the session's loop thread.

#include <cstdint>

class BufferedPacket;
class BufferedPacketFactory;
class MultiFramedRTPSource;
class UsageEnvironment;

class ReorderingPacketBuffer {
public:
  static constexpr unsigned kMaxPackets = 1000;
  static constexpr unsigned kMaxBytes = 4 * 1000 * 1000;
  static constexpr uint16_t kMaxDropout = 3000;
  static constexpr uint16_t kMaxMisorder = 100;

  // Takes the factory (a plain one when null).
  ReorderingPacketBuffer(UsageEnvironment& env, BufferedPacketFactory* packetFactory,
                         unsigned maxPackets = kMaxPackets, unsigned maxBytes = kMaxBytes);
  virtual ~ReorderingPacketBuffer();
  ReorderingPacketBuffer(ReorderingPacketBuffer const&) = delete;
  ReorderingPacketBuffer& operator=(ReorderingPacketBuffer const&) = delete;

  // Deletes the free saved packet and every waiting packet; forgets the
  // numbering.
  void reset();

  BufferedPacket* getFreePacket(MultiFramedRTPSource* ourSource);
  // False when the packet is refused (too late, or a duplicate); the caller
  // then frees it. A jump is taken (kept aside).
  bool storePacket(BufferedPacket* bPacket);
  // The next packet in order, or the head after the wait for a missing one
  // has run out (packetLossPreceded true); null when nothing is due yet.
  BufferedPacket* getNextCompletedPacket(bool& packetLossPreceded);
  void releaseUsedPacket(BufferedPacket* packet);
  void freePacket(BufferedPacket* packet);

  bool isEmpty() const { return fHeadPacket == nullptr; }
  void setThresholdTime(unsigned uSeconds) { fThresholdTime = uSeconds; }
  unsigned thresholdTime() const { return fThresholdTime; }

  // Packets waiting (not counting one kept aside as a jump) and their bytes.
  unsigned heldPackets() const { return fHeldPackets; }
  unsigned heldBytes() const { return fHeldBytes; }
  // Packets dropped by restarts and bounds, and how many restarts there were.
  unsigned droppedPackets() const { return fDroppedPackets; }
  unsigned restarts() const { return fRestarts; }
  // Packets that gaps in the numbering left out, since the start.
  uint64_t lostPackets() const { return fLostPackets; }

  // Another sender's numbering follows: the waiting packets are dropped and
  // the next packet stored starts the numbering, with loss before it.
  void startNewNumbering();

private:
  // Drops every waiting packet and restarts the numbering at `seqNo`.
  void restartAt(uint16_t seqNo, char const* why);
  void insert(BufferedPacket* bPacket);
  bool insertInOrder(BufferedPacket* bPacket);

  UsageEnvironment& fEnv;
  unsigned fMaxPackets;
  unsigned fMaxBytes;
  unsigned fHeldPackets = 0;
  unsigned fHeldBytes = 0;
  unsigned fDroppedPackets = 0;
  unsigned fRestarts = 0;
  uint64_t fLostPackets = 0;
  bool fLossBeforeNext = false;
  bool fRestartTold = false;
  BufferedPacket* fJump = nullptr;  // a packet far from the numbering, kept aside
  BufferedPacketFactory* fPacketFactory;
  unsigned fThresholdTime = 100000;  // microseconds
  bool fHaveSeenFirstPacket = false;
  uint16_t fNextExpectedSeqNo = 0;
  BufferedPacket* fHeadPacket = nullptr;
  BufferedPacket* fTailPacket = nullptr;
  BufferedPacket* fSavedPacket = nullptr;
  bool fSavedPacketFree = true;
};
