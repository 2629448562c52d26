/*
 * Finds or makes the record of the SSRC that a packet or sender report names, and passes the
 * figures on to it. Both paths go through note(), which stamps the record from a counter; the
 * stamp decides which one goes when the table is full. The table owns the records, so a pointer
 * from lookup() or an Iterator holds only until its record is removed or evicted. The count of
 * SSRCs active since the last reset is kept apart from the records, so noteIncomingPacket(),
 * removeRecord() and reset() have to keep the two in step.
 */
#include "transport/rtp/RTPReceptionStatsDB.h"

RTPReceptionStatsDB::RTPReceptionStatsDB(RTPSource* ourSource) : fOurSource(ourSource) {}

RTPReceptionStatsDB::~RTPReceptionStatsDB() {
  for (auto& entry : fTable) delete entry.second.stats;
}

RTPReceptionStatsDB::Iterator::Iterator(RTPReceptionStatsDB& receptionStatsDB)
    : fIter(receptionStatsDB.fTable.begin()), fEnd(receptionStatsDB.fTable.end()) {}

RTPReceptionStats* RTPReceptionStatsDB::Iterator::next(bool includeInactiveSources) {
  while (fIter != fEnd) {
    RTPReceptionStats* stats = fIter->second.stats;
    // Steps on before returning, so that the next call starts after this record.
    ++fIter;
    if (includeInactiveSources || stats->numPacketsReceivedSinceLastReset() > 0) return stats;
  }
  return nullptr;
}

void RTPReceptionStatsDB::noteIncomingPacket(uint32_t SSRC, uint16_t seqNum,
                                             uint32_t rtpTimestamp, unsigned timestampFrequency,
                                             bool useForJitterCalculation,
                                             struct timeval& resultPresentationTime,
                                             bool& resultHasBeenSyncedUsingRTCP,
                                             unsigned packetSize) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  noteIncomingPacket(SSRC, seqNum, rtpTimestamp, timestampFrequency, useForJitterCalculation,
                     now, resultPresentationTime, resultHasBeenSyncedUsingRTCP, packetSize);
}

void RTPReceptionStatsDB::noteIncomingPacket(uint32_t SSRC, uint16_t seqNum,
                                             uint32_t rtpTimestamp, unsigned timestampFrequency,
                                             bool useForJitterCalculation,
                                             struct timeval const& now,
                                             struct timeval& resultPresentationTime,
                                             bool& resultHasBeenSyncedUsingRTCP,
                                             unsigned packetSize) {
  ++fTotNumPacketsReceived;
  RTPReceptionStats* stats = note(SSRC, &seqNum);
  // Has to come before the record counts the packet, while 0 still means the first one since the
  // reset. note() comes earlier still, as it may evict an active SSRC: with 64 active, a new one
  // takes the count to 63 and back to 64.
  if (stats->numPacketsReceivedSinceLastReset() == 0) ++fNumActiveSourcesSinceLastReset;
  stats->noteIncomingPacket(seqNum, rtpTimestamp, timestampFrequency, useForJitterCalculation,
                            now, resultPresentationTime, resultHasBeenSyncedUsingRTCP,
                            packetSize);
}

void RTPReceptionStatsDB::noteIncomingSR(uint32_t SSRC, uint32_t ntpTimestampMSW,
                                         uint32_t ntpTimestampLSW, uint32_t rtpTimestamp,
                                         uint32_t senderPacketCount,
                                         uint32_t /*senderOctetCount*/) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // A report can come before any packet. The record is then made without a sequence number and
  // stays inactive until a packet arrives and seeds the numbering.
  note(SSRC, nullptr)->noteIncomingSR(ntpTimestampMSW, ntpTimestampLSW, rtpTimestamp,
                                     senderPacketCount, now);
}

void RTPReceptionStatsDB::reset() {
  fNumActiveSourcesSinceLastReset = 0;
  for (auto& entry : fTable) {
    // An idle record needs no reset: its count is 0 and its highest number has not moved since the
    // last one.
    if (entry.second.stats->numPacketsReceivedSinceLastReset() > 0) entry.second.stats->reset();
  }
}

RTPReceptionStats* RTPReceptionStatsDB::lookup(uint32_t SSRC) const {
  auto it = fTable.find(SSRC);
  return it == fTable.end() ? nullptr : it->second.stats;
}

void RTPReceptionStatsDB::removeRecord(uint32_t SSRC) {
  auto it = fTable.find(SSRC);
  if (it == fTable.end()) return;
  // A record counted as active since the last reset leaves that count too.
  if (it->second.stats->numPacketsReceivedSinceLastReset() > 0 &&
      fNumActiveSourcesSinceLastReset > 0)
    --fNumActiveSourcesSinceLastReset;
  delete it->second.stats;
  fTable.erase(it);
}

RTPReceptionStats* RTPReceptionStatsDB::note(uint32_t SSRC, uint16_t const* seqNum) {
  ++fNoteCount;
  auto it = fTable.find(SSRC);
  if (it != fTable.end()) {
    it->second.lastHeard = fNoteCount;
    return it->second.stats;
  }
  // Room is made before the new record goes in, so that it cannot be the one evicted.
  if (fTable.size() >= kMaxRecords) evictLeastRecentlyHeard();
  RTPReceptionStats* stats =
      seqNum != nullptr ? new RTPReceptionStats(SSRC, *seqNum) : new RTPReceptionStats(SSRC);
  fTable.emplace(SSRC, Entry{stats, fNoteCount});
  return stats;
}

void RTPReceptionStatsDB::evictLeastRecentlyHeard() {
  auto oldest = fTable.begin();
  for (auto it = fTable.begin(); it != fTable.end(); ++it) {
    // Each call of note() uses a new count, so no two stamps are equal and the smallest belongs to
    // the SSRC unheard for longest.
    if (it->second.lastHeard < oldest->second.lastHeard) oldest = it;
  }
  if (oldest != fTable.end()) removeRecord(oldest->first);
}
