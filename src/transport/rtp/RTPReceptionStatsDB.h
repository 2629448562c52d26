#pragma once
// Per-SSRC reception statistics of one RTP source. RTP packets and RTCP
// sender reports feed it; RTCP receiver reports and the media engine's
// statistics reporter read it. It holds at most kMaxRecords SSRCs: a new
// one beyond that replaces the one heard from least recently, so packets
// under ever new SSRCs cannot grow it without bound.
// Called only on the session's event-loop thread.

#include "transport/rtp/RTPReceptionStats.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

class RTPSource;

class RTPReceptionStatsDB {
  struct Entry {
    RTPReceptionStats* stats;
    uint64_t lastHeard;  // the table's note count when this SSRC was last noted
  };

public:
  // More than a receiver report can carry (31 blocks); a receiving session
  // hears one SSRC per subsession.
  static constexpr size_t kMaxRecords = 64;

  explicit RTPReceptionStatsDB(RTPSource* ourSource = nullptr);
  ~RTPReceptionStatsDB();
  RTPReceptionStatsDB(RTPReceptionStatsDB const&) = delete;
  RTPReceptionStatsDB& operator=(RTPReceptionStatsDB const&) = delete;

  unsigned totNumPacketsReceived() const { return fTotNumPacketsReceived; }
  unsigned numActiveSourcesSinceLastReset() const { return fNumActiveSourcesSinceLastReset; }

  // Walks the records; skips those without a packet since the last reset
  // unless asked to include them. The table must not change meanwhile.
  class Iterator {
  public:
    explicit Iterator(RTPReceptionStatsDB& receptionStatsDB);
    RTPReceptionStats* next(bool includeInactiveSources = false);

  private:
    std::unordered_map<uint32_t, Entry>::iterator fIter, fEnd;
  };

  void noteIncomingPacket(uint32_t SSRC, uint16_t seqNum, uint32_t rtpTimestamp,
                          unsigned timestampFrequency, bool useForJitterCalculation,
                          struct timeval& resultPresentationTime,
                          bool& resultHasBeenSyncedUsingRTCP, unsigned packetSize);
  // The same with the arrival time given by the caller.
  void noteIncomingPacket(uint32_t SSRC, uint16_t seqNum, uint32_t rtpTimestamp,
                          unsigned timestampFrequency, bool useForJitterCalculation,
                          struct timeval const& now, struct timeval& resultPresentationTime,
                          bool& resultHasBeenSyncedUsingRTCP, unsigned packetSize);
  // The octet count is not kept.
  void noteIncomingSR(uint32_t SSRC, uint32_t ntpTimestampMSW, uint32_t ntpTimestampLSW,
                      uint32_t rtpTimestamp, uint32_t senderPacketCount,
                      uint32_t senderOctetCount);
  void reset();

  RTPReceptionStats* lookup(uint32_t SSRC) const;
  void removeRecord(uint32_t SSRC);
  size_t numRecords() const { return fTable.size(); }

  RTPSource* ourSource() const { return fOurSource; }

private:
  // The record of SSRC (made when absent, seeded with *seqNum when given),
  // noted as the one heard from last.
  RTPReceptionStats* note(uint32_t SSRC, uint16_t const* seqNum);
  void evictLeastRecentlyHeard();

  RTPSource* fOurSource;
  std::unordered_map<uint32_t, Entry> fTable;
  uint64_t fNoteCount = 0;
  unsigned fNumActiveSourcesSinceLastReset = 0;
  unsigned fTotNumPacketsReceived = 0;
};
