/*
 * Checks when reception reports are made and what they carry, by filling a statistics table by
 * hand and reading what the recording handler received. Most tests give no source and call the
 * report step directly on the fixture's own table, so no clock is involved. The timed test instead
 * reads a real source's table and moves a manual scheduler forward, which makes the due times
 * exact. Sequence number and time stamp live in the fixture and run on between feeds, so the
 * numbering has no gaps and loss comes only from sender counts or from totals set on the source.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>

#include "transport/framework/Groupsock.h"

#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "impl/StreamDescription.h"
#include "impl/consumer/StreamStats.h"
#include "peers/ManualTaskScheduler.h"
#include "peers/RecordingHandler.h"
#include "transport/rtp/RTPReceptionStatsDB.h"
#include "transport/rtp/RTPSource.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

const uint32_t kSsrc = 0x1234;

// An RTP source that only holds reception statistics for the test to fill.
class StatsOnlySource : public RTPSource {
public:
  StatsOnlySource(UsageEnvironment& env, Groupsock* gs) : RTPSource(env, gs, 96, 90000) {}
  void setPacketReorderingThresholdTime(unsigned) override {}
  // Overwrites both running totals, so a later call must pass the sum so far and not the increase.
  void setLoss(uint64_t lostPackets, uint64_t damagedPictures) {
    fPacketsLost = lostPackets;
    fDamagedPictures = damagedPictures;
  }

protected:
  void doGetNextFrame() override {}
};

class StreamStatsTest : public ::testing::Test {
protected:
  void SetUp() override {
    env = AdaptiveUsageEnvironment::createNew(scheduler, &handler);
    stream.mediaType = 1;
    stream.clockRate = 8000;
  }
  void TearDown() override { env->forceReclaim(); }

  // `count` packets of `size` payload bytes, 1 ms apart in RTP time.
  void packets(int count, unsigned size = 100) {
    // The arrival time stays fixed and the packets are marked as unfit for jitter, so only packet
    // and byte counts matter to the reports. At 8000 Hz a step of 8 ticks is 1 ms.
    for (int i = 0; i < count; ++i) {
      struct timeval now = {1000, 0}, pt;
      bool synced;
      db.noteIncomingPacket(kSsrc, seq_++, ts_ += 8, 8000, false, now, pt, synced, size);
    }
  }
  // A sender report claiming `sent` packets.
  void senderReport(uint32_t sent) { db.noteIncomingSR(kSsrc, 3900000000u, 0, ts_, sent, 0); }

  ManualTaskScheduler scheduler;
  RecordingHandler handler;
  AdaptiveUsageEnvironment* env = nullptr;
  StreamDescription stream;
  RTPReceptionStatsDB db;
  uint16_t seq_ = 1;
  uint32_t ts_ = 0;
};

}  // namespace

TEST_F(StreamStatsTest, FirstReportIsDueAfterTenSecondsAndUnscheduledOnDestruction) {
  {
    // The clock is not advanced while this object lives, so the scheduled report never runs
    // against the null source.
    StreamStats stats(*env, nullptr, &stream, &handler);
    EXPECT_EQ(1u, scheduler.pending());
    EXPECT_EQ(StreamStats::kFirstReportDelay, scheduler.nextDue());
  }
  EXPECT_EQ(0u, scheduler.pending());
}

TEST_F(StreamStatsTest, JitterIsTakenAs90kHzTicksWhateverTheClockRate) {
  StreamStats stats(*env, nullptr, &stream, &handler);
  struct timeval pt;
  bool synced;
  // Transit changes by 14400 ticks between the two packets: jitter 900.
  db.noteIncomingPacket(kSsrc, 1, 1000, 8000, true, {100, 0}, pt, synced, 100000);
  // Arrival moves by 2 s, or 16000 ticks at 8000 Hz, while the time stamp moves by 1600, which
  // leaves 14400. The running jitter takes a sixteenth of that, 900, and 900 ticks read at 90 kHz
  // are 10000 microseconds. Read at 8000 Hz they would be 112500.
  db.noteIncomingPacket(kSsrc, 2, 2600, 8000, true, {102, 0}, pt, synced, 100000);
  ASSERT_TRUE(stats.report(db));
  auto reports = handler.reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(10000, reports[0].jitter);
  EXPECT_EQ(20, reports[0].rate);  // 200 kB over the first ten seconds
  EXPECT_EQ(1, reports[0].good);
  EXPECT_EQ(&stream, reports[0].stream);
}

TEST_F(StreamStatsTest, FirstReportWithoutRateIsSkippedButLaterReportsFollow) {
  StreamStats stats(*env, nullptr, &stream, &handler);
  packets(90);  // 9 kB
  senderReport(90);
  // 9 kB over ten seconds is below 1 kB per second and comes to a rate of 0 in whole numbers. The
  // call still returns true, so reporting goes on.
  ASSERT_TRUE(stats.report(db));
  EXPECT_TRUE(handler.reports().empty());

  struct Step {
    int newPackets;
    uint32_t sentAccordingToSender;
    int good;
  } steps[] = {
      {100, 197, 1},  // 7 lost of 100
      {100, 305, 0},  // 8 lost of 100
      {100, 400, 1},  // the sender's count fell behind: a negative loss
  };
  int reportsSoFar = 0;
  // Loss is the growth of the sender's count less the packets received since the last report. The
  // skipped first report still sets the starting point: 197 - 90 = 107 sent against 100 received
  // gives 7 lost. The last step gives 95 - 100 = -5, which must count as good.
  for (const Step& s : steps) {
    packets(s.newPackets);
    senderReport(s.sentAccordingToSender);
    ASSERT_TRUE(stats.report(db));
    auto reports = handler.reports();
    ASSERT_EQ(static_cast<size_t>(++reportsSoFar), reports.size());
    EXPECT_EQ(s.good, reports.back().good) << s.sentAccordingToSender;
    EXPECT_EQ(0, reports.back().rate);
  }
}

TEST_F(StreamStatsTest, ReportingEndsWithoutPacketsSinceTheLastReset) {
  StreamStats stats(*env, nullptr, &stream, &handler);
  packets(500, 1000);
  ASSERT_TRUE(stats.report(db));
  db.reset();
  // False tells the caller to stop, and the handler gets no further report.
  EXPECT_FALSE(stats.report(db));
  EXPECT_EQ(1u, handler.reports().size());
}

TEST_F(StreamStatsTest, ReportsFollowEveryEightSecondsOnTheLoopUntilPacketsStop) {
  struct in_addr loopback;
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  auto gs = std::make_unique<Groupsock>(*env, loopback, Port(0), 255);
  StatsOnlySource* source = new StatsOnlySource(*env, gs.get());
  RTPReceptionStatsDB& table = source->receptionStatsDB();
  auto feed = [&](int count) {
    for (int i = 0; i < count; ++i) {
      struct timeval pt;
      bool synced;
      table.noteIncomingPacket(kSsrc, seq_++, ts_ += 3600, 90000, false, {1000, 0}, pt, synced, 1000);
    }
  };
  {
    // The inner block ends the statistics before the source they point to is closed.
    StreamStats stats(*env, source, &stream, &handler);
    feed(200);  // 200 kB: rate 20
    scheduler.advance(StreamStats::kFirstReportDelay - 1);
    EXPECT_TRUE(handler.reports().empty());
    scheduler.advance(1);
    ASSERT_EQ(1u, handler.reports().size());
    EXPECT_EQ(20, handler.reports()[0].rate);
    EXPECT_EQ(StreamStats::kReportInterval, scheduler.nextDue());
    feed(50);
    scheduler.advance(StreamStats::kReportInterval);
    ASSERT_EQ(2u, handler.reports().size());
    // Only the first report carries a rate: 50 kB came in since then, yet this one holds 0.
    EXPECT_EQ(0, handler.reports()[1].rate);
    table.reset();  // as RTCP does after each receiver report
    scheduler.advance(StreamStats::kReportInterval);
    EXPECT_EQ(2u, handler.reports().size());
    // The run that found no packets did not schedule another.
    EXPECT_EQ(0u, scheduler.pending());
  }
  Medium::close(source);
}

// Each report carries the source's loss so far: the packets missing from the
// numbering and the pictures they damaged.
TEST_F(StreamStatsTest, ReportsCarryTheLostPacketsAndDamagedPicturesSoFar) {
  struct in_addr loopback;
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  auto gs = std::make_unique<Groupsock>(*env, loopback, Port(0), 255);
  StatsOnlySource* source = new StatsOnlySource(*env, gs.get());
  {
    StreamStats stats(*env, source, &stream, &handler);
    RTPReceptionStatsDB& table = source->receptionStatsDB();
    struct timeval pt;
    bool synced;
    // 200 packets of 1000 bytes give a rate of 20, so the first report is not skipped for lack of
    // one.
    for (int i = 0; i < 200; ++i)
      table.noteIncomingPacket(kSsrc, seq_++, ts_ += 3600, 90000, false, {1000, 0}, pt, synced, 1000);
    source->setLoss(37, 5);
    ASSERT_TRUE(stats.report(table));
    for (int i = 0; i < 10; ++i)
      table.noteIncomingPacket(kSsrc, seq_++, ts_ += 3600, 90000, false, {1000, 0}, pt, synced, 1000);
    source->setLoss(40, 6);
    ASSERT_TRUE(stats.report(table));
    auto reports = handler.reports();
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(37u, reports[0].lostPackets);
    EXPECT_EQ(5u, reports[0].damagedPictures);
    // The totals are passed on as they stand: 40, not the 3 lost since the first report.
    EXPECT_EQ(40u, reports[1].lostPackets);
    EXPECT_EQ(6u, reports[1].damagedPictures);
  }
  Medium::close(source);
}
