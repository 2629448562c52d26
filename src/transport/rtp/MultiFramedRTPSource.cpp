/*
 * Turns RTP packets into the frames a sink requests. The read handler checks and stores packets in
 * the reordering buffer; the delivery loop takes them out in order and copies their payload into
 * the request's buffer until a frame ends. Both a new request and a network read run that loop,
 * and fNeedDelivery stops it while no request is open. fUnit holds the state of the frame being
 * gathered, and fSavedTo and fSavedMaxSize keep the whole buffer so that a frame can be started
 * over. Completion may delete the source, so nothing may touch it afterwards.
 */
#include "transport/rtp/MultiFramedRTPSource.h"

#include <cstdio>
#include <ctime>

#include "transport/framework/Groupsock.h"
#include "transport/framework/GroupsockHelper.h"
#include "transport/rtp/BufferedPacket.h"
#include "transport/rtp/BufferedPacketFactory.h"
#include "transport/framework/ByteOrder.h"
#include "transport/eventloop/MonotonicDeadline.h"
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
  // Comparing with what remains, before subtracting, keeps the unsigned arithmetic from wrapping.
  // In a 20-byte packet 8 bytes remain: a count of 2 fits and leaves an empty payload, a count of
  // 3 is refused.
  if (remaining < 4 * cc) return false;
  offset += 4 * cc;
  remaining -= 4 * cc;

  if (rtpHdr & 0x10000000u) {  // header extension
    if (remaining < 4) return false;
    // The length counts 4-byte words after the extension's own first word, so that word is taken
    // off separately.
    unsigned extWords = readWord(packet + offset) & 0xFFFF;
    offset += 4;
    remaining -= 4;
    if (remaining < 4 * extWords) return false;
    offset += 4 * extWords;
    remaining -= 4 * extWords;
  }

  if (rtpHdr & 0x20000000u) {  // padding
    // With no bytes left, the packet's last byte belongs to the headers and cannot be read as a
    // padding count.
    if (remaining == 0) return false;
    unsigned numPaddingBytes = packet[packetSize - 1];
    // The count may equal what remains, which leaves an empty payload.
    if (numPaddingBytes > remaining) return false;
    remaining -= numPaddingBytes;
  }

  // Fields are filled in only once all checks have passed, so a refused packet leaves the caller's
  // header untouched.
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
  // Reading stops first, because the read handler holds a pointer to this source and uses the
  // buffer deleted next.
  fRTPInterface.stopNetworkReading();
  delete fReorderingBuffer;
}

// Clears only the state of the current delivery. The counters, the held sender and the times of
// the last reports outlive a stop and restart.
void MultiFramedRTPSource::reset() {
  fCurrentPacketBeginsFrame = true;
  fCurrentPacketCompletesFrame = true;
  fAreDoingNetworkReads = false;
  fNeedDelivery = false;
  fPacketLossInFragmentedFrame = false;
  fPreviousFrameCompleted = true;
  fLossPending = false;
  fUnit = Unit();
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
  // Reading starts with the first request and stays on between requests, so packets can gather in
  // the reordering buffer meanwhile.
  if (!fAreDoingNetworkReads) {
    fAreDoingNetworkReads = true;
    fRTPInterface.startNetworkReading(&networkReadHandler);
  }
  // fTo and fMaxSize move forward as packets are copied; these copies allow a rewind and give the
  // full size for messages.
  fSavedTo = fTo;
  fSavedMaxSize = fMaxSize;
  fFrameSize = 0;
  fCurFrameIsDamaged = false;
  fNeedDelivery = true;
  // Packets may already be waiting, so delivery is tried without a further network read.
  doGetNextFrame1();
}

void MultiFramedRTPSource::doStopGettingFrames() {
  // A completion scheduled by deliverUnit must not run for a request that has been stopped.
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
  // With bad packets at 0, 1, 2 and 6 seconds, the first is told at once, the next two are only
  // counted, and the last reports 3.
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
    // Cleared for each packet taken; the paths that still need data set it again, and otherwise
    // the loop ends.
    fNeedDelivery = false;
    fPacketsLost = fReorderingBuffer->lostPackets();
    // A payload header rejected earlier left a gap that the sequence numbers do not show, so it is
    // passed on as a loss here.
    if (fLossPending) {
      packetLossPrecededThis = true;
      fLossPending = false;
    }

    if (!nextPacket->headerNoted()) {
      unsigned specialHeaderSize = 0;
      if (!processSpecialHeader(nextPacket, specialHeaderSize)) {
        dropBadPacket("Something's wrong with the header; reject the packet");
        // The frame this packet belonged to cannot be whole.
        fLossPending = true;
        fReorderingBuffer->releaseUsedPacket(nextPacket);
        fNeedDelivery = true;
        continue;
      }
      // processSpecialHeader has just set both flags for this packet; they are kept with it in
      // case it has to wait.
      nextPacket->noteHeader(specialHeaderSize, fCurrentPacketBeginsFrame,
                             fCurrentPacketCompletesFrame);
    } else if (nextPacket->useCount() == 0) {
      // It waited while the frame before it went out.
      fCurrentPacketBeginsFrame = nextPacket->beginsFrame();
      fCurrentPacketCompletesFrame = nextPacket->completesFrame();
    }
    // A packet class may change them as it takes each frame of the packet.
    const bool begins = fCurrentPacketBeginsFrame;
    bool completes = fCurrentPacketCompletesFrame;

    // A frame whose end never came (or that was cut to the buffer) goes on
    // before the next one begins; the packet waits for the next request.
    const bool anotherUnit =
        fUnit.inProgress && (begins || (fFragmentsMarkBothEnds && nextPacket->rtpTimestamp() != fUnit.timestamp));
    if (anotherUnit && (fFragmentsMarkBothEnds || fUnit.skipRest)) {
      // If fragments stamped 9000 are held and the next packet says 12600, the unit goes out with
      // the marker set; if that packet also says 9000, the picture continues and the marker stays
      // clear.
      fUnit.damaged = true;
      // The lost end carried the marker when the picture ended with it.
      if (deliverUnit(nextPacket->rtpTimestamp() != fUnit.timestamp)) return;
      // The packet was not released. If the old unit gave no frame, the loop looks at it again
      // with an empty fUnit; otherwise it waits for the next request.
      continue;
    }

    if (fFragmentsMarkBothEnds) {
      if (!fUnit.inProgress) {
        // Without its start the unit's own header is gone (an H.264
        // slice's header): what came of it cannot be decoded, and read as a
        // header it would mislead the decoder. It is counted, and taken
        // without its bytes up to its end.
        if (!begins) fUnit.damaged = fUnit.skipRest = true;
      } else if (packetLossPrecededThis && !fUnit.skipRest) {
        // Bytes gathered before the gap are kept. If fragments 1, 2, 4 and 5 arrive, 4 and 5 are
        // released unread, and the unit ends at 5 with the bytes of 1 and 2.
        fUnit.damaged = true;
        fUnit.skipRest = true;
      }
    } else {
      if (begins) {
        if (!completes && !fPreviousFrameCompleted) envir() << "Crossing frames!!!\n";
        // Cleared before the check for completion, so a packet that holds a whole frame leaves it
        // true.
        fPreviousFrameCompleted = false;
      }
      if (completes) fPreviousFrameCompleted = true;
      if (begins) {
        if (packetLossPrecededThis || fPacketLossInFragmentedFrame) {
          envir() << "We didn't get all of the previous frame. Forget any data that we used from "
                     "it.\n";
          // Rewinding drops the bytes of the broken frame, and this packet is then written at the
          // start of the buffer.
          fTo = fSavedTo;
          fMaxSize = fSavedMaxSize;
          fFrameSize = 0;
          fUnit = Unit();
        }
        fPacketLossInFragmentedFrame = false;
      } else if (packetLossPrecededThis) {
        // The packets that follow are released until one begins a frame. If the second of three
        // packets is lost, the third is dropped, and the first one's bytes go when the next frame
        // begins.
        fPacketLossInFragmentedFrame = true;
      }
      if (fPacketLossInFragmentedFrame) {
        fReorderingBuffer->releaseUsedPacket(nextPacket);
        fNeedDelivery = true;
        continue;
      }
    }
    if (!fUnit.inProgress) {
      fUnit.inProgress = true;
      // The first packet's time stamp stands for the unit; a later packet that differs from it
      // shows that the unit's end was lost.
      fUnit.timestamp = nextPacket->rtpTimestamp();
    }
    // Done only before the first frame is taken: on a later pass the front is already past the
    // payload header, and a second skip would eat frame data.
    if (nextPacket->useCount() == 0) nextPacket->skip(nextPacket->specialHeaderSize());

    if (fUnit.skipRest) {
      // The bytes after a gap, or past the room, are not taken; the frame
      // still ends with its own last packet.
      if (fUnit.cutForRoom) fUnit.truncatedBytes += nextPacket->dataSize();
      // Read before the release, after which the packet is no longer ours to look at.
      const bool marker = nextPacket->rtpMarkerBit();
      fReorderingBuffer->releaseUsedPacket(nextPacket);
      if (completes) {
        if (deliverUnit(marker)) return;
      } else {
        fNeedDelivery = true;
      }
      continue;
    }

    // Asks for room for all the packet's remaining data, which may be more than the next frame
    // needs. If the buffer cannot grow, the copy below is cut to fMaxSize.
    if (fMaxSize < nextPacket->dataSize()) growForRoom(nextPacket->dataSize());
    unsigned frameSize = 0, truncated = 0;
    uint16_t rtpSeqNo;
    nextPacket->use(fTo, fMaxSize, frameSize, truncated, rtpSeqNo, fCurPacketRTPTimestamp,
                    fPresentationTime, fCurPacketHasBeenSynchronizedUsingRTCP, fCurPacketMarkerBit);
    fFrameSize += frameSize;
    // Read again because taking the frame may have changed it.
    completes = fCurrentPacketCompletesFrame;
    // A packet with further frames stays in the buffer for later requests. The steps below use
    // only members and locals, since the packet may be gone.
    if (!nextPacket->hasUsableData()) fReorderingBuffer->releaseUsedPacket(nextPacket);
    if (truncated > 0) {
      fUnit.truncatedBytes += truncated;
      fUnit.damaged = true;
      // If this packet ended the frame there is nothing left to skip. Otherwise, with 1000 bytes
      // of room and packets of 1400 and 1200, 400 bytes are cut here and 1200 are added later,
      // 1600 in all.
      fUnit.skipRest = fUnit.cutForRoom = !completes;
    }
    if (completes) {
      if (deliverUnit(fCurPacketMarkerBit)) return;
    } else {
      fTo += frameSize;
      fMaxSize -= frameSize;
      fNeedDelivery = true;
    }
  }
}

// False has two meanings, told apart by fNeedDelivery: clear when the completion was scheduled and
// the loop must end, set when the unit gave no frame and the loop goes on.
bool MultiFramedRTPSource::deliverUnit(bool marker) {
  if (fUnit.damaged) {
    ++fDamagedFrames;
    // The units of one picture share its time stamp.
    if (!fHaveDamagedTimestamp || fUnit.timestamp != fLastDamagedTimestamp) {
      // Two damaged slices of one picture count as two frames but one picture. The separate flag
      // is needed because 0 is a valid time stamp.
      ++fDamagedPictures;
      ++fDamagedUntold;
    }
    fHaveDamagedTimestamp = true;
    fLastDamagedTimestamp = fUnit.timestamp;
    tellDamage();
    if (fFrameSize == 0) {
      // Nothing of it could be taken: no frame; the request goes on.
      fUnit = Unit();
      fPreviousFrameCompleted = true;
      fNeedDelivery = true;
      return false;
    }
  }
  fCurPacketMarkerBit = marker;
  fNumTruncatedBytes = fUnit.truncatedBytes;
  if (fNumTruncatedBytes > 0) {
    envir() << "MultiFramedRTPSource::doGetNextFrame1(): The total received frame size "
               "exceeds the client's buffer size (";
    envir() << fSavedMaxSize;
    envir() << ").  ";
    envir() << fNumTruncatedBytes;
    envir() << " bytes of trailing data will be dropped!\n";
  }
  // Must be copied out before fUnit is cleared for the next frame.
  fCurFrameIsDamaged = fUnit.damaged;
  fUnit = Unit();
  fPreviousFrameCompleted = true;
  if (fReorderingBuffer->isEmpty()) {
    // Nothing else is waiting, so nothing is left for this loop: the
    // completion (which may start the next request, or delete us) is the
    // last thing done here.
    FramedSource::afterGetting(this);
    return true;
  }
  // More packets are waiting, so a direct completion that asks for the next frame could nest
  // deeper with each one; the event loop lets the stack unwind first. The kept task lets a stop
  // cancel it.
  nextTask() = envir().taskScheduler().scheduleDelayedTask(0, &afterGettingTask, this);
  return false;
}

void MultiFramedRTPSource::tellDamage() {
  int64_t nowUs = MonotonicDeadline::nowMicroseconds();
  if (fDamageToldAtUs >= 0 && nowUs - fDamageToldAtUs < DAMAGE_REPORT_INTERVAL_US) return;
  char line[200];
  std::snprintf(line, sizeof line,
                "%llu pictures damaged by loss since the last report (%llu in all; %llu packets lost); what "
                "came of them goes on for the decoder to conceal\n",
                static_cast<unsigned long long>(fDamagedUntold), static_cast<unsigned long long>(fDamagedPictures),
                static_cast<unsigned long long>(fPacketsLost));
  envir() << line;
  fDamageToldAtUs = nowUs;
  fDamagedUntold = 0;
}

void MultiFramedRTPSource::growForRoom(unsigned bytes) {
  unsigned char* buffer = fSavedTo;
  unsigned size = fSavedMaxSize;
  // With 3000 bytes gathered and 1400 to come, 4400 are asked for; a new size of 8000 leaves
  // fMaxSize at 5000. On refusal nothing changes.
  if (!growRequestBuffer(fFrameSize + bytes, fFrameSize, buffer, size)) return;
  fSavedTo = buffer;
  fSavedMaxSize = size;
  // The buffer may have moved, so the write position is worked out again from its new start.
  fTo = buffer + fFrameSize;
  fMaxSize = size - fFrameSize;
}

bool MultiFramedRTPSource::acceptSender(uint32_t ssrc) {
  int64_t nowUs = MonotonicDeadline::nowMicroseconds();
  if (fHaveSender && ssrc != fSender) {
    // Only accepted packets renew the time. If the held sender was last seen at 10.0 seconds,
    // another is dropped at 10.5 and takes over at 11.2.
    if (nowUs - fSenderSeenAtUs <= SENDER_QUIET_US) {
      ++fOtherSenderPackets;
      if (!fOtherSenderTold) {
        fOtherSenderTold = true;
        char line[160];
        std::snprintf(line, sizeof line,
                      "RTP packets of another sender (SSRC 0x%08X) are dropped while 0x%08X keeps sending\n",
                      unsigned(ssrc), unsigned(fSender));
        envir() << line;
      }
      return false;
    }
    char line[160];
    std::snprintf(line, sizeof line, "RTP sender changed from SSRC 0x%08X to 0x%08X\n", unsigned(fSender),
                  unsigned(ssrc));
    envir() << line;
    // The new sender's sequence numbers have no relation to the old ones, so the expected number
    // cannot carry over.
    fReorderingBuffer->startNewNumbering();
  }
  fHaveSender = true;
  fSender = ssrc;
  fSenderSeenAtUs = nowUs;
  return true;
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
    // A packet that was read but rejected still counts as read, so it does not end the batch.
    if (!readOnePacket()) break;
  }
  // Runs once after the batch and comes last, because the completion may delete this source.
  doGetNextFrame1();
}

bool MultiFramedRTPSource::readOnePacket() {
  // The packet taken here is either stored or given back at the end; each break leads to that one
  // exit.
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
    // Checked after the payload type, so packets of another type cannot hold or take over the
    // sender's place, and before the statistics, which thus see accepted packets only.
    if (!acceptSender(header.SSRC)) break;
    // Worked out before skip changes dataSize. For 116 bytes with the payload at 12 and 100 long,
    // 4 bytes of padding are left to remove.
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
    // Besides counting the packet, this fills in the presentation time and the RTCP flag stored
    // with it below.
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
