#pragma once
// Received packets in sequence order, waiting a bounded time for a missing
// one before the gap is declared lost. One free packet is kept for reuse so
// that steady in-order reception allocates nothing.
// Called only on the session's loop thread.

#include <cstdint>

class BufferedPacket;
class BufferedPacketFactory;
class MultiFramedRTPSource;
class UsageEnvironment;

class ReorderingPacketBuffer {
public:
  // Takes the factory (a plain one when null).
  ReorderingPacketBuffer(UsageEnvironment& env, BufferedPacketFactory* packetFactory);
  virtual ~ReorderingPacketBuffer();
  ReorderingPacketBuffer(ReorderingPacketBuffer const&) = delete;
  ReorderingPacketBuffer& operator=(ReorderingPacketBuffer const&) = delete;

  // Deletes the free saved packet and every waiting packet; forgets the
  // numbering.
  void reset();

  BufferedPacket* getFreePacket(MultiFramedRTPSource* ourSource);
  // False when the packet is refused (too late, or a duplicate); the caller
  // then frees it.
  bool storePacket(BufferedPacket* bPacket);
  // The next packet in order, or the head after the wait for a missing one
  // has run out (packetLossPreceded true); null when nothing is due yet.
  BufferedPacket* getNextCompletedPacket(bool& packetLossPreceded);
  void releaseUsedPacket(BufferedPacket* packet);
  void freePacket(BufferedPacket* packet);

  bool isEmpty() const { return fHeadPacket == nullptr; }
  void setThresholdTime(unsigned uSeconds) { fThresholdTime = uSeconds; }
  unsigned thresholdTime() const { return fThresholdTime; }

private:
  UsageEnvironment& fEnv;
  BufferedPacketFactory* fPacketFactory;
  unsigned fThresholdTime = 100000;  // microseconds
  bool fHaveSeenFirstPacket = false;
  uint16_t fNextExpectedSeqNo = 0;
  BufferedPacket* fHeadPacket = nullptr;
  BufferedPacket* fTailPacket = nullptr;
  BufferedPacket* fSavedPacket = nullptr;
  bool fSavedPacketFree = true;
};
