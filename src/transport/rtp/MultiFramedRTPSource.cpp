#include "transport/rtp/MultiFramedRTPSource.h"

#include <cstdio>
#include <ctime>

#include "transport/framework/Groupsock.h"
#include "transport/framework/GroupsockHelper.h"
#include "transport/rtp/BufferedPacket.h"
#include "transport/rtp/BufferedPacketFactory.h"
#include "transport/framework/ByteOrder.h"
#include "transport/rtp/ReorderingPacketBuffer.h"

namespace {

uint32_t readWord(unsigned char const* p) { return readBigEndian32(p); }

constexpr unsigned RTP_SOCKET_RECEIVE_BUFFER_SIZE = 1024000;

}  // namespace

bool MultiFramedRTPSource::parseRTPHeader(unsigned char const* packet, unsigned packetSize,
                                          RTPHeader& header) {
  if (packetSize < 12) return false;
  uint32_t rtpHdr = readWord(packet);
  if ((rtpHdr & 0xC0000000u) != 0x80000000u) return false;
  unsigned offset = 12;
  unsigned remaining = packetSize - 12;

  unsigned cc = (rtpHdr >> 24) & 0x0F;
  if (remaining < 4 * cc) return false;
  offset += 4 * cc;
  remaining -= 4 * cc;

  if (rtpHdr & 0x10000000u) {  // header extension
    if (remaining < 4) return false;
    unsigned extWords = readWord(packet + offset) & 0xFFFF;
    offset += 4;
    remaining -= 4;
    if (remaining < 4 * extWords) return false;
    offset += 4 * extWords;
    remaining -= 4 * extWords;
  }

  if (rtpHdr & 0x20000000u) {  // padding
    if (remaining == 0) return false;
    unsigned numPaddingBytes = packet[packetSize - 1];
    if (numPaddingBytes > remaining) return false;
    remaining -= numPaddingBytes;
  }

  header.rtpHdr = rtpHdr;
  header.timestamp = readWord(packet + 4);
  header.SSRC = readWord(packet + 8);
  header.seqNo = uint16_t(rtpHdr & 0xFFFF);
  header.markerBit = (rtpHdr & 0x00800000u) != 0;
  header.payloadType = (rtpHdr >> 16) & 0x7F;
  header.payloadOffset = offset;
  header.payloadSize = remaining;
  return true;
}

MultiFramedRTPSource::MultiFramedRTPSource(UsageEnvironment& env, Groupsock* RTPgs,
                                           unsigned char rtpPayloadFormat,
                                           unsigned rtpTimestampFrequency,
                                           BufferedPacketFactory* packetFactory)
    : RTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency),
      fReorderingBuffer(new ReorderingPacketBuffer(env, packetFactory)) {
  reset();
  if (RTPgs != nullptr)
    increaseReceiveBufferTo(env, RTPgs->socketNum(), RTP_SOCKET_RECEIVE_BUFFER_SIZE);
}

MultiFramedRTPSource::~MultiFramedRTPSource() {
  fRTPInterface.stopNetworkReading();
  delete fReorderingBuffer;
}

void MultiFramedRTPSource::reset() {
  fCurrentPacketBeginsFrame = true;
  fCurrentPacketCompletesFrame = true;
  fAreDoingNetworkReads = false;
  fNeedDelivery = false;
  fPacketLossInFragmentedFrame = false;
  fDropRestOfTruncatedFrame = false;
}

bool MultiFramedRTPSource::processSpecialHeader(BufferedPacket* /*packet*/,
                                                unsigned& resultSpecialHeaderSize) {
  resultSpecialHeaderSize = 0;
  return true;
}

bool MultiFramedRTPSource::packetIsUsableInJitterCalculation(unsigned char* /*packet*/,
                                                             unsigned /*packetSize*/) {
  return true;
}

void MultiFramedRTPSource::setPacketReorderingThresholdTime(unsigned uSeconds) {
  fReorderingBuffer->setThresholdTime(uSeconds);
}

void MultiFramedRTPSource::doGetNextFrame() {
  if (!fAreDoingNetworkReads) {
    fAreDoingNetworkReads = true;
    fRTPInterface.startNetworkReading(&networkReadHandler);
  }
  fSavedTo = fTo;
  fSavedMaxSize = fMaxSize;
  fFrameSize = 0;
  fNeedDelivery = true;
  doGetNextFrame1();
}

void MultiFramedRTPSource::doStopGettingFrames() {
  envir().taskScheduler().unscheduleDelayedTask(nextTask());
  fRTPInterface.stopNetworkReading();
  fReorderingBuffer->reset();
  reset();
}

void MultiFramedRTPSource::dropBadPacket(char const* why) {
  // A peer can send nothing but bad packets: the first is told, then how
  // many more there were, at most once per interval.
  ++fNumBadPacketsDropped;
  ++fBadPacketsUntold;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t nowUs = int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  if (fBadPacketToldAtUs >= 0 && nowUs - fBadPacketToldAtUs < BAD_PACKET_REPORT_INTERVAL_US) return;
  char line[256];
  if (fBadPacketToldAtUs < 0) {
    std::snprintf(line, sizeof line, "%s\n", why);
  } else {
    std::snprintf(line, sizeof line, "%s (%u packets since the last report)\n", why, fBadPacketsUntold);
  }
  envir() << line;
  fBadPacketToldAtUs = nowUs;
  fBadPacketsUntold = 0;
}

void MultiFramedRTPSource::doGetNextFrame1() {
  while (fNeedDelivery) {
    bool packetLossPrecededThis = false;
    BufferedPacket* nextPacket = fReorderingBuffer->getNextCompletedPacket(packetLossPrecededThis);
    if (nextPacket == nullptr) break;
    fNeedDelivery = false;

    if (nextPacket->useCount() == 0) {
      unsigned specialHeaderSize = 0;
      if (!processSpecialHeader(nextPacket, specialHeaderSize)) {
        dropBadPacket("Something's wrong with the header; reject the packet");
        // The frame this packet belonged to cannot be whole: its other
        // fragments are dropped until the next frame begins.
        fPacketLossInFragmentedFrame = true;
        fReorderingBuffer->releaseUsedPacket(nextPacket);
        fNeedDelivery = true;
        continue;
      }
      nextPacket->skip(specialHeaderSize);
    }

    // Without a sequence gap a server may still leave out a unit's first or
    // last fragment: what was gathered of it would become a damaged frame.
    const bool withoutStart = fFragmentsMarkBothEnds && !fCurrentPacketBeginsFrame &&
                              fPreviousFrameCompleted && !fPacketLossInFragmentedFrame;
    const bool withoutEnd = fFragmentsMarkBothEnds && fCurrentPacketBeginsFrame &&
                            !fPreviousFrameCompleted && fFrameSize > 0;
    if (fCurrentPacketBeginsFrame) {
      if (!fCurrentPacketCompletesFrame && !fPreviousFrameCompleted)
        envir() << "Crossing frames!!!\n";
      fPreviousFrameCompleted = false;
      fDropRestOfTruncatedFrame = false;
    }
    if (fCurrentPacketCompletesFrame) fPreviousFrameCompleted = true;

    if (fCurrentPacketBeginsFrame) {
      if (packetLossPrecededThis || fPacketLossInFragmentedFrame) {
        envir() << "We didn't get all of the previous frame. Forget any data that we used from "
                   "it.\n";
        fTo = fSavedTo;
        fMaxSize = fSavedMaxSize;
        fFrameSize = 0;
      }
      fPacketLossInFragmentedFrame = false;
    } else if (packetLossPrecededThis) {
      fPacketLossInFragmentedFrame = true;
    }
    if (withoutEnd) {
      dropBadPacket("A fragmented unit ended without its last fragment; dropped");
      fTo = fSavedTo;
      fMaxSize = fSavedMaxSize;
      fFrameSize = 0;
    }
    if (withoutStart) {
      dropBadPacket("A fragment came without the start of its unit; dropped up to the next unit");
      fPacketLossInFragmentedFrame = true;
    }
    // The rest of a frame that lost a fragment, or whose front was already
    // delivered cut to the sink's buffer, is no frame of its own.
    if (fPacketLossInFragmentedFrame || fDropRestOfTruncatedFrame) {
      fReorderingBuffer->releaseUsedPacket(nextPacket);
      fNeedDelivery = true;
      continue;
    }

    unsigned frameSize = 0;
    uint16_t rtpSeqNo;
    nextPacket->use(fTo, fMaxSize, frameSize, fNumTruncatedBytes, rtpSeqNo, fCurPacketRTPTimestamp,
                    fPresentationTime, fCurPacketHasBeenSynchronizedUsingRTCP,
                    fCurPacketMarkerBit);
    fFrameSize += frameSize;
    if (!nextPacket->hasUsableData()) fReorderingBuffer->releaseUsedPacket(nextPacket);

    if (fCurrentPacketCompletesFrame || fNumTruncatedBytes > 0) {
      if (fNumTruncatedBytes > 0) {
        envir() << "MultiFramedRTPSource::doGetNextFrame1(): The total received frame size "
                   "exceeds the client's buffer size (";
        envir() << fSavedMaxSize;
        envir() << ").  ";
        envir() << fNumTruncatedBytes;
        envir() << " bytes of trailing data will be dropped!\n";
        if (!fCurrentPacketCompletesFrame) fDropRestOfTruncatedFrame = true;
      }
      if (fReorderingBuffer->isEmpty()) {
        // Nothing else is waiting, so nothing is left for this loop: the
        // completion (which may start the next request, or delete us) is
        // the last thing done here.
        FramedSource::afterGetting(this);
        return;
      }
      nextTask() = envir().taskScheduler().scheduleDelayedTask(0, &afterGettingTask, this);
    } else {
      fTo += frameSize;
      fMaxSize -= frameSize;
      fNeedDelivery = true;
    }
  }
}

void MultiFramedRTPSource::afterGettingTask(void* source) {
  FramedSource::afterGetting(static_cast<MultiFramedRTPSource*>(source));
}

void MultiFramedRTPSource::networkReadHandler(void* source, int /*mask*/) {
  static_cast<MultiFramedRTPSource*>(source)->networkReadHandler1();
}

void MultiFramedRTPSource::networkReadHandler1() {
  // Datagrams already queued on the socket are taken in the same call (up
  // to a few), which saves the loop a wait per packet at high rates. An
  // interleaved frame is one per call: the connection's reader hands it over.
  bool fromDatagrams = !fRTPInterface.isReadingInterleavedFrame();
  for (unsigned i = 0; i < (fromDatagrams ? MAX_DATAGRAMS_PER_READ : 1); ++i) {
    if (!readOnePacket()) break;
  }
  doGetNextFrame1();
}

bool MultiFramedRTPSource::readOnePacket() {
  BufferedPacket* bPacket = fReorderingBuffer->getFreePacket(this);
  bool readSomething = false, stored = false;
  do {
    if (!bPacket->fillInData(fRTPInterface) || bPacket->dataSize() == 0) break;
    readSomething = true;
    RTPHeader header;
    if (!parseRTPHeader(bPacket->data(), bPacket->dataSize(), header)) {
      ++fNumBadPacketsDropped;
      break;
    }
    if (header.payloadType != rtpPayloadFormat()) break;
    unsigned trailing = bPacket->dataSize() - header.payloadOffset - header.payloadSize;
    bPacket->skip(header.payloadOffset);
    bPacket->removePadding(trailing);

    fLastReceivedSSRC = header.SSRC;
    bool usableInJitterCalculation =
        packetIsUsableInJitterCalculation(bPacket->data(), bPacket->dataSize());
    struct timeval timeNow;
    gettimeofday(&timeNow, nullptr);
    struct timeval presentationTime;
    bool hasBeenSyncedUsingRTCP = false;
    receptionStatsDB().noteIncomingPacket(header.SSRC, header.seqNo, header.timestamp,
                                          timestampFrequency(), usableInJitterCalculation,
                                          timeNow, presentationTime, hasBeenSyncedUsingRTCP,
                                          bPacket->dataSize());
    bPacket->assignMiscParams(header.seqNo, header.timestamp, presentationTime,
                              hasBeenSyncedUsingRTCP, header.markerBit, timeNow);
    stored = fReorderingBuffer->storePacket(bPacket);
  } while (false);
  if (!stored) fReorderingBuffer->freePacket(bPacket);
  return readSomething;
}
