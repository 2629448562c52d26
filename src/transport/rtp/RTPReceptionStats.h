#pragma once
// Reception figures of one sender (SSRC) of an RTP session: sequence-number
// tracking, jitter, sender-report synchronisation and the mapping from RTP
// timestamps to wall-clock presentation times.
// Called only on the session's event-loop thread.

#include <cstdint>
#include <sys/time.h>

class RTPReceptionStatsDB;

class RTPReceptionStats {
public:
  uint32_t SSRC() const { return fSSRC; }
  unsigned numPacketsReceivedSinceLastReset() const { return fNumPacketsReceivedSinceLastReset; }
  unsigned totNumPacketsReceived() const { return fTotNumPacketsReceived; }
  // The sender's packet count of its last report minus what had arrived by then.
  int32_t senderReportedLoss() const { return fSenderReportedLoss; }
  double totalKBytesReceived() const;
  unsigned jitter() const;

  unsigned baseExtSeqNumReceived() const { return fBaseExtSeqNumReceived; }
  unsigned lastResetExtSeqNumReceived() const { return fLastResetExtSeqNumReceived; }
  unsigned highestExtSeqNumReceived() const { return fHighestExtSeqNumReceived; }

  unsigned lastReceivedSR_NTPmsw() const { return fLastReceivedSR_NTPmsw; }
  unsigned lastReceivedSR_NTPlsw() const { return fLastReceivedSR_NTPlsw; }
  struct timeval const& lastReceivedSR_time() const { return fLastReceivedSR_time; }
  struct timeval const& lastPacketReceptionTime() const { return fLastPacketReceptionTime; }
  bool hasBeenSynchronized() const { return fHasBeenSynchronized; }

  // Notes one packet that arrived at 'now'; gives back its presentation time.
  // A timestamp frequency of 0 (unknown clock) takes the arrival time.
  void noteIncomingPacket(uint16_t seqNum, uint32_t rtpTimestamp, unsigned timestampFrequency,
                          bool useForJitterCalculation, struct timeval const& now,
                          struct timeval& resultPresentationTime,
                          bool& resultHasBeenSyncedUsingRTCP, unsigned packetSize);
  void noteIncomingSR(uint32_t ntpTimestampMSW, uint32_t ntpTimestampLSW, uint32_t rtpTimestamp,
                      uint32_t senderPacketCount, struct timeval const& now);
  void reset();

private:
  friend class RTPReceptionStatsDB;
  explicit RTPReceptionStats(uint32_t SSRC);
  RTPReceptionStats(uint32_t SSRC, uint16_t initialSeqNum);
  void initSeqNum(uint16_t initialSeqNum);

  uint32_t fSSRC;
  unsigned fNumPacketsReceivedSinceLastReset = 0;
  unsigned fTotNumPacketsReceived = 0;
  int32_t fSenderReportedLoss = 0;
  uint32_t fTotBytesReceived_hi = 0, fTotBytesReceived_lo = 0;
  bool fHaveSeenInitialSequenceNumber = false;
  unsigned fBaseExtSeqNumReceived = 0;
  unsigned fLastResetExtSeqNumReceived = 0;
  unsigned fHighestExtSeqNumReceived = 0;
  int fLastTransit = -1;
  uint32_t fPreviousPacketRTPTimestamp = 0;
  double fJitter = 0.0;
  unsigned fLastReceivedSR_NTPmsw = 0, fLastReceivedSR_NTPlsw = 0;
  struct timeval fLastReceivedSR_time = {0, 0};
  struct timeval fLastPacketReceptionTime = {0, 0};
  bool fHasBeenSynchronized = false;
  uint32_t fSyncTimestamp = 0;
  struct timeval fSyncTime = {0, 0};
};

// 16-bit serial-number order of RTP sequence numbers.
bool seqNumLT(uint16_t s1, uint16_t s2);
