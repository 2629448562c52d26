// RTP and RTCP from GStreamer's payloaders and RTP session, received by the
// multi-framed source and the RTCP instance.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <memory>
#include <random>
#include <signal.h>
#include <sys/wait.h>

#include "transport/framework/Groupsock.h"
#include "peers/GstPayloader.h"
#include "transport/rtp/MultiFramedRTPSource.h"
#include "transport/rtp/RTCPInstance.h"
#include "transport/rtp/TransportTestSupport.h"

namespace {

// Payload type 0 with an 8000 Hz clock. It parses no payload header, so a whole RTP payload comes
// out as one frame.
class PCMUSource : public MultiFramedRTPSource {
public:
  PCMUSource(UsageEnvironment& env, Groupsock* gs) : MultiFramedRTPSource(env, gs, 0, 8000) {}
};

struct in_addr loopbackAddress() {
  struct in_addr a;
  a.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The sequence number sits big-endian in header bytes 2 and 3: 0x01, 0x2C gives 300. The length is
// not checked here.
uint16_t seqOf(std::vector<uint8_t> const& packet) { return uint16_t((packet[2] << 8) | packet[3]); }

TEST(GstRTPReceptionTest, LivePCMUWithSenderReportsIsReceivedAndSynchronised) {
  TestLoop loop;
  Groupsock rtpGs(*loop.env, loopbackAddress(), Port(0), 255);
  Groupsock rtcpGs(*loop.env, loopbackAddress(), Port(0), 255);
  PCMUSource* source = new PCMUSource(*loop.env, &rtpGs);
  RTCPInstance* rtcp = RTCPInstance::createNew(*loop.env, &rtcpGs, 500,
                                               reinterpret_cast<unsigned char const*>("test"), nullptr, source);
  int srCalls = 0;
  rtcp->setSenderReportHandler([](void* n) { ++*static_cast<int*>(n); }, &srCalls);
  FrameCollector collector(source, 20000);
  bool sawSynchronised = false;
  unsigned inconsistentCounts = 0;
  struct timeval lastArrival = {0, 0};
  collector.onFrame = [&] {
    gettimeofday(&lastArrival, nullptr);
    sawSynchronised = sawSynchronised || source->hasBeenSynchronizedUsingRTCP();
    // In order and without loss, every packet expected has been received.
    if (RTPReceptionStats* stats = source->receptionStatsDB().lookup(source->lastReceivedSSRC())) {
      // The base lies one below the first number: after a lone packet 1000 the difference is 1000
      // - 999 = 1, the packets received.
      if (stats->totNumPacketsReceived() != stats->highestExtSeqNumReceived() - stats->baseExtSeqNumReceived())
        ++inconsistentCounts;
    }
  };
  collector.start();

  // 150 buffers of 160 samples at 8000 Hz last 3 seconds, paced in real time by is-live. The
  // minimum report interval is in nanoseconds, 200 ms, which leaves room for several sender
  // reports. async=false keeps the RTCP sink from holding up the pipeline's start until a first
  // report arrives.
  pid_t gst = gstpeer::spawn(
      "gst-launch-1.0 -q audiotestsrc num-buffers=150 samplesperbuffer=160 is-live=true ! mulawenc ! rtppcmupay "
      "! s.send_rtp_sink rtpsession name=s rtcp-min-interval=200000000 s.send_rtp_src ! udpsink host=127.0.0.1 port=" +
          std::to_string(rtpGs.port().hostOrderNum()) +
          " s.send_rtcp_src ! udpsink sync=false async=false host=127.0.0.1 port=" +
          std::to_string(rtcpGs.port().hostOrderNum()),
      120);
  int status = 0;
  // WNOHANG makes this a poll, so the loop goes on reading packets while the child runs.
  bool exited = loop.runUntil([&] { return waitpid(gst, &status, WNOHANG) == gst; }, 150000);
  if (!exited) {
    // Its whole group, so no pipeline outlives the test holding its output.
    kill(-gst, SIGKILL);
    waitpid(gst, &status, 0);
    // The RTCP instance goes first: on closing it sends a last receiver report drawn from the
    // source's statistics, so the source must still exist.
    Medium::close(rtcp);
    Medium::close(source);
    FAIL() << "the GStreamer pipeline did not finish";
  }
  loop.runUntilDrained({rtpGs.socketNum(), rtcpGs.socketNum()},
                       [&] { return collector.frames.size() + size_t(srCalls); });

  size_t totalBytes = 0;
  for (auto const& f : collector.frames) totalBytes += f.data.size();
  // Mu-law takes one byte per sample, so 24000 bytes are due however the payloader splits them
  // into packets.
  EXPECT_EQ(totalBytes, 150u * 160u);
  EXPECT_GE(srCalls, 1);
  EXPECT_TRUE(sawSynchronised);
  EXPECT_EQ(inconsistentCounts, 0u);
  // RTCP-synchronised times are the sender's wall clock: this machine's,
  // at the moment the frame arrived (the pipeline may take long to exit).
  long skew = lastArrival.tv_sec - collector.frames.back().presentationTime.tv_sec;
  EXPECT_LE(std::labs(skew), 5);
  Medium::close(rtcp);
  Medium::close(source);
}

// The payloader's packets relayed with a seeded shuffle within the reorder
// wait, a few drops and duplicates.
TEST(GstRTPReceptionTest, ReorderedDroppedAndDuplicatedPacketsFromThePayloader) {
  auto packets = gstpeer::capture("audiotestsrc num-buffers=60 samplesperbuffer=160 ! mulawenc ! rtppcmupay");
  ASSERT_GE(packets.size(), 60u);

  std::mt19937 rng(12345);
  std::vector<std::vector<uint8_t>> relayed;
  std::vector<uint16_t> dropped;
  for (size_t i = 0; i < packets.size(); ++i) {
    // With 60 packets this drops indexes 5, 22, 39 and 56. The last packet is kept, because a gap
    // shows only when a later number arrives.
    if (i > 0 && i + 1 < packets.size() && i % 17 == 5) {
      dropped.push_back(seqOf(packets[i]));
      continue;
    }
    relayed.push_back(packets[i]);
    if (rng() % 10 == 0) relayed.push_back(packets[i]);
  }
  // Swapping disjoint pairs moves a packet by one place at most, about a millisecond at the pace
  // used below and well within the 30 ms wait.
  for (size_t i = 0; i + 1 < relayed.size(); i += 2) {
    if (rng() % 3 == 0) std::swap(relayed[i], relayed[i + 1]);
  }

  TestLoop loop;
  Groupsock rtpGs(*loop.env, loopbackAddress(), Port(0), 255);
  PCMUSource* source = new PCMUSource(*loop.env, &rtpGs);
  source->setPacketReorderingThresholdTime(30000);
  FrameCollector collector(source, 20000);
  collector.start();
  UdpPeer relay;
  for (auto const& p : relayed) {
    relay.sendTo(rtpGs.port().hostOrderNum(), p);
    loop.runFor(1);
  }
  // The last gap is only noticed at a read or request after the wait.
  loop.runFor(60);
  // This copy of the last packet is there to cause that read; as a duplicate it adds no frame.
  relay.sendTo(rtpGs.port().hostOrderNum(), packets.back());
  size_t expected = packets.size() - dropped.size();
  ASSERT_TRUE(loop.runUntil([&] { return collector.frames.size() >= expected; }, 3000));
  // The wait above ends as soon as the expected count is reached; the extra time lets a wrongly
  // delivered duplicate show up.
  loop.runFor(30);
  ASSERT_EQ(collector.frames.size(), expected);

  std::vector<std::vector<uint8_t>> wanted;
  for (auto const& p : packets) {
    if (std::find(dropped.begin(), dropped.end(), seqOf(p)) == dropped.end()) wanted.push_back(gstpeer::rtpPayload(p));
  }
  for (size_t i = 0; i < expected; ++i) EXPECT_EQ(collector.frames[i].data, wanted[i]) << "frame " << i;
  // Drops are 17 places apart, so each is the number expected at its own gap. The comma keeps 12
  // from matching 123.
  for (uint16_t seq : dropped)
    EXPECT_NE(loop.env->log.find("Expected: " + std::to_string(seq) + ","), std::string::npos) << seq;
  RTPReceptionStats* stats = source->receptionStatsDB().lookup(source->lastReceivedSSRC());
  ASSERT_NE(stats, nullptr);
  // Dropped packets count as expected and duplicates do not: 60 captured with 4 dropped still
  // gives 60.
  unsigned expectedCount = stats->highestExtSeqNumReceived() - stats->baseExtSeqNumReceived();
  EXPECT_EQ(expectedCount, packets.size());
  Medium::close(source);
}

}  // namespace
