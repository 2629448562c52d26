/*
 * Feeds made-up packets and sender reports with fixed clock values into an RTPReceptionStatsDB and
 * checks what it keeps for each SSRC: extended sequence numbers, presentation times, loss, byte
 * totals and jitter. Tests that need a database build their own, so no state passes between them.
 * Packets go in through a helper that hands back the computed presentation time and sync flag; the
 * other figures are read from the record found by SSRC. The later tests cover reset, iteration and
 * the bound on the number of records.
 */
#include <gtest/gtest.h>

#include "transport/rtp/RTPReceptionStatsDB.h"

namespace {

struct timeval tv(long sec, long usec) {
  struct timeval t;
  t.tv_sec = sec;
  t.tv_usec = usec;
  return t;
}

struct Noted {
  struct timeval presentationTime;
  bool synced;
};

// Gathers the database's two output parameters into one returned value. The jitter flag comes last
// here but goes before the arrival time in the call.
Noted note(RTPReceptionStatsDB& db, uint32_t ssrc, uint16_t seq, uint32_t ts,
           struct timeval now, unsigned freq = 90000, unsigned size = 100, bool jitter = true) {
  Noted n{};
  db.noteIncomingPacket(ssrc, seq, ts, freq, jitter, now, n.presentationTime, n.synced, size);
  return n;
}

TEST(RTPReceptionStatsTest, SequenceNumbersWrapIntoTheNextCycleAndLatePacketsDoNotLowerIt) {
  RTPReceptionStatsDB db;
  note(db, 7, 65534, 0, tv(100, 0));
  // On the 16-bit circle 2 is four steps after 65534, so it belongs to the next cycle: 65536 + 2 =
  // 0x10002.
  note(db, 7, 2, 10, tv(100, 10));
  RTPReceptionStats* stats = db.lookup(7);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->highestExtSeqNumReceived(), 0x10002u);
  note(db, 7, 65533, 20, tv(100, 20));
  EXPECT_EQ(stats->highestExtSeqNumReceived(), 0x10002u);
  EXPECT_EQ(stats->baseExtSeqNumReceived(), 65533u);
  EXPECT_EQ(stats->totNumPacketsReceived(), 3u);
}

TEST(RTPReceptionStatsTest, PresentationTimeFollowsWallClockAtFirstPacketPlusRTPTime) {
  RTPReceptionStatsDB db;
  Noted first = note(db, 1, 10, 1000, tv(5000, 250000));
  EXPECT_EQ(first.presentationTime.tv_sec, 5000);
  EXPECT_EQ(first.presentationTime.tv_usec, 250000);
  EXPECT_FALSE(first.synced);
  // Arrival time does not matter after the first packet: RTP time does.
  Noted later = note(db, 1, 11, 1000 + 9000, tv(5007, 0));
  // 9000 ticks at 90000 Hz are 0.1 s, so 5000.25 becomes 5000.35 although the packet arrived seven
  // seconds later.
  EXPECT_EQ(later.presentationTime.tv_sec, 5000);
  EXPECT_EQ(later.presentationTime.tv_usec, 350000);
  // The timestamp wraps below zero to a huge 32-bit value. It must be read as 180000 ticks back,
  // 5000.25 - 2 = 4998.25, not as some 13 hours ahead.
  Noted earlier = note(db, 1, 12, 1000 - 90000 * 2, tv(5008, 0));
  EXPECT_EQ(earlier.presentationTime.tv_sec, 4998);
  EXPECT_EQ(earlier.presentationTime.tv_usec, 250000);
}

TEST(RTPReceptionStatsTest, SenderReportReanchorsPresentationTimes) {
  RTPReceptionStatsDB db;
  note(db, 3, 1, 50000, tv(10, 0));
  // NTP seconds 3,900,000,000, fraction one half.
  db.noteIncomingSR(3, 3900000000u, 0x80000000u, 90000, 1000, 123456);
  RTPReceptionStats* stats = db.lookup(3);
  ASSERT_NE(stats, nullptr);
  EXPECT_TRUE(stats->hasBeenSynchronized());
  EXPECT_EQ(stats->lastReceivedSR_NTPmsw(), 3900000000u);
  Noted n = note(db, 3, 2, 90000 + 45000, tv(11, 0));
  EXPECT_TRUE(n.synced);
  // 3900000000 less the 2208988800 seconds between the 1900 and 1970 epochs is 1691011200. The
  // report's half second plus 45000 ticks (0.5 s) makes the one added.
  EXPECT_EQ(n.presentationTime.tv_sec, 1691011200 + 1);
  EXPECT_EQ(n.presentationTime.tv_usec, 0);
}

TEST(RTPReceptionStatsTest, SenderReportedLossIsCountMinusReceived) {
  RTPReceptionStatsDB db;
  for (unsigned i = 0; i < 990; ++i) note(db, 9, uint16_t(i), i * 3000, tv(1, 0));
  // The 990 packets have no gap in their numbers, so a loss of 10 can come only from the report's
  // count of 1000.
  db.noteIncomingSR(9, 3900000000u, 0, 0, 1000, 0);
  EXPECT_EQ(db.lookup(9)->senderReportedLoss(), 10);
  EXPECT_EQ(db.totNumPacketsReceived(), 990u);
}

TEST(RTPReceptionStatsTest, SenderReportBeforeAnyPacketCreatesRecordThatPacketsSeed) {
  RTPReceptionStatsDB db;
  db.noteIncomingSR(4, 3900000000u, 0, 0, 0, 0);
  ASSERT_NE(db.lookup(4), nullptr);
  // The report alone anchors the clock, so the first packet is already synced. That packet sets
  // the sequence range, with the base one below it: 500 - 1 = 499.
  Noted n = note(db, 4, 500, 90000, tv(1, 0));
  EXPECT_TRUE(n.synced);
  EXPECT_EQ(db.lookup(4)->baseExtSeqNumReceived(), 499u);
  EXPECT_EQ(db.lookup(4)->highestExtSeqNumReceived(), 500u);
  EXPECT_EQ(db.numActiveSourcesSinceLastReset(), 1u);
}

TEST(RTPReceptionStatsTest, TotalKBytesCountsPayloadBytes) {
  RTPReceptionStatsDB db;
  for (unsigned i = 0; i < 1000; ++i) note(db, 2, uint16_t(i), i, tv(1, 0), 90000, 1500);
  // 1000 packets of 1500 bytes give 1500.0 because a kilobyte is 1000 bytes here; with 1024 it
  // would be about 1464.8.
  EXPECT_DOUBLE_EQ(db.lookup(2)->totalKBytesReceived(), 1500.0);
}

TEST(RTPReceptionStatsTest, JitterFollowsArrivalVariationAndIgnoresRepeatedTimestamps) {
  RTPReceptionStatsDB db;
  // 8000 Hz: one tick is 125 us. Packets 20 ms apart in RTP time.
  note(db, 5, 1, 0, tv(100, 0), 8000);
  // Arrival and RTP time both advance by 160 ticks (20 ms), so the transit time is unchanged and
  // jitter stays 0.
  note(db, 5, 2, 160, tv(100, 20000), 8000);
  EXPECT_EQ(db.lookup(5)->jitter(), 0u);
  // 10 ms late: transit grows by 80 ticks; jitter += (80 - 0) / 16.
  note(db, 5, 3, 320, tv(100, 50000), 8000);
  EXPECT_EQ(db.lookup(5)->jitter(), 5u);
  // Same timestamp (another packet of the same frame), much later: no change.
  note(db, 5, 4, 320, tv(101, 0), 8000);
  EXPECT_EQ(db.lookup(5)->jitter(), 5u);
  // A packet marked unusable for jitter does not change it either.
  note(db, 5, 5, 480, tv(102, 0), 8000, 100, false);
  EXPECT_EQ(db.lookup(5)->jitter(), 5u);
}

TEST(RTPReceptionStatsTest, ZeroTimestampFrequencyTakesTheArrivalClock) {
  RTPReceptionStatsDB db;
  Noted a = note(db, 6, 1, 1000, tv(300, 1), 0);
  // Without a frequency ticks cannot become seconds, so the timestamp's leap affects neither the
  // presentation time nor the jitter.
  Noted b = note(db, 6, 2, 999999, tv(301, 2), 0);
  EXPECT_EQ(a.presentationTime.tv_sec, 300);
  EXPECT_EQ(b.presentationTime.tv_sec, 301);
  EXPECT_EQ(b.presentationTime.tv_usec, 2);
  EXPECT_EQ(db.lookup(6)->jitter(), 0u);
}

TEST(RTPReceptionStatsTest, IteratorSkipsSourcesInactiveSinceTheLastReset) {
  RTPReceptionStatsDB db;
  note(db, 100, 1, 0, tv(1, 0));
  note(db, 200, 1, 0, tv(1, 0));
  EXPECT_EQ(db.numActiveSourcesSinceLastReset(), 2u);
  db.reset();
  EXPECT_EQ(db.numActiveSourcesSinceLastReset(), 0u);
  // A reset keeps the records and notes the highest sequence number reached so far.
  EXPECT_EQ(db.lookup(100)->lastResetExtSeqNumReceived(), 1u);
  note(db, 200, 2, 3000, tv(1, 0));
  {
    RTPReceptionStatsDB::Iterator it(db);
    RTPReceptionStats* s = it.next();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->SSRC(), 200u);
    EXPECT_EQ(it.next(), nullptr);
  }
  RTPReceptionStatsDB::Iterator all(db);
  unsigned count = 0;
  while (all.next(true) != nullptr) ++count;
  EXPECT_EQ(count, 2u);
  db.removeRecord(100);
  EXPECT_EQ(db.lookup(100), nullptr);
}

TEST(RTPReceptionStatsTest, SerialNumberOrder) {
  struct Case {
    uint16_t a, b;
    bool aBeforeB;
  } const cases[] = {
      {1, 2, true},          {2, 1, false},     {5, 5, false},      {65535, 0, true},
      {0, 65535, false},     {0, 0x7FFF, true}, {0, 0x8000, false}, {0x8001, 0, true},
  };
  // a comes before b when the forward distance from a to b, modulo 65536, is 1 to 0x7FFF; from 0
  // to 0x8000 is already too far.
  for (auto const& c : cases) EXPECT_EQ(seqNumLT(c.a, c.b), c.aBeforeB) << c.a << " " << c.b;
}

}  // namespace

namespace {

// Walks the records themselves, giving a figure independent of the database's own active count.
size_t countRecords(RTPReceptionStatsDB& db, bool includeInactive) {
  size_t n = 0;
  RTPReceptionStatsDB::Iterator it(db);
  while (it.next(includeInactive) != nullptr) ++n;
  return n;
}

TEST(RTPReceptionStatsTest, PacketsUnderEverNewSSRCsDoNotGrowTheTableAndTheServerStays) {
  // A flood of forged SSRCs (in RTP and in sender reports) between the
  // server's own packets.
  RTPReceptionStatsDB db;
  uint32_t const server = 0x5E5E5E5E;
  for (uint32_t i = 0; i < 20000; ++i) {
    // Eight new SSRCs come between two server packets, and 20000 / 8 gives the server 2500
    // packets.
    if (i % 8 == 0) note(db, server, uint16_t(i / 8), i, tv(200, i % 1000000));
    if (i % 2 == 0)
      note(db, 0x1000 + i, 1, 0, tv(200, i % 1000000));
    else
      db.noteIncomingSR(0x1000 + i, 3900000000u, 0, 0, 1, 1);
  }
  EXPECT_LE(countRecords(db, true), RTPReceptionStatsDB::kMaxRecords);
  ASSERT_NE(db.lookup(server), nullptr);
  // The full 2500 shows that the server's record was never dropped and begun again, which would
  // have restarted its count.
  EXPECT_EQ(db.lookup(server)->totNumPacketsReceived(), 2500u);
  // The active count stays that of the records left, so a receiver report
  // announces as many blocks as it writes.
  EXPECT_EQ(db.numActiveSourcesSinceLastReset(), countRecords(db, false));
  db.reset();
  EXPECT_EQ(db.numActiveSourcesSinceLastReset(), 0u);
  EXPECT_EQ(countRecords(db, false), 0u);
}

}  // namespace
