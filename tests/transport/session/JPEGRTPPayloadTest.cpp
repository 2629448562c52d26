/*
 * Checks the two halves of JPEG over RTP (RFC 2435) without a session: parse reads the headers in
 * front of a fragment's scan data, and buildJPEGHeader makes from them the JPEG header that is not
 * sent. Payloads are put together by mainHeader and withTables, and findMarker locates segments in
 * the result. The tables computed from a quality value are checked on their own at the end.
 */
#include "transport/session/JPEGRTPPayload.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> mainHeader(unsigned offset, uint8_t type, uint8_t q, uint8_t w8, uint8_t h8) {
  return {0, static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
          type, q, w8, h8};
}

// `length` is what the table header announces and `present` how many bytes really follow, so a row
// can promise 128 and bring 100. The bytes count up from 1. A restart header has to be in `p`
// already, as it comes before the tables.
std::vector<uint8_t> withTables(std::vector<uint8_t> p, uint8_t precision, unsigned length, unsigned present) {
  p.insert(p.end(), {0, precision, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  for (unsigned i = 0; i < present; ++i) p.push_back(static_cast<uint8_t>(i + 1));
  return p;
}

TEST(JPEGRTPPayload, ParsesHeaders) {
  struct Case {
    char const* name;
    std::vector<uint8_t> payload;
    bool ok;
    // All headers together: 8 for the main one, 8 + 4 with a restart header, 8 + 4 + 128 = 140
    // with two 8-bit tables.
    unsigned headerSize;
    unsigned offset;
    unsigned restart;
    unsigned qlen;
  } cases[] = {
      {"first, default tables", mainHeader(0, 1, 50, 40, 30), true, 8, 0, 0, 0},
      {"later fragment", mainHeader(1400, 0, 50, 40, 30), true, 8, 1400, 0, 0},
      {"in-band tables", withTables(mainHeader(0, 1, 255, 40, 30), 0, 128, 128), true, 140, 0, 0, 128},
      {"tables only on first fragment", mainHeader(700, 1, 255, 40, 30), true, 8, 700, 0, 0},
      {"tables longer than payload", withTables(mainHeader(0, 1, 255, 40, 30), 0, 128, 100), false, 0, 0, 0, 0},
      {"truncated table header", [] { auto p = mainHeader(0, 1, 255, 40, 30); p.push_back(0); return p; }(),
       false, 0, 0, 0, 0},
      {"restart header", [] { auto p = mainHeader(0, 65, 50, 40, 30); p.insert(p.end(), {0, 8, 0xFF, 0xFF}); return p; }(),
       true, 12, 0, 8, 0},
      {"restart header missing", mainHeader(0, 64, 50, 40, 30), false, 0, 0, 0, 0},
      {"short main header", std::vector<uint8_t>(7, 0), false, 0, 0, 0, 0},
      {"unknown type", mainHeader(0, 2, 50, 40, 30), false, 0, 0, 0, 0},
      {"dynamic type", mainHeader(0, 128, 50, 40, 30), false, 0, 0, 0, 0},
      {"quality 0", mainHeader(0, 1, 0, 40, 30), false, 0, 0, 0, 0},
      {"reserved quality", mainHeader(0, 1, 110, 40, 30), false, 0, 0, 0, 0},
      {"zero width", mainHeader(0, 1, 50, 0, 30), false, 0, 0, 0, 0},
  };
  for (auto const& c : cases) {
    JPEGRTPPayload::Header h;
    ASSERT_EQ(JPEGRTPPayload::parse(c.payload.data(), c.payload.size(), h), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(h.headerSize, c.headerSize) << c.name;
    EXPECT_EQ(h.fragmentOffset, c.offset) << c.name;
    EXPECT_EQ(h.restartInterval, c.restart) << c.name;
    EXPECT_EQ(h.qtablesLength, c.qlen) << c.name;
    // 40 and 30 blocks of 8 pixels, the same in all accepted rows.
    EXPECT_EQ(h.width, 320u) << c.name;
    EXPECT_EQ(h.height, 240u) << c.name;
  }
}

// Finds a marker segment in a built header; returns its offset or -1.
long findMarker(std::vector<uint8_t> const& jpeg, uint8_t marker) {
  // Starts behind the two-byte start-of-image marker, which has no length. The bound keeps the
  // marker and length bytes read below inside the vector.
  for (size_t i = 2; i + 4 <= jpeg.size();) {
    if (jpeg[i] != 0xFF) return -1;
    if (jpeg[i + 1] == marker) return static_cast<long>(i);
    // A segment's length counts its own two bytes but not the marker's, hence the 2 added.
    i += 2 + ((jpeg[i + 2] << 8) | jpeg[i + 3]);
  }
  return -1;
}

TEST(JPEGRTPPayload, BuildsAHeaderFromTypeQualityAndSize) {
  auto payload = mainHeader(0, 0, 50, 80, 60);
  JPEGRTPPayload::Header h;
  ASSERT_TRUE(JPEGRTPPayload::parse(payload.data(), payload.size(), h));
  std::vector<uint8_t> out(JPEGRTPPayload::kMaxJPEGHeaderSize);
  // The size 80 by 60 in blocks stands for 640x480, which the frame segment has to show further
  // down.
  size_t n = JPEGRTPPayload::buildJPEGHeader(h, out.data(), out.size());
  ASSERT_GT(n, 0u);
  out.resize(n);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xD8);
  // Quality 50 stands for the annex K tables themselves.
  long dqt = findMarker(out, 0xDB);
  ASSERT_GE(dqt, 0);
  EXPECT_EQ(out[dqt + 4], 0x00);
  EXPECT_EQ(out[dqt + 5], 16);
  EXPECT_EQ(out[dqt + 6], 11);
  EXPECT_EQ(out[dqt + 7], 12);  // zig-zag: the second row's first entry comes third
  long sof = findMarker(out, 0xC0);
  ASSERT_GE(sof, 0);
  EXPECT_EQ((out[sof + 5] << 8) | out[sof + 6], 480);
  EXPECT_EQ((out[sof + 7] << 8) | out[sof + 8], 640);
  EXPECT_EQ(out[sof + 11], 0x21);  // type 0: 4:2:2
  // Type 0 has no restart interval, so no segment may define one.
  EXPECT_EQ(findMarker(out, 0xDD), -1);
  long sos = findMarker(out, 0xDA);
  ASSERT_GE(sos, 0);
  // The scan segment for three components: 2 bytes of marker, 2 of length, 1 count, 3 x 2 for the
  // components and 3 closing ones make 14.
  EXPECT_EQ(static_cast<size_t>(sos) + 14, n);  // the scan data follows directly
  // Too little room writes nothing usable.
  EXPECT_EQ(JPEGRTPPayload::buildJPEGHeader(h, out.data(), 100), 0u);
}

TEST(JPEGRTPPayload, InBandTablesAndRestartInterval) {
  auto payload = mainHeader(0, 65, 255, 40, 30);
  payload.insert(payload.end(), {0, 16, 0xFF, 0xFF});  // restart interval 16
  // Bit 1 of the precision byte makes the second table 16-bit: 64 bytes for the first and 64 x 2 =
  // 128 for the second.
  payload = withTables(payload, 0x02, 64 + 128, 64 + 128);  // second table 16-bit
  JPEGRTPPayload::Header h;
  ASSERT_TRUE(JPEGRTPPayload::parse(payload.data(), payload.size(), h));
  std::vector<uint8_t> out(JPEGRTPPayload::kMaxJPEGHeaderSize);
  size_t n = JPEGRTPPayload::buildJPEGHeader(h, out.data(), out.size());
  ASSERT_GT(n, 0u);
  out.resize(n);
  long dqt = findMarker(out, 0xDB);
  ASSERT_GE(dqt, 0);
  EXPECT_EQ(out[dqt + 5], 1);  // first in-band byte
  long dri = findMarker(out, 0xDD);
  ASSERT_GE(dri, 0);
  EXPECT_EQ((out[dri + 4] << 8) | out[dri + 5], 16);
  EXPECT_GE(findMarker(out, 0xC1), 0);  // 16-bit tables need the extended frame type
  EXPECT_EQ(out[findMarker(out, 0xC1) + 11], 0x22);

  // Tables announced but not sent: nothing to rebuild from.
  auto empty = withTables(mainHeader(0, 1, 200, 40, 30), 0, 0, 0);
  // parse accepts a length of 0, as the tables may have come with an earlier frame; it is
  // buildJPEGHeader that returns 0 when it has none.
  ASSERT_TRUE(JPEGRTPPayload::parse(empty.data(), empty.size(), h));
  EXPECT_EQ(JPEGRTPPayload::buildJPEGHeader(h, out.data(), out.size()), 0u);
}

// The expected values fit the usual scaling: 5000 / q percent below 50, 200 - 2q from there on,
// rounded and kept within 1 to 255. For q 75 that is 50 percent: (16 x 50 + 50) / 100 = 8 and (99
// x 50 + 50) / 100 = 50. The rows for 1 and 99 reach the two limits.
TEST(JPEGRTPPayload, QualityScalesTheStandardTables) {
  struct Case {
    uint8_t q;
    uint8_t luma0;
    uint8_t chroma63;
  } cases[] = {{50, 16, 99}, {75, 8, 50}, {25, 32, 198}, {1, 255, 255}, {99, 1, 2}};
  for (auto const& c : cases) {
    uint8_t tables[128];
    JPEGRTPPayload::makeQuantizationTables(c.q, tables);
    EXPECT_EQ(tables[0], c.luma0) << int(c.q);
    // The 64 luma entries come first, so index 127 is the last chroma entry.
    EXPECT_EQ(tables[127], c.chroma63) << int(c.q);
  }
}

}  // namespace
