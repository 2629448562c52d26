#include "transport/rtp/ReorderingPacketBuffer.h"

#include <cstdio>

#include "transport/rtp/BufferedPacket.h"
#include "transport/rtp/BufferedPacketFactory.h"
#include "transport/rtp/RTPReceptionStats.h"
#include "transport/eventloop/UsageEnvironment.h"

ReorderingPacketBuffer::ReorderingPacketBuffer(UsageEnvironment& env,
                                               BufferedPacketFactory* packetFactory)
    : fEnv(env),
      fPacketFactory(packetFactory != nullptr ? packetFactory : new BufferedPacketFactory) {}

ReorderingPacketBuffer::~ReorderingPacketBuffer() {
  reset();
  delete fPacketFactory;
}

void ReorderingPacketBuffer::reset() {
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
  return fPacketFactory->createNewPacket(ourSource);
}

bool ReorderingPacketBuffer::storePacket(BufferedPacket* bPacket) {
  uint16_t rtpSeqNo = bPacket->rtpSeqNo();
  if (!fHaveSeenFirstPacket) {
    fNextExpectedSeqNo = rtpSeqNo;
    fHaveSeenFirstPacket = true;
  }

  // A packet a little behind is late; one far behind starts a new numbering.
  if (seqNumLT(rtpSeqNo, fNextExpectedSeqNo) &&
      seqNumLT(fNextExpectedSeqNo, uint16_t(rtpSeqNo + 100)))
    return false;

  if (fTailPacket == nullptr) {
    bPacket->nextPacket() = nullptr;
    fHeadPacket = fTailPacket = bPacket;
    return true;
  }
  if (seqNumLT(fTailPacket->rtpSeqNo(), rtpSeqNo)) {  // the common case: in order
    bPacket->nextPacket() = nullptr;
    fTailPacket->nextPacket() = bPacket;
    fTailPacket = bPacket;
    return true;
  }
  if (rtpSeqNo == fTailPacket->rtpSeqNo()) return false;

  BufferedPacket* beforePtr = nullptr;
  BufferedPacket* afterPtr = fHeadPacket;
  while (afterPtr != nullptr) {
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
  return true;
}

BufferedPacket* ReorderingPacketBuffer::getNextCompletedPacket(bool& packetLossPreceded) {
  if (fHeadPacket == nullptr) return nullptr;

  if (fHeadPacket->rtpSeqNo() == fNextExpectedSeqNo) {
    packetLossPreceded = false;
    return fHeadPacket;
  }

  struct timeval now;
  gettimeofday(&now, nullptr);
  struct timeval const& received = fHeadPacket->timeReceived();
  uint32_t waited = uint32_t((now.tv_sec - received.tv_sec) * 1000000 +
                             (now.tv_usec - received.tv_usec));
  if (waited > fThresholdTime) {
    char message[80];
    std::snprintf(message, sizeof message, "Packet loss detected. Expected: %d, but got: %d\n",
                  int(fNextExpectedSeqNo), int(fHeadPacket->rtpSeqNo()));
    fEnv << message;
    fNextExpectedSeqNo = fHeadPacket->rtpSeqNo();
    packetLossPreceded = true;
    return fHeadPacket;
  }
  return nullptr;
}

void ReorderingPacketBuffer::releaseUsedPacket(BufferedPacket* packet) {
  ++fNextExpectedSeqNo;
  fHeadPacket = fHeadPacket->nextPacket();
  if (fHeadPacket == nullptr) fTailPacket = nullptr;
  packet->nextPacket() = nullptr;
  freePacket(packet);
}

void ReorderingPacketBuffer::freePacket(BufferedPacket* packet) {
  if (packet == fSavedPacket) {
    fSavedPacketFree = true;
    packet->nextPacket() = nullptr;
  } else {
    packet->nextPacket() = nullptr;
    delete packet;
  }
}
