/*
 * Links stored packets into a list sorted by sequence number and hands them out from its head. A
 * caller gets a packet from getFreePacket() and gives it to storePacket(), or to freePacket() when
 * it is refused. getNextCompletedPacket() leaves the head in the list; releaseUsedPacket() takes
 * it off and moves the expected number on. fNextExpectedSeqNo is what late packets, jumps and gaps
 * are measured against, and fLossBeforeNext carries a loss over to the next packet handed out.
 */
#include "transport/rtp/ReorderingPacketBuffer.h"

#include <cstdio>

#include "transport/rtp/BufferedPacket.h"
#include "transport/rtp/BufferedPacketFactory.h"
#include "transport/rtp/RTPReceptionStats.h"
#include "transport/eventloop/UsageEnvironment.h"

ReorderingPacketBuffer::ReorderingPacketBuffer(UsageEnvironment& env,
                                               BufferedPacketFactory* packetFactory,
                                               unsigned maxPackets, unsigned maxBytes)
    : fEnv(env),
      fMaxPackets(maxPackets),
      fMaxBytes(maxBytes),
      fPacketFactory(packetFactory != nullptr ? packetFactory : new BufferedPacketFactory) {}

ReorderingPacketBuffer::~ReorderingPacketBuffer() {
  reset();
  delete fPacketFactory;
}

void ReorderingPacketBuffer::reset() {
  if (fJump != nullptr) {
    // The packet kept aside may be the saved one. Marking it free leaves its deletion to the check
    // further down, so that it is deleted once.
    if (fJump == fSavedPacket)
      fSavedPacketFree = true;
    else
      delete fJump;
    fJump = nullptr;
  }
  fHeldPackets = fHeldBytes = 0;
  fLossBeforeNext = false;
  if (fSavedPacketFree) delete fSavedPacket;  // a saved packet in use is in the list
  delete fHeadPacket;                          // and the packets linked after it
  fHaveSeenFirstPacket = false;
  fHeadPacket = fTailPacket = fSavedPacket = nullptr;
  fSavedPacketFree = true;
}

BufferedPacket* ReorderingPacketBuffer::getFreePacket(MultiFramedRTPSource* ourSource) {
  if (fSavedPacket == nullptr) {
    fSavedPacket = fPacketFactory->createNewPacket(ourSource);
    fSavedPacketFree = true;
  }
  if (fSavedPacketFree) {
    fSavedPacketFree = false;
    return fSavedPacket;
  }
  // The saved packet is in use, so this one is an extra that freePacket() will delete.
  return fPacketFactory->createNewPacket(ourSource);
}

bool ReorderingPacketBuffer::storePacket(BufferedPacket* bPacket) {
  uint16_t rtpSeqNo = bPacket->rtpSeqNo();
  if (!fHaveSeenFirstPacket) {
    fNextExpectedSeqNo = rtpSeqNo;
    fHaveSeenFirstPacket = true;
  }

  // The 16-bit distance ahead holds across the wrap: with 65530 expected, 5 is 11 ahead and is
  // taken. With 100 expected, 98 is 65534 ahead, so it goes on to the next check, which finds it 2
  // behind and refuses it.
  if (uint16_t(rtpSeqNo - fNextExpectedSeqNo) >= kMaxDropout) {
    // A packet a little behind is late.
    if (uint16_t(fNextExpectedSeqNo - rtpSeqNo) < kMaxMisorder) return false;
    // One far away is a new numbering only when the packet after it
    // follows; until then it waits aside, so stray numbers never disturb
    // the stream.
    if (fJump == nullptr || rtpSeqNo != uint16_t(fJump->rtpSeqNo() + 1)) {
      if (fJump != nullptr) {
        ++fDroppedPackets;
        freePacket(fJump);
      }
      fJump = bPacket;
      return true;
    }
    BufferedPacket* first = fJump;
    fJump = nullptr;
    restartAt(first->rtpSeqNo(), "the sequence numbers jumped");
    // The restart emptied the list, so this insert cannot be refused. bPacket, one number later,
    // then takes the normal path below.
    insertInOrder(first);
  }
  if (fHeldPackets + 1 > fMaxPackets || fHeldBytes + bPacket->bytesRead() > fMaxBytes)
    restartAt(rtpSeqNo, "too much was waiting");
  return insertInOrder(bPacket);
}

void ReorderingPacketBuffer::restartAt(uint16_t seqNo, char const* why) {
  unsigned dropped = 0;
  BufferedPacket* packet = fHeadPacket;
  while (packet != nullptr) {
    // Read the link first: freePacket() clears it or deletes the packet.
    BufferedPacket* next = packet->nextPacket();
    packet->nextPacket() = nullptr;
    freePacket(packet);
    ++dropped;
    packet = next;
  }
  fHeadPacket = fTailPacket = nullptr;
  fHeldPackets = fHeldBytes = 0;
  fDroppedPackets += dropped;
  ++fRestarts;
  fNextExpectedSeqNo = seqNo;
  fLossBeforeNext = true;
  if (fRestartTold) return;
  fRestartTold = true;
  char message[200];
  std::snprintf(message, sizeof message,
                "Packet reordering restarted at %u (%s): %u waiting packets dropped; later restarts "
                "are counted, not told\n",
                unsigned(seqNo), why, dropped);
  fEnv << message;
}

void ReorderingPacketBuffer::startNewNumbering() {
  BufferedPacket* packet = fHeadPacket;
  while (packet != nullptr) {
    BufferedPacket* next = packet->nextPacket();
    packet->nextPacket() = nullptr;
    freePacket(packet);
    ++fDroppedPackets;
    packet = next;
  }
  if (fJump != nullptr) {
    ++fDroppedPackets;
    freePacket(fJump);
    fJump = nullptr;
  }
  fHeadPacket = fTailPacket = nullptr;
  fHeldPackets = fHeldBytes = 0;
  // The next packet stored sets the expected number. Unlike reset(), this keeps the saved packet
  // for reuse.
  fHaveSeenFirstPacket = false;
  fLossBeforeNext = true;
}

bool ReorderingPacketBuffer::insertInOrder(BufferedPacket* bPacket) {
  uint16_t rtpSeqNo = bPacket->rtpSeqNo();
  if (fTailPacket == nullptr) {
    bPacket->nextPacket() = nullptr;
    fHeadPacket = fTailPacket = bPacket;
  } else if (seqNumLT(fTailPacket->rtpSeqNo(), rtpSeqNo)) {  // the common case: in order
    bPacket->nextPacket() = nullptr;
    fTailPacket->nextPacket() = bPacket;
    fTailPacket = bPacket;
  } else {
    if (rtpSeqNo == fTailPacket->rtpSeqNo()) return false;
    BufferedPacket* beforePtr = nullptr;
    BufferedPacket* afterPtr = fHeadPacket;
    while (afterPtr != nullptr) {
      // Waiting numbers lie less than kMaxDropout past the expected one, well within half the
      // number range, so seqNumLT() orders them consistently.
      if (seqNumLT(rtpSeqNo, afterPtr->rtpSeqNo())) break;
      if (rtpSeqNo == afterPtr->rtpSeqNo()) return false;  // duplicate
      beforePtr = afterPtr;
      afterPtr = afterPtr->nextPacket();
    }
    bPacket->nextPacket() = afterPtr;
    if (beforePtr == nullptr)
      fHeadPacket = bPacket;
    else
      beforePtr->nextPacket() = bPacket;
    if (afterPtr == nullptr) fTailPacket = bPacket;
  }
  ++fHeldPackets;
  // releaseUsedPacket() subtracts this stored figure, so the total gives back exactly what was
  // added here.
  bPacket->storedBytes() = bPacket->bytesRead();
  fHeldBytes += bPacket->storedBytes();
  return true;
}

BufferedPacket* ReorderingPacketBuffer::getNextCompletedPacket(bool& packetLossPreceded) {
  if (fHeadPacket == nullptr) return nullptr;

  if (fHeadPacket->rtpSeqNo() == fNextExpectedSeqNo) {
    packetLossPreceded = fLossBeforeNext;
    fLossBeforeNext = false;
    return fHeadPacket;
  }

  struct timeval now;
  gettimeofday(&now, nullptr);
  struct timeval const& received = fHeadPacket->timeReceived();
  // The wait runs from the head's own arrival. The second term may be negative: from 10.950000 to
  // 11.100000 it is 1000000 - 850000 = 150000.
  uint32_t waited = uint32_t((now.tv_sec - received.tv_sec) * 1000000 +
                             (now.tv_usec - received.tv_usec));
  if (waited > fThresholdTime) {
    // The 16-bit difference is the size of the gap: with 65534 expected and 2 at the head, 4
    // packets are lost.
    fLostPackets += uint16_t(fHeadPacket->rtpSeqNo() - fNextExpectedSeqNo);
    char message[80];
    std::snprintf(message, sizeof message, "Packet loss detected. Expected: %d, but got: %d\n",
                  int(fNextExpectedSeqNo), int(fHeadPacket->rtpSeqNo()));
    fEnv << message;
    // The head now counts as in order, so asking again before its release does not count the gap
    // twice.
    fNextExpectedSeqNo = fHeadPacket->rtpSeqNo();
    packetLossPreceded = true;
    fLossBeforeNext = false;
    return fHeadPacket;
  }
  return nullptr;
}

void ReorderingPacketBuffer::releaseUsedPacket(BufferedPacket* packet) {
  // The packet must be the head that getNextCompletedPacket() gave: its number is the expected
  // one, so the next follows, with 65535 going on to 0.
  ++fNextExpectedSeqNo;
  --fHeldPackets;
  fHeldBytes -= packet->storedBytes();
  fHeadPacket = fHeadPacket->nextPacket();
  if (fHeadPacket == nullptr) fTailPacket = nullptr;
  packet->nextPacket() = nullptr;
  freePacket(packet);
}

void ReorderingPacketBuffer::freePacket(BufferedPacket* packet) {
  // The saved packet goes back into reserve. Held counts are left to the callers, since a refused
  // packet was never in them.
  if (packet == fSavedPacket) {
    fSavedPacketFree = true;
    packet->nextPacket() = nullptr;
  } else {
    packet->nextPacket() = nullptr;
    delete packet;
  }
}
