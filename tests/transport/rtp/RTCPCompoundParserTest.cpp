/*
 * Feeds compound RTCP packets, built in memory, to the parser and checks which handler calls they
 * cause and in what order. The handler turns each call into a short string, so a whole walk
 * compares as one list. The parser's result is checked beside it, for validity, packet type and
 * early stop. The cases show that events found before a fault have already been delivered, so a
 * handler may act on a packet that later proves invalid.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/rtp/RTCPCompoundParser.h"
#include "transport/rtp/RtcpPacketBuilder.h"

namespace {

struct RecordingHandler : RTCPCompoundParser::Handler {
  std::vector<std::string> events;
  bool stopOnSR = false;
  // The event is recorded before the return value is chosen, so a walk ended here still shows its
  // sender report. False ends the walk, true continues it.
  bool onSenderReport(RTCPCompoundParser::SenderReport const& r) override {
    events.push_back("SR " + std::to_string(r.SSRC) + " " + std::to_string(r.packetCount));
    return !stopOnSR;
  }
  bool onReportBlocks(uint32_t ssrc, uint8_t const*, unsigned n) override {
    events.push_back("blocks " + std::to_string(ssrc) + " " + std::to_string(n));
    return true;
  }
  bool onReceiverReport(uint32_t ssrc) override {
    events.push_back("RR " + std::to_string(ssrc));
    return true;
  }
  bool onBye(uint32_t ssrc) override {
    events.push_back("BYE " + std::to_string(ssrc));
    return true;
  }
  bool onApp(uint32_t ssrc, char const* name) override {
    events.push_back("APP " + std::to_string(ssrc) + " " + name);
    return true;
  }
};

using Events = std::vector<std::string>;

TEST(RTCPCompoundParserTest, SenderReportThenAppNotice) {
  RtcpPacketBuilder b;
  b.senderReport(11, 3900000000u, 0, 1234, 77).sdes(11, "server").app(11, "EOS");
  RecordingHandler h;
  auto r = RTCPCompoundParser::parse(b.data(), b.size(), h);
  EXPECT_TRUE(r.wholePacketValid);
  // The SDES between the two leaves no event: it is walked over without a call.
  EXPECT_EQ(h.events, (Events{"SR 11 77", "APP 11 EOS"}));
  EXPECT_EQ(r.typeOfPacket, RTCPCompoundParser::PACKET_UNKNOWN_TYPE);
}

TEST(RTCPCompoundParserTest, PacketsNotStartingWithAReportAreIgnoredWhole) {
  RtcpPacketBuilder lone;
  lone.app(11, "EOS");
  RtcpPacketBuilder bye;
  bye.bye(11);
  // Both are well formed alone, but a compound packet must begin with a sender or receiver report.
  for (auto* b : {&lone, &bye}) {
    RecordingHandler h;
    auto r = RTCPCompoundParser::parse(b->data(), b->size(), h);
    EXPECT_FALSE(r.wholePacketValid);
    EXPECT_TRUE(h.events.empty());
  }
  // One byte short of the 4-byte header that holds the length.
  uint8_t tiny[3] = {0x80, 200, 0};
  RecordingHandler h;
  EXPECT_FALSE(RTCPCompoundParser::parse(tiny, 3, h).wholePacketValid);
}

TEST(RTCPCompoundParserTest, ReportBlocksAndTypes) {
  RtcpPacketBuilder b;
  b.senderReport(5, 1, 2, 3, 4, /*blocks*/ 2).receiverReport(6, 1).bye(6);
  RecordingHandler h;
  auto r = RTCPCompoundParser::parse(b.data(), b.size(), h);
  EXPECT_TRUE(r.wholePacketValid);
  // The order differs by type: a sender report is announced before its blocks, a receiver report
  // after them.
  EXPECT_EQ(h.events, (Events{"SR 5 4", "blocks 5 2", "blocks 6 1", "RR 6", "BYE 6"}));
  // The type comes from the last sub-packet, the sender from the last report: 6, not 5.
  EXPECT_EQ(r.typeOfPacket, RTCPCompoundParser::PACKET_BYE);
  EXPECT_EQ(r.reportSenderSSRC, 6u);
}

TEST(RTCPCompoundParserTest, BadLengthsStopAtTheFailingSubPacket) {
  struct Case {
    char const* what;
    std::vector<uint8_t> packet;
    Events events;
  };
  RtcpPacketBuilder good;
  good.receiverReport(1, 0);
  // Puts the tail behind a valid receiver report, so "RR 1" must appear whatever is wrong after
  // it.
  auto withTail = [&](std::vector<uint8_t> tail) {
    std::vector<uint8_t> p(good.data(), good.data() + good.size());
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  RtcpPacketBuilder srShort;
  // The length counts 32-bit words after the header: 2 words are 8 bytes, the SSRC and 4 more.
  srShort.raw({0x80, 200, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0});  // SR with 4 of 20 bytes
  RtcpPacketBuilder rrBlocksDontFit;
  // The low five bits of 0x82 claim 2 blocks of 24 bytes, while a length of 1 covers only the
  // SSRC.
  rrBlocksDontFit.raw({0x82, 201, 0, 1, 0, 0, 0, 1});  // claims 2 blocks, has none
  RtcpPacketBuilder lengthPastEnd;
  // A length of 9 claims 4 + 36 = 40 bytes, and 8 are there.
  lengthPastEnd.raw({0x80, 201, 0, 9, 0, 0, 0, 1});
  RtcpPacketBuilder zeroLength;
  // Length 0 is a bare header, without room for the SSRC.
  zeroLength.raw({0x80, 201, 0, 0});
  Case const cases[] = {
      {"SR too short", {srShort.data(), srShort.data() + srShort.size()}, {}},
      {"RR blocks do not fit", {rrBlocksDontFit.data(), rrBlocksDontFit.data() + rrBlocksDontFit.size()}, {}},
      {"length past the end", {lengthPastEnd.data(), lengthPastEnd.data() + lengthPastEnd.size()}, {}},
      {"zero length", {zeroLength.data(), zeroLength.data() + zeroLength.size()}, {}},
      {"trailing 3 bytes", withTail({0x81, 203, 0}), {"RR 1"}},
      {"next header not version 2", withTail({0x41, 203, 0, 1, 0, 0, 0, 1}), {"RR 1"}},
      {"APP without name", withTail({0x80, 204, 0, 1, 0, 0, 0, 1}), {"RR 1"}},
      {"BYE past the end", withTail({0x81, 203, 0, 2, 0, 0, 0, 1}), {"RR 1"}},
  };
  for (auto const& c : cases) {
    RecordingHandler h;
    auto r = RTCPCompoundParser::parse(c.packet.data(), unsigned(c.packet.size()), h);
    EXPECT_EQ(h.events, c.events) << c.what;
    // An APP without its name is well formed but calls nothing.
    EXPECT_EQ(r.wholePacketValid, std::string(c.what) == "APP without name") << c.what;
  }
}

TEST(RTCPCompoundParserTest, HandlerCanEndTheWalk) {
  RtcpPacketBuilder b;
  b.senderReport(5, 1, 2, 3, 4).app(5, "EOA");
  RecordingHandler h;
  h.stopOnSR = true;
  auto r = RTCPCompoundParser::parse(b.data(), b.size(), h);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(h.events, (Events{"SR 5 4"}));
}

}  // namespace
