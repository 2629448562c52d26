/*
 * Checks, mostly with tables of literal input, how a text header starting with "KSTime: " is found
 * and parsed inside media data, and how codec names and frame bytes lead to a codec kind and a key
 * frame verdict. The header functions take a pointer and a length, so each text is first turned
 * into a vector of exactly its own length. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "impl/frame/InBandHeader.h"
#include "impl/frame/VideoCodec.h"

using namespace kestrova::media;

namespace {

// Goes by the string's length and not by a NUL, so terminators embedded in a test text reach the
// parser as data.
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

// Fields are read in order and parsing stops at the first one that fails, so a broken Size also
// hides a good ObjsSize behind it. The digits after the point are a plain count of microseconds,
// not a decimal fraction: "12.5" gives 5, the same as "12.000005".
TEST(InBandHeader, ParsesGoodAndHostileHeaders) {
  struct Case {
    const char* what;
    std::string text;
    // How many fields were read, in the order seconds, microseconds, size, objects size; 0 also
    // stands for text that is no header.
    int count;
    int64_t seconds, micros;
    int size, objs;
  } cases[] = {
      {"full form", std::string("KSTime: 1700000000.250000;Size: 5000;ObjsSize: 10\0", 51), 4, 1700000000, 250000,
       5000, 10},
      {"short form", std::string("KSTime: 12.5\0", 13), 2, 12, 5, 0, 0},
      {"short form with leading zeros in micros", std::string("KSTime: 12.000005\0", 18), 2, 12, 5, 0, 0},
      {"no digits after the tag", std::string("KSTime: \0", 9), 0, 0, 0, 0, 0},
      {"seconds without point", std::string("KSTime: 12;Size: 3\0", 19), 1, 12, 0, 0, 0},
      {"size field broken", std::string("KSTime: 12.5;Size: x\0", 21), 2, 12, 5, 0, 0},
      {"negative objects size is read as such", std::string("KSTime: 1.2;Size: 3;ObjsSize: -4\0", 33), 4, 1, 2, 3,
       -4},
      {"size beyond int is not a field", std::string("KSTime: 1.2;Size: 99999999999;ObjsSize: 1\0", 43), 2, 1, 2,
       0, 0},
      {"seconds beyond 64 bits", std::string("KSTime: 999999999999999999999.1\0", 32), 0, 0, 0, 0, 0},
      {"not a header", std::string("KSTimf: 1.2\0", 12), 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = bytes(c.text);
    InBandHeader::Fields f = InBandHeader::parse(b.data(), b.size());
    EXPECT_EQ(f.count, c.count);
    // Values are compared only as far as the count vouches for them; the numbers in the table
    // behind that point are fillers.
    if (c.count >= 1) {
      EXPECT_EQ(f.seconds, c.seconds);
    }
    if (c.count >= 2) {
      EXPECT_EQ(f.microseconds, c.micros);
    }
    if (c.count == 4) {
      EXPECT_EQ(f.size, c.size);
      EXPECT_EQ(f.objsSize, c.objs);
    }
    EXPECT_TRUE(f.terminated);
    // The length runs up to the NUL whatever was parsed, so it is right even for text that is not
    // a header.
    EXPECT_EQ(f.textLength, strlen(c.text.c_str()));
  }
}

TEST(InBandHeader, ParseStaysInsideAnUnterminatedRange) {
  // The text runs to the end of the range: no NUL is read past it.
  std::string text = "KSTime: 12.34;Size: 5;ObjsSize: 7";
  // The vector ends with the last digit, so only the length passed to parse can stop it.
  std::vector<uint8_t> b = bytes(text);
  InBandHeader::Fields f = InBandHeader::parse(b.data(), b.size());
  EXPECT_EQ(f.count, 4);
  EXPECT_FALSE(f.terminated);
  EXPECT_EQ(f.textLength, text.size());
  // A huge text is cut for parsing but measured whole.
  std::string longText = "KSTime: 1.2" + std::string(1000, ' ');
  b = bytes(longText);
  f = InBandHeader::parse(b.data(), b.size());
  EXPECT_EQ(f.count, 2);
  EXPECT_EQ(f.textLength, longText.size());
}

// A forward search wants at least one byte behind the tag, so the tag alone gives -1. A backward
// search accepts a tag at the very end but does not try position 0. With two tags, at 1 and 1 + 8
// + 1 = 10, each direction reports the one it meets first.
TEST(InBandHeader, SearchesKeepInsideTheRange) {
  const std::string tag = "KSTime: ";
  struct Case {
    const char* what;
    std::string data;
    long forward, backward;
  } cases[] = {
      {"at the start", tag + "1.2", 0, -1},
      {"tag alone, no room after it", tag, -1, -1},
      {"tag plus one byte", tag + "x", 0, 1 - 1},
      {"shorter than the tag", "KSTim", -1, -1},
      {"at the very end", "abc" + tag, -1, 3},
      {"two tags", "x" + tag + "1" + tag + "2", 1, 10},
  };
  cases[2].backward = -1;  // the only tag is at position 0, which is not tried
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = bytes(c.data);
    EXPECT_EQ(InBandHeader::findForward(b.data(), b.size()), c.forward);
    EXPECT_EQ(InBandHeader::findBackward(b.data(), b.size()), c.backward);
  }
}

// The limit applies to where the tag starts, not where it ends: with a limit of 10, a start at 9
// is found although the tag runs past the limit, and a start at 10 is not.
TEST(InBandHeader, AudioTagMustStartInTheFirstTenBytes) {
  std::string tag = "KSTime: 1.2";
  std::vector<uint8_t> at9 = bytes(std::string(9, 'a') + tag);
  std::vector<uint8_t> at10 = bytes(std::string(10, 'a') + tag);
  std::vector<uint8_t> at12 = bytes(std::string(12, 'a') + tag);
  EXPECT_EQ(InBandHeader::findNear(at9.data(), at9.size(), 10), 9);
  EXPECT_EQ(InBandHeader::findNear(at10.data(), at10.size(), 10), -1);
  EXPECT_EQ(InBandHeader::findNear(at12.data(), at12.size(), 10), -1);
}

// The match is exact and case-sensitive, so "h264" is no codec; an unknown name or an audio one
// such as "MPA" gives kNone.
TEST(VideoCodec, NamesMapToKinds) {
  EXPECT_EQ(VideoCodec::fromName("H264"), VideoCodec::kH264);
  EXPECT_EQ(VideoCodec::fromName("HEVC"), VideoCodec::kHEVC);
  EXPECT_EQ(VideoCodec::fromName("JPEG"), VideoCodec::kMJPEG);
  EXPECT_EQ(VideoCodec::fromName("MP4V-ES"), VideoCodec::kMPEG4);
  EXPECT_EQ(VideoCodec::fromName("MPV"), VideoCodec::kMPEG2);
  EXPECT_EQ(VideoCodec::fromName("MPA"), VideoCodec::kNone);
  EXPECT_EQ(VideoCodec::fromName("h264"), VideoCodec::kNone);
}

// Units that say nothing about the picture, such as an H.264 AUD or SEI, must not settle the
// answer; the search goes on to the next start code. Parameter sets at the front count as a key
// frame.
TEST(VideoCodec, KeyFramesPerCodec) {
  struct Case {
    const char* what;
    VideoCodec::Kind kind;
    std::vector<uint8_t> data;
    bool key;
  } cases[] = {
      {"H.264 IDR", VideoCodec::kH264, {0, 0, 0, 1, 0x65, 0x88, 0x84}, true},
      {"H.264 SPS first", VideoCodec::kH264, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68}, true},
      {"H.264 slice", VideoCodec::kH264, {0, 0, 0, 1, 0x41, 0x9a, 0x00}, false},
      {"H.264 AUD and SEI are skipped", VideoCodec::kH264,
       {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x65, 0x88}, true},
      {"H.264 five bytes test the fifth", VideoCodec::kH264, {0, 0, 0, 1, 0x65}, true},
      {"HEVC IDR", VideoCodec::kHEVC, {0, 0, 0, 1, 0x26, 0x01, 0xaf}, true},
      {"HEVC VPS", VideoCodec::kHEVC, {0, 0, 0, 1, 0x40, 0x01, 0x0c}, true},
      {"HEVC trail after prefix SEI", VideoCodec::kHEVC, {0, 0, 0, 1, 0x4e, 0x01, 0, 0, 0, 1, 0x02, 0x01, 0xd0}, false},
      {"MPEG-4 VOL header", VideoCodec::kMPEG4, {0, 0, 1, 0xb0, 0x01, 0x00}, true},
      {"MPEG-4 I-VOP", VideoCodec::kMPEG4, {0, 0, 1, 0xb6, 0x10, 0x00}, true},
      {"MPEG-4 P-VOP", VideoCodec::kMPEG4, {0, 0, 1, 0xb6, 0x50, 0x00}, false},
      {"MPEG-2 picture type 1", VideoCodec::kMPEG2, {0, 0, 1, 0x00, 0x00, 0x0f, 0xff, 0xf8}, true},
      {"MPEG-2 picture type 2", VideoCodec::kMPEG2, {0, 0, 1, 0x00, 0x00, 0x17, 0xff, 0xf8}, false},
      {"MPEG-2 sequence header", VideoCodec::kMPEG2, {0, 0, 1, 0xb3, 0x0a, 0x00, 0x78}, true},
      {"MJPEG always", VideoCodec::kMJPEG, {0xff, 0xd8, 0xff, 0xe0}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.data.resize(c.data.size() + 128, 0);  // frames carry zeroed padding
    // The size passed leaves the padding out, so the verdict has to come from the frame's own
    // bytes.
    EXPECT_EQ(VideoCodec::isKeyFrame(c.kind, c.data.data(), c.data.size() - 128), c.key);
  }
}
