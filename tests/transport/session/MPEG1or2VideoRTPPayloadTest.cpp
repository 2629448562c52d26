/*
 * Runs hand-made payloads through the reader of the header in front of MPEG-1/2 video data. Each
 * row pairs the bytes with what parse must report about them, and rows that must be refused check
 * the return value alone.
 */
#include "transport/session/MPEG1or2VideoRTPPayload.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(MPEG1or2VideoRTPPayload, ReadsTheVideoSpecificHeader) {
  struct Case {
    char const* name;
    std::vector<uint8_t> payload;
    bool ok;
    // Bytes in front of the video data: 4, or 8 when bit 0x04 of the first byte announces the
    // MPEG-2 extension.
    unsigned skip;
    bool beginsPicture;
    uint8_t pictureType;
    // Follows bit 0x20 of the third byte, not the data: 0x31 has it, while the extension row holds
    // start code B3 behind a 0x01 and expects false.
    bool sequenceHeader;
  } cases[] = {
      {"sequence header", {0, 0, 0x31, 0, 0, 0, 1, 0xB3, 0x14}, true, 4, true, 1, true},
      {"GOP", {0, 0, 0x01, 0, 0, 0, 1, 0xB8}, true, 4, true, 1, false},
      {"picture", {0, 0, 0x02, 0, 0, 0, 1, 0x00, 0x00}, true, 4, true, 2, false},
      {"slice continues the picture", {0, 0, 0x02, 0, 0, 0, 1, 0x01, 0x00}, true, 4, false, 2, false},
      {"fragment", {0, 0, 0x03, 0, 0x12, 0x34}, true, 4, false, 3, false},
      {"MPEG-2 extension", {0x04, 0, 0x01, 0, 9, 9, 9, 9, 0, 0, 1, 0xB3}, true, 8, true, 1, false},
      {"MPEG-2 extension cut", {0x04, 0, 0, 0, 9, 9, 9}, false, 0, false, 0, false},
      {"header only", {0, 0, 0, 0}, false, 0, false, 0, false},
      {"short", {0, 0, 0}, false, 0, false, 0, false},
  };
  for (auto const& c : cases) {
    MPEG1or2VideoRTPPayload::Header h;
    ASSERT_EQ(MPEG1or2VideoRTPPayload::parse(c.payload.data(), c.payload.size(), h), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(h.specialHeaderSize, c.skip) << c.name;
    EXPECT_EQ(h.beginsPicture, c.beginsPicture) << c.name;
    EXPECT_EQ(h.pictureType, c.pictureType) << c.name;
    EXPECT_EQ(h.sequenceHeaderPresent, c.sequenceHeader) << c.name;
  }
}

}  // namespace
