// Each codec source fed with hand-made packets: the frames it makes of them
// and the packets it drops.
#include <gtest/gtest.h>

#include <cstring>

#include "fuzz/FuzzSeeds.h"
#include "transport/session/JPEGRTPPayload.h"
#include "transport/session/SessionTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What makeRTPPacket wraps: the bytes after the RTP header, and the marker bit to set in that
// header.
struct Packet {
  Bytes payload;
  bool marker;
};

// One row of the table. The packets go out in order with consecutive sequence numbers and one time
// stamp, and the frames received have to equal `frames` in bytes, order and number.
struct Case {
  char const* name;
  std::string sdp;
  // Has to repeat the payload type given to oneMediaSdp in the same row, since the packets are
  // stamped with this one.
  int pt;
  std::vector<Packet> packets;
  std::vector<Bytes> frames;
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The eight-byte main header of RFC 2435, with the offset as 24 bits, high byte first: jpegMain(2,
// 1) gives {0, 0, 0, 2, 1, 50, 2, 2}. Width and height count blocks of 8 pixels, so the image is
// 16x16. Quality 50 lies below 128, so scan data may follow at once, with no table header between.
Bytes jpegMain(unsigned offset, uint8_t type) {
  return {0, uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset), type, 50, 2, 2};
}

// The header expected in front of the scan data. It comes from parse and buildJPEGHeader
// themselves, so the cases check how frames are put together; the header's own bytes are checked
// in JPEGRTPPayloadTest.
Bytes jpegHeader(uint8_t type) {
  JPEGRTPPayload::Header h;
  Bytes main = jpegMain(0, type);
  JPEGRTPPayload::parse(main.data(), main.size(), h);
  Bytes out(JPEGRTPPayload::kMaxJPEGHeaderSize);
  // buildJPEGHeader returns the bytes it wrote, so the buffer starts at the largest size and is
  // cut to that.
  out.resize(JPEGRTPPayload::buildJPEGHeader(h, out.data(), out.size()));
  return out;
}

// A first fragment with quality q >= 128 carrying `tables` in band (none:
// the tables are announced as sent before).
Bytes jpegWithTables(uint8_t q, Bytes const& tables) {
  // Eight bytes of main header, then the four of the table header: zero, precision 0 (8-bit
  // entries) and the 16-bit length. The 128 bytes of `tables` give the length bytes 0, 128; an
  // empty vector gives 0, 0.
  Bytes p = {0, 0, 0, 0, 1, q, 2, 2, 0, 0, uint8_t(tables.size() >> 8), uint8_t(tables.size())};
  return cat({p, tables});
}

// The header for tables sent in band. The case with tables sent once expects it for both frames,
// although the second packet announces length 0: the source has to remember the tables by their Q.
Bytes jpegHeaderWithTables(uint8_t q, Bytes const& tables) {
  JPEGRTPPayload::Header h;
  Bytes first = jpegWithTables(q, tables);
  JPEGRTPPayload::parse(first.data(), first.size(), h);
  Bytes out(JPEGRTPPayload::kMaxJPEGHeaderSize);
  out.resize(JPEGRTPPayload::buildJPEGHeader(h, out.data(), out.size()));
  return out;
}

std::vector<Case> cases() {
  std::string h264 = oneMediaSdp("video", 96, "H264/90000");
  std::string mp4v = oneMediaSdp("video", 96, "MP4V-ES/90000");
  // These lengths make each AU header 16 bits: 13 of size, then 3 of index. A payload starts with
  // the length of all AU headers in bits, so {0, 32, 0, 16, 0, 24, ...} holds two headers, with
  // sizes 16 >> 3 = 2 and 24 >> 3 = 3 bytes.
  std::string aac = oneMediaSdp("audio", 97, "MPEG4-GENERIC/16000", "mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3");
  Bytes tables(128);
  // Values run from 1 to 50 and start again, so no entry is 0, which JPEG does not allow as a
  // quantizer.
  for (size_t i = 0; i < tables.size(); ++i) tables[i] = uint8_t(1 + i % 50);
  // Start code 0xB3 opens a group header and 0xB6 a VOP. The group header is no frame of its own:
  // it comes out joined to the VOP behind it.
  Bytes gov = {0, 0, 1, 0xB3, 7}, vop1 = {0, 0, 1, 0xB6, 0x10, 1}, vop2 = {0, 0, 1, 0xB6, 0x50, 2};
  // Reading the rows: in FU-A, 0x7C gives the upper NAL bits and 0x85 says start, type 5, which
  // makes the 0x65 of the frame; 0x05 is a middle and 0x45 an end. MPEG-2 video loses its
  // four-byte header, and eight bytes where the first byte has bit 0x04 set, as in {4, 0, 0, 0,
  // ...}. JPEG gets 0xFF, 0xD9 appended unless the data already ends so, even with the two bytes
  // split between packets. Rows with bad packets end in a good one, to show that the source goes
  // on.
  return {
      {"H.264 single NAL units", h264, 96, {{{0x67, 1, 2}, false}, {{0x65, 3, 4}, true}}, {{0x67, 1, 2}, {0x65, 3, 4}}},
      {"H.264 STAP-A", h264, 96, {{{0x18, 0, 2, 0x67, 9, 0, 1, 0x68}, true}}, {{0x67, 9}, {0x68}}},
      {"H.264 FU-A", h264, 96,
       {{{0x7C, 0x85, 1, 2}, false}, {{0x7C, 0x05, 3}, false}, {{0x7C, 0x45, 4}, true}},
       {{0x65, 1, 2, 3, 4}}},
      // A server may leave out fragments without a gap in the numbering:
      // what came of a unit without its end still goes on (damaged); one
      // without its start (the slice header) cannot be decoded and is gone.
      {"H.264 FU-A without its first fragment", h264, 96,
       {{{0x7C, 0x05, 3}, false}, {{0x7C, 0x45, 4}, true}, {{0x41, 7}, true}},
       {{0x41, 7}}},
      {"H.264 FU-A without its last fragment", h264, 96,
       {{{0x7C, 0x85, 1, 2}, false}, {{0x7C, 0x05, 3}, false}, {{0x41, 7}, true},
        {{0x7C, 0x85, 5}, false}, {{0x7C, 0x05, 6}, false}, {{0x7C, 0x85, 8}, false}, {{0x7C, 0x45, 9}, true}},
       {{0x65, 1, 2, 3}, {0x41, 7}, {0x65, 5, 6}, {0x65, 8, 9}}},
      {"H.264 bad STAP-A dropped", h264, 96,
       {{{0x18, 0, 9, 0x67, 9}, true}, {{0x19, 0, 0, 0, 1, 0x65}, true}, {{0x41, 7}, true}},
       {{0x41, 7}}},
      {"JPEG two fragments", oneMediaSdp("video", 26, ""), 26,
       {{cat({jpegMain(0, 1), {0x11, 0x22}}), false}, {cat({jpegMain(2, 1), {0x33, 0xFF, 0xD9}}), true}},
       {cat({jpegHeader(1), {0x11, 0x22, 0x33, 0xFF, 0xD9}})}},
      {"JPEG end of image added once", oneMediaSdp("video", 26, ""), 26,
       {{cat({jpegMain(0, 0), {0x11, 0xFF}}), false}, {cat({jpegMain(2, 0), {0xD9}}), true},
        {cat({jpegMain(0, 0), {0x44}}), true}},
       {cat({jpegHeader(0), {0x11, 0xFF, 0xD9}}), cat({jpegHeader(0), {0x44, 0xFF, 0xD9}})}},
      {"JPEG bad header dropped", oneMediaSdp("video", 26, ""), 26,
       {{{0, 0, 0, 0, 9, 50, 2, 2, 1}, true}, {{0, 0, 0}, true}, {cat({jpegMain(0, 1), {0x55, 0xFF, 0xD9}}), true}},
       {cat({jpegHeader(1), {0x55, 0xFF, 0xD9}})}},
      {"JPEG tables sent once serve later frames of the same Q", oneMediaSdp("video", 26, ""), 26,
       {{cat({jpegWithTables(200, tables), {0x11}}), true}, {cat({jpegWithTables(200, {}), {0x22}}), true}},
       {cat({jpegHeaderWithTables(200, tables), {0x11, 0xFF, 0xD9}}),
        cat({jpegHeaderWithTables(200, tables), {0x22, 0xFF, 0xD9}})}},
      {"JPEG frame refused at its first fragment is lost whole", oneMediaSdp("video", 26, ""), 26,
       {{cat({jpegWithTables(201, {}), {0x11}}), false}, {cat({jpegMain(1, 1), {0x33}}), true},
        {cat({jpegMain(0, 1), {0x55, 0xFF, 0xD9}}), true}},
       {cat({jpegHeader(1), {0x55, 0xFF, 0xD9}})}},
      {"MP4V-ES aggregated VOPs", mp4v, 96, {{cat({gov, vop1, vop2, vop1}), true}},
       {cat({gov, vop1}), vop2, vop1}},
      {"MP4V-ES fragmented VOP", mp4v, 96, {{cat({gov, vop1}), false}, {{9, 9, 0, 0, 1, 0xB2, 5}, true}},
       {cat({gov, vop1, {9, 9, 0, 0, 1, 0xB2, 5}})}},
      {"MPEG-2 video picture over two packets", oneMediaSdp("video", 32, ""), 32,
       {{{0, 0, 0x21, 0, 0, 0, 1, 0xB3, 1, 0, 0, 1, 0, 2}, false}, {{0, 0, 0x01, 0, 0, 0, 1, 1, 3}, true},
        {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 5}, true}},
       {{0, 0, 1, 0xB3, 1, 0, 0, 1, 0, 2, 0, 0, 1, 1, 3}, {0, 0, 1, 0, 5}}},
      {"MPEG-2 video header-only packet dropped", oneMediaSdp("video", 32, ""), 32,
       {{{0, 0, 0, 0}, true}, {{0, 0, 0, 0, 0, 0, 1, 0, 6}, true}}, {{0, 0, 1, 0, 6}}},
      {"AAC two access units", aac, 97, {{{0, 32, 0, 16, 0, 24, 1, 2, 3, 4, 5}, true}}, {{1, 2}, {3, 4, 5}}},
      {"AAC fragmented access unit", aac, 97,
       {{{0, 16, 0, 40, 1, 2, 3}, false}, {{0, 16, 0, 40, 4, 5}, true}}, {{1, 2, 3, 4, 5}}},
      {"AAC bytes after the declared units dropped", aac, 97,
       {{{0, 16, 0, 16, 1, 2, 9}, true}, {{0, 32, 0, 8, 0, 8, 3, 4, 9}, true}, {{0, 16, 0, 8, 7}, true}},
       {{7}}},
      {"AAC sizes past the bytes dropped", aac, 97,
       {{{0, 32, 0, 16, 0, 32, 1, 2, 3}, true}, {{0, 64, 0, 8}, true}, {{0, 16, 0, 8, 7}, true}}, {{7}}},
      {"PCMU packets are frames whatever the marker", oneMediaSdp("audio", 0, ""), 0,
       {{{1, 2}, false}, {{3}, true}, {{4, 5, 6}, false}}, {{1, 2}, {3}, {4, 5, 6}}},
      {"L16 packets are frames", oneMediaSdp("audio", 96, "L16/16000/2"), 96, {{{0, 1, 0, 2}, false}},
       {{0, 1, 0, 2}}},
  };
}

// The fuzz target of a codec's packet path, and a case's packets in its
// input format: two length bytes, a flags byte (1: marker), the payload.
char const* fuzzTargetOf(char const* codec) {
  struct {
    char const* codec;
    char const* target;
  } const targets[] = {{"H264", "fuzz_h264_source"}, {"JPEG", "fuzz_jpeg_source"}, {"MP4V-ES", "fuzz_mp4v_source"},
                       {"MPV", "fuzz_mpv_source"}, {"MPEG4-GENERIC", "fuzz_mpeg4_generic_source"}};
  // The match is exact, case included, so the table has to hold the names as codecName() gives
  // them.
  for (auto const& t : targets) {
    if (std::strcmp(t.codec, codec) == 0) return t.target;
  }
  // Codecs without a row of their own end here, among the cases PCMU and L16.
  return "fuzz_simple_source";
}

// {0x67, 1, 2} without marker becomes 0, 3, 0, 0x67, 1, 2. The length field has 16 bits, so a
// payload has to stay below 65536 bytes.
Bytes fuzzInput(std::vector<Packet> const& packets) {
  Bytes out;
  for (Packet const& p : packets) {
    out.push_back(static_cast<uint8_t>(p.payload.size() >> 8));
    out.push_back(static_cast<uint8_t>(p.payload.size()));
    out.push_back(p.marker ? 1 : 0);
    out.insert(out.end(), p.payload.begin(), p.payload.end());
  }
  return out;
}

TEST(CodecRTPSource, FramesFromPackets) {
  int seed = 0;
  for (Case const& c : cases()) {
    // A new session per case, so tables, half-built frames and sequence numbers of one case cannot
    // reach the next.
    ReceivingSession s(c.sdp);
    ASSERT_TRUE(s.ready()) << c.name << ": " << s.loop.env->getResultMsg();
    // The number counts through the whole table, not per target, so a row put in the middle
    // renames the seeds of those after it.
    writeFuzzSeed(fuzzTargetOf(s.subsession->codecName()), "case" + std::to_string(seed++), fuzzInput(c.packets));
    // Numbers without gaps and one time stamp for all: what is dropped or cut here follows from
    // payloads and markers, not from loss or a change of time.
    uint16_t seq = 100;
    for (Packet const& p : c.packets) {
      s.send(makeRTPPacket(seq++, 9000, 0xABCD, p.payload, static_cast<unsigned char>(c.pt), p.marker));
    }
    // The result is not asserted: if frames are missing, the comparison below fails with the
    // case's name and shows what did come. The wait stops at the expected count, so the drain is
    // what lets a surplus frame show up.
    s.loop.runUntil([&] { return s.collector->frames.size() >= c.frames.size(); });
    s.drain();  // nothing more may come
    EXPECT_EQ(s.frames(), c.frames) << c.name;
  }
}

}  // namespace

namespace {

// The rtpmap names no clock rate, so the frequency is 0 and time stamps cannot be turned into
// seconds. The two sent lie 499000 ticks apart to make any use of them more likely to show.
TEST(CodecRTPSource, UnknownClockRateTakesPresentationTimesFromArrival) {
  ReceivingSession s(oneMediaSdp("video", 96, "H264"));
  ASSERT_TRUE(s.ready()) << s.loop.env->getResultMsg();
  EXPECT_EQ(s.subsession->rtpTimestampFrequency(), 0u);
  struct timeval before;
  // Has to be read before the first send, as it is the lower bound for both frames.
  gettimeofday(&before, nullptr);
  s.send(makeRTPPacket(1, 1000, 0xABCD, {0x65, 1}, 96, true));
  s.send(makeRTPPacket(2, 500000, 0xABCD, {0x41, 2}, 96, true));
  // Asserted, because the loop below would check nothing if no frame had come.
  ASSERT_TRUE(s.loop.runUntil([&] { return s.collector->frames.size() >= 2; }));
  struct timeval after;
  gettimeofday(&after, nullptr);
  // Between the sending and the delivery, whatever the time stamps say.
  for (auto const& f : s.collector->frames) {
    // Whole seconds are compared, so the bounds are loose by up to a second.
    EXPECT_GE(f.presentationTime.tv_sec, before.tv_sec);
    EXPECT_LE(f.presentationTime.tv_sec, after.tv_sec);
  }
}

}  // namespace
