// Makes the starting corpus of the transport's fuzz targets from the same
// packets the transport tests use.
#include <gtest/gtest.h>

#include "fuzz/FuzzSeeds.h"
#include "transport/rtp/RtcpPacketBuilder.h"
#include "transport/rtp/TransportTestSupport.h"

namespace {

std::vector<uint8_t> interleave(uint8_t channel, std::vector<uint8_t> const& body) {
  std::vector<uint8_t> f = {'$', channel, uint8_t(body.size() >> 8), uint8_t(body.size())};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, std::vector<uint8_t> const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FuzzSeedCorpusTest, RTCPCompoundPackets) {
  std::vector<std::pair<char const*, RtcpPacketBuilder>> seeds(6);
  seeds[0] = {"sr_app", RtcpPacketBuilder().senderReport(1, 3900000000u, 5, 90000, 10).sdes(1, "srv").app(1, "EOS")};
  seeds[1] = {"rr_blocks_bye", RtcpPacketBuilder().receiverReport(2, 2).bye(2)};
  seeds[2] = {"sr_blocks", RtcpPacketBuilder().senderReport(3, 1, 2, 3, 4, 3).app(3, "MFC")};
  seeds[3] = {"lone_app", RtcpPacketBuilder().app(4, "EOA")};
  seeds[4] = {"bad_length", RtcpPacketBuilder().receiverReport(5).raw({0x81, 203, 0, 9, 0, 0, 0, 5})};
  seeds[5] = {"rr_bye_rr", RtcpPacketBuilder().receiverReport(6).bye(6).receiverReport(6)};
  for (auto const& s : seeds) {
    EXPECT_GT(s.second.size(), 0u);
    writeFuzzSeed("fuzz_rtcp_compound", s.first, s.second.bytes());
  }
}

TEST(FuzzSeedCorpusTest, InterleavedConnectionBytes) {
  std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n";
  std::vector<uint8_t> text(answer.begin(), answer.end());
  auto rtp = [](uint16_t seq, unsigned char pt, std::vector<uint8_t> payload) {
    return makeRTPPacket(seq, seq * 3000u, 0x1234, payload, pt);
  };
  auto rtcp = RtcpPacketBuilder().senderReport(0x1234, 3900000000u, 0, 0, 3).app(0x1234, "EOS").bytes();
  struct Seed {
    char const* name;
    std::vector<uint8_t> bytes;
  } const seeds[] = {
      {"rtp_in_order", interleave(0, rtp(1, 96, {1, 2})) + interleave(0, rtp(2, 96, {3})) + interleave(2, rtp(9, 0, {7}))},
      {"answer_then_frames", text + interleave(0, rtp(5, 96, {'$', 0, 0, 4})) + interleave(1, rtcp)},
      {"unknown_channel", interleave(7, interleave(0, rtp(1, 96, {0}))) + interleave(0, rtp(3, 96, {9}))},
      {"reordered", interleave(0, rtp(10, 96, {1})) + interleave(0, rtp(12, 96, {2})) + interleave(0, rtp(11, 96, {3}))},
      {"frame_cut_short", {'$', 0, 0x20, 0x00, 0x80, 96, 0, 1}},
  };
  for (auto const& s : seeds) {
    EXPECT_GT(s.bytes.size(), 0u);
    writeFuzzSeed("fuzz_interleaved_framing", s.name, s.bytes);
  }
}

}  // namespace
