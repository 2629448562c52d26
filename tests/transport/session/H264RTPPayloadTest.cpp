/*
 * Checks how one H.264 RTP payload (RFC 6184) is read, on plain byte arrays without a session.
 * parse accepts or refuses the payload and tells how many bytes to skip and whether a frame begins
 * or ends in it; for an aggregate, nextAggregatedUnitSize then steps through the units. parse can
 * also rewrite a byte of the payload, so the inputs have to be writable.
 */
#include "transport/session/H264RTPPayload.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(H264RTPPayload, ClassifiesPacketTypes) {
  struct Case {
    char const* name;
    std::vector<uint8_t> payload;
    bool ok;
    // Bytes in front of the frame data. A FU-A start skips 1, not 2, because its second byte is
    // turned into the NAL header; later fragments skip both.
    unsigned skip;
    bool begins;
    bool completes;
    bool aggregated;
  } cases[] = {
      {"single IDR", {0x65, 0x88, 0x84}, true, 0, true, true, false},
      {"single SPS", {0x67, 0x42}, true, 0, true, true, false},
      {"STAP-A two units", {0x18, 0x00, 0x02, 0x67, 0x42, 0x00, 0x01, 0x68}, true, 1, true, true, true},
      {"STAP-A size past end", {0x18, 0x00, 0x05, 0x67, 0x42}, false, 0, false, false, false},
      {"STAP-A zero size", {0x18, 0x00, 0x00, 0x00, 0x01, 0x68}, false, 0, false, false, false},
      {"STAP-A half size field", {0x18, 0x00, 0x01, 0x67, 0x00}, false, 0, false, false, false},
      {"STAP-A empty", {0x18}, false, 0, false, false, false},
      {"FU-A start", {0x7C, 0x85, 0xAA, 0xBB}, true, 1, true, false, false},
      {"FU-A middle", {0x7C, 0x05, 0xAA}, true, 2, false, false, false},
      {"FU-A end", {0x7C, 0x45, 0xAA}, true, 2, false, true, false},
      {"FU-A without data", {0x7C, 0x85}, false, 0, false, false, false},
      {"STAP-B", {0x19, 0x00, 0x00, 0x00, 0x01, 0x65}, false, 0, false, false, false},
      {"MTAP16", {0x1A, 0x00}, false, 0, false, false, false},
      {"FU-B", {0x1D, 0x85, 0x00, 0x00, 0xAA}, false, 0, false, false, false},
      {"reserved 0", {0x00, 0x11}, false, 0, false, false, false},
      {"reserved 30", {0x1E}, false, 0, false, false, false},
  };
  // Not const: parse changes the payload of the FU-A start row in place.
  for (auto& c : cases) {
    H264RTPPayload::Header header;
    ASSERT_EQ(H264RTPPayload::parse(c.payload.data(), c.payload.size(), header), c.ok) << c.name;
    // The zeros in refused rows are fillers and are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(header.specialHeaderSize, c.skip) << c.name;
    EXPECT_EQ(header.beginsFrame, c.begins) << c.name;
    EXPECT_EQ(header.completesFrame, c.completes) << c.name;
    EXPECT_EQ(header.aggregated, c.aggregated) << c.name;
  }
  // An empty payload is refused even with a null pointer.
  H264RTPPayload::Header header;
  EXPECT_FALSE(H264RTPPayload::parse(nullptr, 0, header));
}

TEST(H264RTPPayload, FirstFragmentCarriesTheReconstructedNalHeader) {
  // Indicator: F=0, NRI=3, type 28; FU header: start, type 5.
  std::vector<uint8_t> payload = {0x7C, 0x85, 0x11, 0x22};
  H264RTPPayload::Header header;
  ASSERT_TRUE(H264RTPPayload::parse(payload.data(), payload.size(), header));
  // 0x7C & 0xE0 = 0x60 and 0x85 & 0x1F = 5 together make 0x65, written over the FU header at index
  // 1.
  EXPECT_EQ(payload[header.specialHeaderSize], 0x65);
  // NRI 0 and type 1 on a later fragment leave the bytes alone.
  std::vector<uint8_t> middle = {0x1C, 0x01, 0x33};
  ASSERT_TRUE(H264RTPPayload::parse(middle.data(), middle.size(), header));
  EXPECT_EQ(middle[1], 0x01);
}

TEST(H264RTPPayload, WalksAggregatedUnits) {
  std::vector<uint8_t> body = {0x00, 0x02, 0x67, 0x42, 0x00, 0x01, 0x68};
  size_t fieldBytes = 0;
  EXPECT_EQ(H264RTPPayload::nextAggregatedUnitSize(body.data(), body.size(), fieldBytes), 2u);
  EXPECT_EQ(fieldBytes, 2u);
  // The first unit takes 2 + 2 bytes, so the next size field is at 4.
  EXPECT_EQ(H264RTPPayload::nextAggregatedUnitSize(body.data() + 4, body.size() - 4, fieldBytes), 1u);
  // Only the size field itself is left, and the one byte it promises does not fit: the result is
  // 0, and fieldBytes goes back to 0 too.
  EXPECT_EQ(H264RTPPayload::nextAggregatedUnitSize(body.data() + 4, 2, fieldBytes), 0u);
  EXPECT_EQ(fieldBytes, 0u);
  // One byte cannot hold a size field.
  EXPECT_EQ(H264RTPPayload::nextAggregatedUnitSize(body.data(), 1, fieldBytes), 0u);
}

}  // namespace
