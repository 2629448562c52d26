#include "transport/rtp/RTPReceptionStatsDB.h"

RTPReceptionStatsDB::RTPReceptionStatsDB(RTPSource* ourSource) : fOurSource(ourSource) {}

RTPReceptionStatsDB::~RTPReceptionStatsDB() {
  for (auto& entry : fTable) delete entry.second;
}

RTPReceptionStatsDB::Iterator::Iterator(RTPReceptionStatsDB& receptionStatsDB)
    : fIter(receptionStatsDB.fTable.begin()), fEnd(receptionStatsDB.fTable.end()) {}

RTPReceptionStats* RTPReceptionStatsDB::Iterator::next(bool includeInactiveSources) {
  while (fIter != fEnd) {
    RTPReceptionStats* stats = fIter->second;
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
  RTPReceptionStats* stats = lookup(SSRC);
  if (stats == nullptr) {
    stats = new RTPReceptionStats(SSRC, seqNum);
    fTable[SSRC] = stats;
  }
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
  findOrCreate(SSRC)->noteIncomingSR(ntpTimestampMSW, ntpTimestampLSW, rtpTimestamp,
                                     senderPacketCount, now);
}

void RTPReceptionStatsDB::reset() {
  fNumActiveSourcesSinceLastReset = 0;
  for (auto& entry : fTable) {
    if (entry.second->numPacketsReceivedSinceLastReset() > 0) entry.second->reset();
  }
}

RTPReceptionStats* RTPReceptionStatsDB::lookup(uint32_t SSRC) const {
  auto it = fTable.find(SSRC);
  return it == fTable.end() ? nullptr : it->second;
}

void RTPReceptionStatsDB::removeRecord(uint32_t SSRC) {
  auto it = fTable.find(SSRC);
  if (it == fTable.end()) return;
  delete it->second;
  fTable.erase(it);
}

RTPReceptionStats* RTPReceptionStatsDB::findOrCreate(uint32_t SSRC) {
  RTPReceptionStats* stats = lookup(SSRC);
  if (stats == nullptr) {
    stats = new RTPReceptionStats(SSRC);
    fTable[SSRC] = stats;
  }
  return stats;
}
