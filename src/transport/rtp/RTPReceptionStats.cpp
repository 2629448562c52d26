/*
 * Keeps the running figures of one sender and turns its RTP timestamps into wall-clock times. A
 * packet updates the counts, the highest sequence number and, when asked, the jitter; its time
 * then follows from its distance to an anchor, the pair fSyncTimestamp and fSyncTime. Without an
 * earlier sender report the first packet sets that anchor from its arrival, a report replaces it
 * with the sender's clock, and each packet timed this way becomes the next anchor.
 */
#include "transport/rtp/RTPReceptionStats.h"

#include <cstdlib>

bool seqNumLT(uint16_t s1, uint16_t s2) {
  // Works across the wrap: from 65535 to 0 the difference is -65535, below -32768, so 65535 comes
  // first. Equal numbers, and numbers exactly 32768 apart, give false both ways.
  int diff = int(s2) - int(s1);
  if (diff > 0) return diff < 0x8000;
  return diff < -0x8000;
}

RTPReceptionStats::RTPReceptionStats(uint32_t SSRC) : fSSRC(SSRC) {}

RTPReceptionStats::RTPReceptionStats(uint32_t SSRC, uint16_t initialSeqNum) : fSSRC(SSRC) {
  initSeqNum(initialSeqNum);
}

void RTPReceptionStats::initSeqNum(uint16_t initialSeqNum) {
  // One below the first number, so that highest minus base counts the first packet too. For 0 it
  // wraps to 0xFFFFFFFF and the unsigned difference is still 1.
  fBaseExtSeqNumReceived = unsigned(initialSeqNum) - 1;
  fHighestExtSeqNumReceived = initialSeqNum;
  // The first report's expected count starts from here, not from zero.
  fLastResetExtSeqNumReceived = fBaseExtSeqNumReceived;
  fHaveSeenInitialSequenceNumber = true;
}

double RTPReceptionStats::totalKBytesReceived() const {
  return fTotBytesReceived_hi * 4294967.296 + fTotBytesReceived_lo / 1000.0;
}

unsigned RTPReceptionStats::jitter() const { return unsigned(fJitter); }

void RTPReceptionStats::noteIncomingPacket(uint16_t seqNum, uint32_t rtpTimestamp,
                                           unsigned timestampFrequency,
                                           bool useForJitterCalculation,
                                           struct timeval const& now,
                                           struct timeval& resultPresentationTime,
                                           bool& resultHasBeenSyncedUsingRTCP,
                                           unsigned packetSize) {
  if (!fHaveSeenInitialSequenceNumber) initSeqNum(seqNum);

  ++fNumPacketsReceivedSinceLastReset;
  ++fTotNumPacketsReceived;
  uint32_t prevLo = fTotBytesReceived_lo;
  fTotBytesReceived_lo += packetSize;
  if (fTotBytesReceived_lo < prevLo) ++fTotBytesReceived_hi;

  uint16_t highestLow = uint16_t(fHighestExtSeqNumReceived);
  if (seqNumLT(highestLow, seqNum)) {
    unsigned cycles = fHighestExtSeqNumReceived & 0xFFFF0000u;
    // A newer number with a smaller low half has wrapped: after 0x1FFFF, number 0 gives 0x20000.
    if (seqNum < highestLow) cycles += 0x10000;
    fHighestExtSeqNumReceived = cycles | seqNum;
  }

  fLastPacketReceptionTime = now;

  if (timestampFrequency == 0) {
    // No clock to map RTP time with: the arrival clock is all there is.
    resultPresentationTime = now;
    resultHasBeenSyncedUsingRTCP = false;
    fPreviousPacketRTPTimestamp = rtpTimestamp;
    return;
  }

  if (useForJitterCalculation && rtpTimestamp != fPreviousPacketRTPTimestamp) {
    uint32_t arrival = uint32_t(timestampFrequency) * uint32_t(now.tv_sec);
    arrival += uint32_t((2ull * timestampFrequency * uint64_t(now.tv_usec) + 1000000ull) / 2000000ull);
    int transit = int32_t(arrival - rtpTimestamp);
    if (fLastTransit == -1) fLastTransit = transit;
    long long d = (long long)transit - fLastTransit;
    if (d < 0) d = -d;
    fLastTransit = transit;
    // Moves a sixteenth of the way to the new difference: from 0, a difference of 160 ticks gives
    // 10, and a second one 19.375.
    fJitter += (double(d) - fJitter) / 16.0;
  }

  if (fSyncTime.tv_sec == 0 && fSyncTime.tv_usec == 0) {
    fSyncTimestamp = rtpTimestamp;
    fSyncTime = now;
  }
  // Signed, so that a wrap or an earlier timestamp comes out right: 0xFFFFFF00 to 0x100 is 512
  // ticks forward.
  int32_t timestampDiff = int32_t(rtpTimestamp - fSyncTimestamp);
  double timeDiff = timestampDiff / double(timestampFrequency);
  long wholeSeconds = long(timeDiff);
  long micros = long((timeDiff - wholeSeconds) * 1000000.0);
  struct timeval t;
  t.tv_sec = fSyncTime.tv_sec + wholeSeconds;
  // Both parts carry the sign of timeDiff, so one carry or borrow is enough: 45000 ticks back at
  // 90000 Hz from 200000 gives -300000, which becomes 700000 in the second before.
  long usec = long(fSyncTime.tv_usec) + micros;
  if (usec >= 1000000) {
    usec -= 1000000;
    ++t.tv_sec;
  } else if (usec < 0) {
    usec += 1000000;
    --t.tv_sec;
  }
  t.tv_usec = usec;
  resultPresentationTime = t;
  resultHasBeenSyncedUsingRTCP = fHasBeenSynchronized;
  fSyncTimestamp = rtpTimestamp;
  fSyncTime = t;
  fPreviousPacketRTPTimestamp = rtpTimestamp;
}

void RTPReceptionStats::noteIncomingSR(uint32_t ntpTimestampMSW, uint32_t ntpTimestampLSW,
                                       uint32_t rtpTimestamp, uint32_t senderPacketCount,
                                       struct timeval const& now) {
  fLastReceivedSR_NTPmsw = ntpTimestampMSW;
  fLastReceivedSR_NTPlsw = ntpTimestampLSW;
  fLastReceivedSR_time = now;

  fSyncTimestamp = rtpTimestamp;
  fSyncTime.tv_sec = uint32_t(ntpTimestampMSW - 0x83AA7E80u);  // 1900 -> 1970
  // The factor is 1000000 / 2^32 in lower terms; 0x80000000 gives 500000.
  unsigned micros = unsigned(ntpTimestampLSW * 15625.0 / 67108864.0 + 0.5);
  if (micros >= 1000000) {  // a fraction that rounds up to a whole second
    micros -= 1000000;
    ++fSyncTime.tv_sec;
  }
  fSyncTime.tv_usec = micros;
  fSenderReportedLoss = int32_t(senderPacketCount - fTotNumPacketsReceived);
  fHasBeenSynchronized = true;
}

// Starts a new report interval; totals, jitter and the anchor carry on.
void RTPReceptionStats::reset() {
  fNumPacketsReceivedSinceLastReset = 0;
  fLastResetExtSeqNumReceived = fHighestExtSeqNumReceived;
}
