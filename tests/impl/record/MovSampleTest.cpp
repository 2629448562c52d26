/*
 * Feeds hand-built byte strings and time lists to MovSample and SampleTiming and compares the
 * results with worked-out values. The MovSample tests cover cutting a frame into a sample, telling
 * key frames, finding codec configuration, patching the sample description and reducing parameter
 * sets. The timing tests add presentation times in decoding order, take samples while ready allows
 * it, drop an incomplete tail and then drain the rest, and that order matters. Most cases sit in
 * tables whose name field labels a failure and, in two tests, also picks the one case that must
 * raise a flag.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "impl/record/MovSample.h"
#include "impl/record/SampleTiming.h"

using namespace kestrova::media;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// Gives 5 + body bytes. The filler 0x55 holds no zero, so a search cannot find a start code inside
// the body.
Bytes unit4(uint8_t header, size_t body) {
  Bytes b = {0, 0, 0, 1, header};
  b.insert(b.end(), body, 0x55);
  return b;
}
Bytes unit3(uint8_t header, size_t body) {
  Bytes b = {0, 0, 1, header};
  b.insert(b.end(), body, 0x55);
  return b;
}

// offset and length are the expected sample within the frame; length 0 means that nothing of the
// frame is to be written.
struct CutCase {
  const char* name;
  int codec;
  Bytes frame;
  size_t offset;
  size_t length;
};

TEST(MovSampleTest, CutsFramesIntoSamplesPerCodec) {
  // The NAL unit type is header & 0x1F in H.264 (0x65 gives 5, IDR) and (header >> 1) & 0x3F in
  // HEVC (0x26 gives 19, IDR), which is why HEVC headers are written as type << 1.
  const Bytes sps = unit4(0x67, 10), pps = unit4(0x68, 3), idr = unit4(0x65, 1000), sei = unit4(0x06, 20);
  const Bytes vps = unit4(0x40, 10), hevcIdr = unit4(0x26, 500), hevcSei = unit4(39 << 1, 30);
  // The last SEI of a 1300-byte frame begins at 1200.
  Bytes withTail = cat({unit4(0x65, 1195), unit4(0x06, 95)});
  ASSERT_EQ(withTail.size(), 1300u);
  Bytes mpeg4 = cat({{0, 0, 1, 0xB0, 1}, {0, 0, 1, 0xB5, 9}, {0, 0, 1, 0xB6, 0x10, 0x20, 0x30}});
  // SEI is cut only where no picture follows it. With sets, IDR and trailing SEI the units are 15
  // + 8 + 1005 + 25 bytes and the first 1028 stay, while an SEI ahead of the IDR must stay, or the
  // picture behind it would be lost. The MPEG-4 sample starts at its VOP, after two headers of 5
  // bytes each, so 7 of 17 bytes remain.
  const CutCase cases[] = {
      {"h264 trailing SEI cut", AV_CODEC_ID_H264, withTail, 0, 1200},
      {"h264 SEI alone is empty", AV_CODEC_ID_H264, sei, 0, 0},
      {"h264 SEI before IDR kept", AV_CODEC_ID_H264, cat({sei, idr}), 0, sei.size() + idr.size()},
      {"h264 SEI before IDR with 3-byte code kept", AV_CODEC_ID_H264, cat({sps, pps, sei, unit3(0x65, 50)}),
       0, sps.size() + pps.size() + sei.size() + 54},
      {"h264 sets, IDR, trailing SEI", AV_CODEC_ID_H264, cat({sps, pps, idr, sei}), 0,
       sps.size() + pps.size() + idr.size()},
      {"h264 plain", AV_CODEC_ID_H264, idr, 0, idr.size()},
      {"hevc trailing SEI cut", AV_CODEC_ID_HEVC, cat({vps, hevcIdr, hevcSei}), 0, vps.size() + hevcIdr.size()},
      {"hevc SEI before picture kept", AV_CODEC_ID_HEVC, cat({hevcSei, hevcIdr}), 0,
       hevcSei.size() + hevcIdr.size()},
      {"mpeg4 from the VOP", AV_CODEC_ID_MPEG4, mpeg4, 10, mpeg4.size() - 10},
      {"mpeg4 without VOP", AV_CODEC_ID_MPEG4, Bytes{0, 0, 1, 0xB0, 1, 2, 3, 4}, 0, 0},
      {"mjpeg whole", AV_CODEC_ID_MJPEG, Bytes(40, 0xFF), 0, 40},
      {"mpeg2 whole", AV_CODEC_ID_MPEG2VIDEO, Bytes(40, 1), 0, 40},
      {"other codec nothing", AV_CODEC_ID_VP8, Bytes(40, 1), 0, 0},
  };
  for (const CutCase& c : cases) {
    // 99 is no expected value in the table, so an output that cut leaves unset shows up as a
    // failure.
    size_t offset = 99, length = 99;
    bool noStart = false;
    MovSample::cut(c.codec, c.frame.data(), c.frame.size(), offset, length, noStart);
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
    // An empty sample alone does not set noStart: the lone SEI and the unsupported codec also give
    // length 0 but must leave it false.
    EXPECT_EQ(noStart, std::string(c.name) == "mpeg4 without VOP") << c.name;
  }
  // A frame known to be its sets and one unit is taken whole, unsearched.
  const Bytes single = cat({sps, pps, unit4(0x65, 30), Bytes{0, 0, 0, 1, 0x06, 1, 2, 3}});
  for (int codec : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC}) {
    size_t offset = 99, length = 99;
    bool noStart = true;
    // The final true turns the search off. The frame ends in an 8-byte SEI that an H.264 search
    // would cut, so getting all 66 bytes back shows that no search took place. noStart begins as
    // true to prove that it is cleared.
    MovSample::cut(codec, single.data(), single.size(), offset, length, noStart, true);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, single.size());
    EXPECT_FALSE(noStart);
  }
}

struct KeyCase {
  const char* name;
  int codec;
  Bytes sample;
  bool key;
};

TEST(MovSampleTest, TellsKeyFramesPerCodec) {
  // Lengthens the MPEG-4 samples to 44 bytes or more, because a very short one is reported as too
  // small instead of being examined.
  Bytes longTail(40, 0x11);
  const KeyCase cases[] = {
      {"h264 SPS first", AV_CODEC_ID_H264, unit4(0x67, 10), true},
      {"h264 IDR", AV_CODEC_ID_H264, unit4(0x65, 10), true},
      {"h264 P slice", AV_CODEC_ID_H264, unit4(0x41, 10), false},
      {"h264 SEI then byte 7 IDR", AV_CODEC_ID_H264, Bytes{0, 0, 0, 1, 6, 1, 2, 0x65, 9}, true},
      {"h264 SEI then byte 7 not IDR", AV_CODEC_ID_H264, Bytes{0, 0, 0, 1, 6, 1, 2, 0x41, 9}, false},
      {"h264 SEI too short", AV_CODEC_ID_H264, Bytes{0, 0, 0, 1, 6, 1, 2}, false},
      {"h264 too short", AV_CODEC_ID_H264, Bytes{0, 0, 0, 1}, false},
      {"hevc VPS", AV_CODEC_ID_HEVC, unit4(32 << 1, 10), true},
      {"hevc IDR_W_RADL", AV_CODEC_ID_HEVC, unit4(19 << 1, 10), true},
      {"hevc IDR_N_LP", AV_CODEC_ID_HEVC, unit4(20 << 1, 10), true},
      {"hevc trailing picture", AV_CODEC_ID_HEVC, unit4(1 << 1, 10), false},
      {"hevc SEI then IDR", AV_CODEC_ID_HEVC, Bytes{0, 0, 0, 1, 39 << 1, 1, 2, 19 << 1, 1}, true},
      {"hevc CRA", AV_CODEC_ID_HEVC, unit4(21 << 1, 10), true},
      {"hevc BLA_W_LP", AV_CODEC_ID_HEVC, unit4(16 << 1, 10), true},
      {"hevc RASL", AV_CODEC_ID_HEVC, unit4(8 << 1, 10), false},
      {"hevc sets, SEI, CRA", AV_CODEC_ID_HEVC,
       cat({unit4(32 << 1, 8), unit4(33 << 1, 30), unit4(34 << 1, 6), unit4(39 << 1, 1500), unit4(21 << 1, 50)}), true},
      {"hevc SPS, PPS, trailing picture", AV_CODEC_ID_HEVC,
       cat({unit4(33 << 1, 30), unit4(34 << 1, 6), unit4(1 << 1, 50)}), false},
      {"hevc long SEI then CRA", AV_CODEC_ID_HEVC, cat({unit4(39 << 1, 2000), unit3(21 << 1, 50)}), true},
      {"mjpeg", AV_CODEC_ID_MJPEG, Bytes{1}, true},
      {"mpeg2 sequence", AV_CODEC_ID_MPEG2VIDEO, Bytes{0, 0, 1, 0xB3, 0}, true},
      {"mpeg2 GOP", AV_CODEC_ID_MPEG2VIDEO, Bytes{0, 0, 1, 0xB8, 0}, true},
      {"mpeg2 I picture", AV_CODEC_ID_MPEG2VIDEO, Bytes{0, 0, 1, 0, 0, 1 << 3, 0, 0}, true},
      {"mpeg2 P picture", AV_CODEC_ID_MPEG2VIDEO, Bytes{0, 0, 1, 0, 0, 2 << 3, 0, 0}, false},
      {"mpeg2 short picture", AV_CODEC_ID_MPEG2VIDEO, Bytes{0, 0, 1, 0, 0, 1 << 3, 0}, false},
      {"mpeg4 GOV", AV_CODEC_ID_MPEG4, cat({{0, 0, 1, 0xB3}, longTail}), true},
      {"mpeg4 P VOP", AV_CODEC_ID_MPEG4, cat({{0, 0, 1, 0xB6, 0x40}, longTail}), false},
      {"mpeg4 I VOP after a zero", AV_CODEC_ID_MPEG4, cat({{1, 2, 3, 4, 5, 0, 0, 0, 1, 0xB6, 0x00}, longTail}),
       true},
      {"mpeg4 too small", AV_CODEC_ID_MPEG4, Bytes{0, 0, 1, 0xB3, 1}, false},
      {"other", AV_CODEC_ID_VP8, Bytes(40, 0), false},
  };
  for (const KeyCase& c : cases) {
    bool tooSmall = false;
    EXPECT_EQ(MovSample::isKey(c.codec, c.sample.data(), c.sample.size(), tooSmall), c.key) << c.name;
    EXPECT_EQ(tooSmall, std::string(c.name) == "mpeg4 too small") << c.name;
  }
}

TEST(MovSampleTest, TakesConfigurationFromTheFirstFrame) {
  Bytes vol(60, 0x22);
  // The configuration starts at the 0xB0 code, after two stray bytes, and ends before the 0xB2
  // user data at offset 12, hence length 10.
  Bytes frame = cat({{9, 9}, {0, 0, 1, 0xB0, 1}, {0, 0, 1, 0xB5, 9}, {0, 0, 1, 0xB2, 7}, {0, 0, 1, 0xB6, 0, 0}});
  size_t offset = 0, length = 0;
  ASSERT_TRUE(MovSample::mpeg4Config(frame.data(), frame.size(), offset, length));
  EXPECT_EQ(offset, 2u);
  EXPECT_EQ(length, 10u);
  // Here 65 bytes precede the VOP, and the length comes back as the limit kMaxMpeg4Config.
  Bytes longHeader = cat({{0, 0, 1, 0xB0, 1}, vol, {0, 0, 1, 0xB6, 0, 0}});
  ASSERT_TRUE(MovSample::mpeg4Config(longHeader.data(), longHeader.size(), offset, length));
  EXPECT_EQ(length, MovSample::kMaxMpeg4Config);
  Bytes none = {0, 0, 1, 0xB6, 1, 2, 3, 4, 5};
  EXPECT_FALSE(MovSample::mpeg4Config(none.data(), none.size(), offset, length));

  // The length runs up to the GOP code: 4 + 8 + 4 + 6 = 22. Without a GOP code the result is the
  // size less 5, here 24 - 5 = 19.
  Bytes mpeg2 = cat({{0, 0, 1, 0xB3}, Bytes(8, 1), {0, 0, 1, 0xB5}, Bytes(6, 2), {0, 0, 1, 0xB8}, Bytes(8, 3)});
  EXPECT_EQ(MovSample::mpeg2ConfigLength(mpeg2.data(), mpeg2.size()), 22u);
  Bytes noGop = cat({{0, 0, 1, 0xB3}, Bytes(20, 1)});
  EXPECT_EQ(MovSample::mpeg2ConfigLength(noGop.data(), noGop.size()), noGop.size() - 5);
}

TEST(MovSampleTest, PatchesOnlySampleTableWrites) {
  // The explicit length 8 keeps the zero bytes, which would otherwise end the literal. The box
  // type stbl at bytes 4 to 7 is what marks the write as a sample table.
  std::string table = std::string("\0\0\0\x40stbl", 8) + "....stsd....m2v1....";
  Bytes bytes(table.begin(), table.end());
  EXPECT_TRUE(MovSample::patchSampleTable(bytes.data(), bytes.size()));
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("mpg2"), std::string::npos);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("m2v1"), std::string::npos);

  // Media data may hold the same four letters by chance, so a write that starts with another box
  // must come back unchanged.
  std::string other = std::string("\0\0\0\x40mdat", 8) + "....m2v1....";
  Bytes otherBytes(other.begin(), other.end());
  EXPECT_FALSE(MovSample::patchSampleTable(otherBytes.data(), otherBytes.size()));
  EXPECT_EQ(std::string(otherBytes.begin(), otherBytes.end()), other);
  // Bytes 8.. only, and the last four bytes are never a match start.
  std::string tail = std::string("\0\0\0\x40stbl", 8) + "xxxm2v1x";
  // The write has 16 bytes. A match at 11 is patched, while one at 12, the first of the last four
  // bytes, is not.
  Bytes tailBytes(tail.begin(), tail.end());
  EXPECT_TRUE(MovSample::patchSampleTable(tailBytes.data(), tailBytes.size()));
  std::string last = std::string("\0\0\0\x40stbl", 8) + "xxxxm2v1";
  Bytes lastBytes(last.begin(), last.end());
  EXPECT_FALSE(MovSample::patchSampleTable(lastBytes.data(), lastBytes.size()));

  // The muxer's buffered output puts the sample table anywhere in a write:
  // the writes of an MPEG-2 track are searched for the sample entry's
  // format right after stbl/stsd until it went out.
  std::string inside = "mdat-data-m2v1.." + std::string("\0\0\1\xe4stbl\0\0\0\x80stsd", 16) +
                       std::string(8, '\0') + std::string("\0\0\0\x70", 4) + "m2v1" + std::string(40, '\0');
  Bytes insideBytes(inside.begin(), inside.end());
  EXPECT_FALSE(MovSample::patchSampleTable(insideBytes.data(), insideBytes.size())) << "not at the start";
  EXPECT_EQ(std::string(insideBytes.begin(), insideBytes.end()), inside);
  // The sample entry's format follows the stsd type at a fixed distance: stsd ends at 32, then
  // come 8 bytes of version, flags and entry count and 4 of entry size, which gives 44. The m2v1
  // at 10 has no such boxes before it.
  EXPECT_TRUE(MovSample::patchSampleEntry(insideBytes.data(), insideBytes.size()));
  std::string patched(insideBytes.begin(), insideBytes.end());
  EXPECT_EQ(patched.find("mpg2"), 44u);
  EXPECT_EQ(patched.find("m2v1"), 10u) << "media data is left alone";
}

}  // namespace

// An H.264 set is known by its kind and id, and the last one with an id wins. The id is an
// Exp-Golomb code: 0xac starts with bit 1, id 0, and 0x5c with bits 010, id 1.
TEST(MovSampleTest, KeepsEachParameterSetOnce) {
  const Bytes spsA = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9};  // id 0
  const Bytes spsB = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xda};  // id 0, later
  const Bytes sps1 = {0x67, 0x64, 0x00, 0x1f, 0x5c, 0xd9};  // id 1
  const Bytes pps0 = {0x68, 0xeb, 0xe3};                    // id 0
  const Bytes pps1 = {0x68, 0x5e, 0xe3};                    // id 1
  // Emulation prevention inside the first bytes: both are id 0.
  const Bytes spsEpA = {0x67, 0x00, 0x00, 0x03, 0x00, 0x80};
  // The 03 after two zeros has to be dropped before the id is read. Otherwise the id would be read
  // from the 00 byte instead of 0x80 or 0x81, and the two sets might not be seen as the same id.
  const Bytes spsEpB = {0x67, 0x00, 0x00, 0x03, 0x00, 0x81};
  const Bytes s4 = {0, 0, 0, 1};
  const Bytes s3 = {0, 0, 1};
  struct Case {
    const char* name;
    int codec;
    Bytes in;
    Bytes out;
  };
  // H.264 output has the SPS first and then the PPS, each in order of id, whatever the input
  // order, and every start code becomes four bytes long. HEVC sets keep their order and lose only
  // exact repeats. Input without a start code comes back as it is.
  const Case cases[] = {
      {"three copies from two sources", AV_CODEC_ID_H264,
       cat({s4, spsA, s4, pps0, s3, spsA, s4, pps0, s4, spsB, s3, pps0}), cat({s4, spsB, s4, pps0})},
      {"two ids each, PPS before its SPS", AV_CODEC_ID_H264, cat({s4, pps1, s4, sps1, s4, spsA, s4, pps0}),
       cat({s4, spsA, s4, sps1, s4, pps0, s4, pps1})},
      {"emulation prevention", AV_CODEC_ID_H264, cat({s4, spsEpA, s4, spsEpB}), cat({s4, spsEpB})},
      {"HEVC drops exact copies", AV_CODEC_ID_HEVC,
       cat({s4, Bytes{0x40, 1, 7}, s4, Bytes{0x42, 1, 8}, s4, Bytes{0x40, 1, 7}}),
       cat({s4, Bytes{0x40, 1, 7}, s4, Bytes{0x42, 1, 8}})},
      {"no start code", AV_CODEC_ID_H264, spsA, spsA},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MovSample::uniqueParameterSets(c.codec, c.in.data(), c.in.size()), c.out) << c.name;
  }
}

TEST(MovSampleTest, DecodingTimesOfReorderedAndPlainStreams) {
  struct Case {
    const char* name;
    std::vector<int64_t> pts;  // decoding order
    std::vector<int64_t> outPts;
    std::vector<int64_t> outDts;
    size_t droppedAtEnd;
  };
  // With B-frames, each decoding time is the sorted presentation time at that place less the delay
  // of 3: the third picture, shown at 3, gets 6 - 3 = 3. A late last picture is dropped only where
  // the stream reorders, so 27 goes but the 30 after 6 stays. Equal times are moved apart by one
  // unit.
  const Case cases[] = {
      {"two B-frames", {0, 9, 3, 6, 18, 12, 15, 27, 21, 24, 36, 30, 33},
       {0, 9, 3, 6, 18, 12, 15, 27, 21, 24, 36, 30, 33},
       {-3, 0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33}, 0},
      {"ends on a picture whose B-frames never came", {0, 9, 3, 6, 18, 12, 15, 27},
       {0, 9, 3, 6, 18, 12, 15}, {-3, 0, 3, 6, 9, 12, 15}, 1},
      {"no reordering", {0, 3, 6, 9}, {0, 3, 6, 9}, {0, 3, 6, 9}, 0},
      {"no reordering, a gap before the last", {0, 3, 6, 30}, {0, 3, 6, 30}, {0, 3, 6, 30}, 0},
      {"equal times", {0, 0, 0, 5}, {0, 1, 2, 5}, {0, 1, 2, 5}, 0},
  };
  for (const Case& c : cases) {
    SampleTiming timing;
    std::vector<int64_t> pts, dts;
    // next is called only after ready has agreed. With ending false, samples may be held back
    // until later times are known; with true, the remaining ones are released.
    auto take = [&](bool ending) {
      while (timing.ready(ending)) {
        SampleTiming::Times times = timing.next(ending);
        pts.push_back(times.pts);
        dts.push_back(times.dts);
      }
    };
    for (int64_t t : c.pts) {
      timing.add(t);
      take(false);
    }
    EXPECT_LE(timing.held(), SampleTiming::kLookahead) << c.name;
    // Has to come before the final drain, since a sample that take has already handed out can no
    // longer be dropped.
    EXPECT_EQ(timing.dropIncompleteTail(), c.droppedAtEnd) << c.name;
    take(true);
    EXPECT_EQ(pts, c.outPts) << c.name;
    EXPECT_EQ(dts, c.outDts) << c.name;
  }
}

// A stream that has B-frames only from its 20th picture on: every sample
// keeps its presentation time, decoded before it is shown, in increasing
// decoding order.
TEST(MovSampleTest, BFramesThatBeginLaterKeepTheirPresentationTimes) {
  std::vector<int64_t> in;
  for (int64_t i = 0; i < 20; ++i) in.push_back(i * 3600);
  for (int64_t group = 0; group < 10; ++group) {
    const int64_t base = (20 + group * 3) * 3600;
    // The picture shown last in each group is decoded first: the first group arrives as 79200,
    // 72000, 75600.
    for (int64_t step : {2, 0, 1}) in.push_back(base + step * 3600);
  }
  SampleTiming timing;
  std::vector<SampleTiming::Times> out;
  for (int64_t t : in) {
    timing.add(t);
    while (timing.ready(false)) out.push_back(timing.next(false));
  }
  EXPECT_EQ(timing.dropIncompleteTail(), 0u);
  while (timing.ready(true)) out.push_back(timing.next(true));
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].pts, in[i]);
    EXPECT_LE(out[i].dts, out[i].pts);
    if (i > 0) {
      // The critical place is where the B-frames begin. Picture 19 is shown at 68400, and the next
      // sorted time less the delay, 72000 - 3600, is 68400 as well, so bringing the delay in
      // abruptly there would repeat a decoding time.
      EXPECT_GT(out[i].dts, out[i - 1].dts);
    }
  }
  // One picture interval is enough: 72000 is decoded where the sorted order has 75600.
  EXPECT_EQ(timing.delay(), 3600);
}
