#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/framework/Groupsock.h"
#include "transport/rtp/MultiFramedRTPSource.h"
#include "transport/rtp/RTCPInstance.h"
#include "transport/rtp/RtcpPacketBuilder.h"
#include "transport/rtp/StreamSocketIO.h"
#include "transport/rtp/TransportTestSupport.h"

namespace {

class PlainSource : public MultiFramedRTPSource {
public:
  explicit PlainSource(UsageEnvironment& env) : MultiFramedRTPSource(env, nullptr, 96, 90000) {}
};

uint32_t wordAt(std::vector<uint8_t> const& p, size_t offset) {
  return (uint32_t(p[offset]) << 24) | (uint32_t(p[offset + 1]) << 16) | (uint32_t(p[offset + 2]) << 8) |
         p[offset + 3];
}

constexpr uint32_t SERVER_SSRC = 0xC0FFEE;

class RTCPInstanceTest : public ::testing::Test {
public:
  void SetUp() override {
    struct in_addr loopback;
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    gs = std::make_unique<Groupsock>(*loop.env, loopback, Port(0), 255);
    gs->changeDestinationParameters(loopback, Port(server.port), 255);
    source = new PlainSource(*loop.env);
    rtcp = RTCPInstance::createNew(*loop.env, gs.get(), 500, reinterpret_cast<unsigned char const*>("receiver-host"),
                                   nullptr, source);
    rtcp->setSenderReportHandler(&onTask, &srCalls);
    rtcp->setReceiverReportHandler(&onTask, &rrCalls);
    rtcp->setAppPacketHandler(&onApp, this);
    rtcp->setByeHandler(&onTask, &byeCalls, true);
  }
  void TearDown() override {
    if (rtcp != nullptr) Medium::close(rtcp);
    Medium::close(source);
  }
  void sendToReceiver(RtcpPacketBuilder const& b) { server.sendTo(gs->port().hostOrderNum(), b.bytes()); }
  // Lets the loop read what has been sent.
  void settle() { loop.runFor(30); }

  static void onTask(void* counter) { ++*static_cast<int*>(counter); }
  static void onApp(void* self, char const* name, unsigned char* data, unsigned size) {
    auto* t = static_cast<RTCPInstanceTest*>(self);
    t->appNames.push_back(name);
    t->appExtrasAllZero = t->appExtrasAllZero && data == nullptr && size == 0;
    t->srCallsAtApp = t->srCalls;
  }

  TestLoop loop;
  UdpPeer server;
  std::unique_ptr<Groupsock> gs;
  PlainSource* source = nullptr;
  RTCPInstance* rtcp = nullptr;
  int srCalls = 0, rrCalls = 0, byeCalls = 0, srCallsAtApp = -1;
  std::vector<std::string> appNames;
  bool appExtrasAllZero = true;
};

TEST_F(RTCPInstanceTest, SenderReportWithAppNoticeCallsBothHandlersInOrder) {
  RtcpPacketBuilder b;
  b.senderReport(SERVER_SSRC, 3900000000u, 0, 90000, 1000).sdes(SERVER_SSRC, "server");
  b.raw({0x80, 204, 0, 2, 0, 0xC0, 0xFF, 0xEE, 'E', 'O', 'S', 0});
  sendToReceiver(b);
  ASSERT_TRUE(loop.runUntil([&] { return !appNames.empty(); }));
  EXPECT_EQ(srCalls, 1);
  EXPECT_EQ(srCallsAtApp, 1);
  EXPECT_EQ(appNames, (std::vector<std::string>{"EOS"}));
  EXPECT_TRUE(appExtrasAllZero);
  RTPReceptionStats* stats = source->receptionStatsDB().lookup(SERVER_SSRC);
  ASSERT_NE(stats, nullptr);
  EXPECT_TRUE(stats->hasBeenSynchronized());
  // A compound packet that ends with an APP packet is of no known type for
  // the membership rules.
  EXPECT_EQ(rtcp->numMembers(), 1u);
}

TEST_F(RTCPInstanceTest, LoneAppOrByeCallsNoHandler) {
  RtcpPacketBuilder app;
  app.app(SERVER_SSRC, "EOA");
  RtcpPacketBuilder bye;
  bye.bye(SERVER_SSRC);
  sendToReceiver(app);
  sendToReceiver(bye);
  settle();
  EXPECT_TRUE(appNames.empty());
  EXPECT_EQ(byeCalls, 0);
  EXPECT_EQ(rtcp->numBadPacketsDropped(), 2u);
}

TEST_F(RTCPInstanceTest, ByeFromActiveParticipantRunsTheHandlerOnce) {
  RtcpPacketBuilder stranger;
  stranger.receiverReport(0xBAD).bye(0xBAD);
  sendToReceiver(stranger);
  settle();
  EXPECT_EQ(byeCalls, 0);

  RtcpPacketBuilder sr;
  sr.senderReport(SERVER_SSRC, 3900000000u, 0, 0, 0);
  sendToReceiver(sr);
  ASSERT_TRUE(loop.runUntil([&] { return srCalls == 1; }));
  EXPECT_EQ(rtcp->numMembers(), 3u);  // us, the stranger (a BYE entered it) and the server
  RtcpPacketBuilder bye;
  bye.receiverReport(SERVER_SSRC).bye(SERVER_SSRC);
  sendToReceiver(bye);
  sendToReceiver(bye);
  settle();
  EXPECT_EQ(byeCalls, 1);
  EXPECT_EQ(rrCalls, 3);
  // The server's BYE took it out of the members, with its statistics.
  EXPECT_EQ(source->receptionStatsDB().lookup(SERVER_SSRC), nullptr);
}

TEST_F(RTCPInstanceTest, SenderReportWithReportBlocksIsHandledOnAReceivingSession) {
  RtcpPacketBuilder b;
  b.senderReport(SERVER_SSRC, 3900000000u, 0, 0, 10, 2).app(SERVER_SSRC, "MFC");
  sendToReceiver(b);
  ASSERT_TRUE(loop.runUntil([&] { return !appNames.empty(); }));
  EXPECT_EQ(srCalls, 1);
  EXPECT_EQ(appNames[0], "MFC");
}

TEST_F(RTCPInstanceTest, AHandlerMayDeleteTheInstance) {
  rtcp->setAppPacketHandler(
      [](void* self, char const*, unsigned char*, unsigned) {
        auto* t = static_cast<RTCPInstanceTest*>(self);
        Medium::close(t->rtcp);
        t->rtcp = nullptr;
      },
      this);
  RtcpPacketBuilder b;
  b.receiverReport(SERVER_SSRC).app(SERVER_SSRC, "EOS").app(SERVER_SSRC, "EOA");
  sendToReceiver(b);
  ASSERT_TRUE(loop.runUntil([&] { return rtcp == nullptr; }));
  settle();
}

TEST_F(RTCPInstanceTest, ByeOnDeletionCarriesTheReceiverReport) {
  // 95 of 100 packets since the last report, after a sender report.
  RTPReceptionStatsDB& db = source->receptionStatsDB();
  struct timeval now, pt;
  gettimeofday(&now, nullptr);
  bool synced;
  for (uint16_t seq = 1000; seq < 1100; ++seq) {
    if (seq % 20 == 3) continue;
    db.noteIncomingPacket(SERVER_SSRC, seq, seq * 3000u, 90000, true, now, pt, synced, 100);
  }
  db.noteIncomingSR(SERVER_SSRC, 0x12345678, 0x9ABCDEF0, 0, 100, 0);
  // Drain anything already sent (the first report may have gone out).
  while (!server.receive(0).empty()) {
  }
  Medium::close(rtcp);
  rtcp = nullptr;
  std::vector<uint8_t> p = server.receive(1000);
  ASSERT_GE(p.size(), 8u + 24u);
  EXPECT_EQ(wordAt(p, 0), 0x81C90007u);  // one block
  EXPECT_EQ(wordAt(p, 4), source->SSRC());
  EXPECT_EQ(wordAt(p, 8), SERVER_SSRC);
  EXPECT_EQ(p[12], 12);                      // 5 * 256 / 100
  EXPECT_EQ(wordAt(p, 12) & 0xFFFFFF, 5u);   // cumulative loss
  EXPECT_EQ(wordAt(p, 16), 1099u);           // highest extended sequence number
  EXPECT_EQ(wordAt(p, 24), 0x56789ABCu);     // middle 32 bits of the NTP time
  EXPECT_LT(wordAt(p, 28), 65536u / 10);     // under 0.1 s since the report
  size_t sdes = 32;
  ASSERT_GE(p.size(), sdes + 8);
  EXPECT_EQ(wordAt(p, sdes) >> 16, 0x81CAu);
  unsigned sdesWords = wordAt(p, sdes) & 0xFFFF;
  EXPECT_EQ(p[sdes + 8], 1);   // CNAME
  EXPECT_EQ(p[sdes + 9], 13);  // strlen("receiver-host")
  EXPECT_EQ(std::string(p.begin() + long(sdes) + 10, p.begin() + long(sdes) + 23), "receiver-host");
  size_t bye = sdes + 4 + 4 * sdesWords;
  ASSERT_EQ(p.size(), bye + 8);
  EXPECT_EQ(wordAt(p, bye), 0x81CB0001u);
  EXPECT_EQ(wordAt(p, bye + 4), source->SSRC());
}

// A scheduler that notes when each delayed task was asked for and its delay.
class NotingScheduler : public BasicTaskScheduler {
public:
  struct Request {
    std::chrono::steady_clock::time_point at;
    int64_t microseconds;
    void* clientData;
  };
  TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) override {
    requests.push_back({std::chrono::steady_clock::now(), microseconds, clientData});
    return BasicTaskScheduler::scheduleDelayedTask(microseconds, proc, clientData);
  }
  std::vector<Request> requests;
};

TEST(RTCPInstanceFirstReportTest, FirstReportFollowsTheHalvedInitialInterval) {
  // 2.5 * (random + 0.5) / 1.21828: between about 1.03 and 3.08 seconds,
  // taken from the instance's creation. Read from what the instance asked
  // the scheduler for, not from when a busy machine got round to it.
  auto* scheduler = new NotingScheduler;
  TestLoop loop(scheduler);
  UdpPeer server;
  struct in_addr loopback;
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  Groupsock gs(*loop.env, loopback, Port(0), 255);
  gs.changeDestinationParameters(loopback, Port(server.port), 255);
  PlainSource* source = new PlainSource(*loop.env);
  auto created = std::chrono::steady_clock::now();
  RTCPInstance* rtcp = RTCPInstance::createNew(
      *loop.env, &gs, 500, reinterpret_cast<unsigned char const*>("receiver-host"), nullptr, source);
  std::vector<NotingScheduler::Request> own;
  for (auto const& r : scheduler->requests)
    if (r.clientData == rtcp) own.push_back(r);
  ASSERT_EQ(own.size(), 1u);
  // The delay counts from a moment after the interval began, the due time
  // from one before it: each bounds the interval from its own side.
  auto due = own[0].at + std::chrono::microseconds(own[0].microseconds);
  EXPECT_GE(std::chrono::duration<double>(due - created).count(), 1.0);
  EXPECT_LE(own[0].microseconds / 1e6, 3.1);
  std::vector<uint8_t> report;
  ASSERT_TRUE(loop.runUntil([&] {
    report = server.receive(0);
    return !report.empty();
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - created, std::chrono::seconds(1));
  ASSERT_GE(report.size(), 4u);
  EXPECT_EQ(wordAt(report, 0), 0x80C90001u);  // a receiver report without blocks
  Medium::close(rtcp);
  Medium::close(source);
}

TEST_F(RTCPInstanceTest, OnceInterleavedDatagramsOnTheUdpPortReachNoHandler) {
  // Over TCP the notices come in the connection; datagrams sent to the
  // subsession's UDP port (from the server's address, even) are ignored.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  rtcp->setStreamSocket(fds[0], 1);
  RtcpPacketBuilder forged;
  forged.senderReport(SERVER_SSRC, 3900000000u, 0, 0, 0).app(SERVER_SSRC, "EOS");
  for (int i = 0; i < 3; ++i) sendToReceiver(forged);
  // Two notices in the connection after them: by the time both are
  // handled, the loop has had every chance to read the datagrams too.
  for (char const* name : {"EOA", "MFC"}) {
    RtcpPacketBuilder b;
    b.senderReport(SERVER_SSRC, 3900000000u, 0, 0, 0).app(SERVER_SSRC, name);
    ASSERT_TRUE(StreamSocketIO::sendInterleavedFrame(fds[1], 1, b.data(), b.size()));
    ASSERT_TRUE(loop.runUntil([&] { return !appNames.empty() && appNames.back() == name; }));
  }
  EXPECT_EQ(appNames, (std::vector<std::string>{"EOA", "MFC"}));
  Medium::close(rtcp);
  rtcp = nullptr;
  close(fds[0]);
  close(fds[1]);
}

TEST(RTCPInstanceInterleavedTest, ReportsAndNoticesTravelOnTheChannel) {
  TestLoop loop;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  PlainSource* source = new PlainSource(*loop.env);
  RTCPInstance* rtcp = RTCPInstance::createNew(*loop.env, nullptr, 500,
                                               reinterpret_cast<unsigned char const*>("me"), nullptr, source);
  rtcp->setStreamSocket(fds[0], 1);
  std::vector<std::string> names;
  rtcp->setAppPacketHandler(
      [](void* n, char const* name, unsigned char*, unsigned) {
        static_cast<std::vector<std::string>*>(n)->push_back(name);
      },
      &names);
  RtcpPacketBuilder b;
  b.senderReport(SERVER_SSRC, 3900000000u, 0, 0, 0).app(SERVER_SSRC, "EOS");
  ASSERT_TRUE(StreamSocketIO::sendInterleavedFrame(fds[1], 1, b.data(), b.size()));
  ASSERT_TRUE(loop.runUntil([&] { return !names.empty(); }));
  EXPECT_EQ(names[0], "EOS");
  Medium::close(rtcp);
  uint8_t header[4];
  ASSERT_TRUE(StreamSocketIO::readExactly(fds[1], header, 4, 1000000));
  EXPECT_EQ(header[0], '$');
  EXPECT_EQ(header[1], 1);
  Medium::close(source);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
