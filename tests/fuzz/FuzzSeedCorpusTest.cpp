// Makes the starting corpus of the fuzz targets from the same packets,
// answers and records the tests of the transport, the media engine and the
// client use. The well-formed seed of each reader is checked to reach its
// deep path, so that a seed which drifts from its format shows here.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/ClientSessionState.h"
#include "client/ClientSessionXml.h"
#include "client/KS_Answer_Parser.h"
#include "fuzz/FuzzSeeds.h"
#include "fuzz/QuietEnvironment.h"
#include "impl/frame/InBandHeader.h"
#include "impl/net/WebSocketFrameParser.h"
#include "impl/consumer/VideoFrameIntake.h"
#include "impl/producer/ConfigurationRecord.h"
#include "impl/producer/MjpegPartReader.h"
#include "impl/producer/WebSocketProtocol.h"
#include "impl/record/RecordingTags.h"
#include "ks_common.h"
#include "transport/eventloop/BasicTaskScheduler.h"
#include "transport/rtp/RtcpPacketBuilder.h"
#include "transport/rtp/TransportTestSupport.h"
#include "transport/rtsp/RTSPClientText.h"

namespace {

// Wraps a body in the RTSP interleaved framing: '$', the channel, then the body's length with the
// high byte first. A body of 300 bytes gets 01 2C. The length has 16 bits, so a body must stay
// below 65536 bytes.
std::vector<uint8_t> interleave(uint8_t channel, std::vector<uint8_t> const& body) {
  std::vector<uint8_t> f = {'$', channel, uint8_t(body.size() >> 8), uint8_t(body.size())};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Takes the left side by value and extends that copy, so constants can be chained into a stream
// without being changed.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, std::vector<uint8_t> const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies the characters only and adds no terminator; a seed that needs a NUL has to hold it in its
// string, as raw() allows.
std::vector<uint8_t> bytes(std::string const& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A selector byte, then the text (the targets that pick a request, tag or
// record kind by their first byte).
std::vector<uint8_t> picked(uint8_t selector, std::string const& text) {
  // For example, selector 1 with "ab" gives 01 61 62.
  return std::vector<uint8_t>{selector} + bytes(text);
}

// A literal's bytes, NULs included.
template <size_t N>
std::string raw(char const (&literal)[N]) {
  // Takes the length from the array, since building a string from the bare pointer would stop at
  // the first NUL. N - 1 drops just the terminator the language adds: "KSTime: 12.5\0" gives 13
  // bytes, the written NUL included.
  return std::string(literal, N - 1);
}

// The name is not copied, so it must point to text that outlives the seed, such as a literal.
struct TextSeed {
  char const* name;
  std::vector<uint8_t> bytes;
};

void writeSeeds(char const* target, std::vector<TextSeed> const& seeds) {
  for (TextSeed const& s : seeds) {
    // A failed expectation does not end the loop, so one empty seed is reported by name and the
    // others are still written.
    EXPECT_FALSE(s.bytes.empty()) << s.name;
    writeFuzzSeed(target, s.name, s.bytes);
  }
}

// A JPEG-like picture of n bytes: FF D8, filler without FF, FF D9.
std::string jpeg(size_t n) {
  // Needs n of at least 4, where the result is just FF D8 FF D9. With less, the end marker would
  // overwrite the start marker. As the filler holds no FF, the first FF D9 in the picture is its
  // real end.
  std::string p(n, 'j');
  p[0] = '\xFF';
  p[1] = '\xD8';
  p[n - 2] = '\xFF';
  p[n - 1] = '\xD9';
  return p;
}

TEST(FuzzSeedCorpusTest, RTCPCompoundPackets) {
  // The six entries are made empty and filled by index below, so another seed needs this count
  // raised first.
  std::vector<std::pair<char const*, RtcpPacketBuilder>> seeds(6);
  seeds[0] = {"sr_app", RtcpPacketBuilder().senderReport(1, 3900000000u, 5, 90000, 10).sdes(1, "srv").app(1, "EOS")};
  seeds[1] = {"rr_blocks_bye", RtcpPacketBuilder().receiverReport(2, 2).bye(2)};
  seeds[2] = {"sr_blocks", RtcpPacketBuilder().senderReport(3, 1, 2, 3, 4, 3).app(3, "MFC")};
  seeds[3] = {"lone_app", RtcpPacketBuilder().app(4, "EOA")};
  // The raw part is a BYE whose length field is 9. RTCP counts 32-bit words less one, so it claims
  // (9 + 1) * 4 = 40 bytes where only 8 follow the receiver report.
  seeds[4] = {"bad_length", RtcpPacketBuilder().receiverReport(5).raw({0x81, 203, 0, 9, 0, 0, 0, 5})};
  seeds[5] = {"rr_bye_rr", RtcpPacketBuilder().receiverReport(6).bye(6).receiverReport(6)};
  for (auto const& s : seeds) {
    EXPECT_GT(s.second.size(), 0u);
    writeFuzzSeed("fuzz_rtcp_compound", s.first, s.second.bytes());
  }
}

// Channels and payload types follow the framing target: 96 on channel 0 for its first source, 0 on
// channel 2 for its second, and RTCP on channel 1.
TEST(FuzzSeedCorpusTest, InterleavedConnectionBytes) {
  std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n";
  std::vector<uint8_t> text(answer.begin(), answer.end());
  // The second value rises with the sequence number, 10 giving 30000, so the packets sent out of
  // order still carry values that fit their place in the sequence.
  auto rtp = [](uint16_t seq, unsigned char pt, std::vector<uint8_t> payload) {
    return makeRTPPacket(seq, seq * 3000u, 0x1234, payload, pt);
  };
  auto rtcp = RtcpPacketBuilder().senderReport(0x1234, 3900000000u, 0, 0, 3).app(0x1234, "EOS").bytes();
  // Some bodies imitate framing: one payload is itself '$', 0, 0, 4, and the frame on channel 7,
  // which the target gives to no reader, holds a whole channel 0 frame. Only the announced length
  // tells body from header there. The last seed announces 0x2000 = 8192 bytes and brings 4.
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

TEST(FuzzSeedCorpusTest, InBandHeaders) {
  using kestrova::media::InBandHeader;
  std::string const full = raw("KSTime: 1700000000.250000;Size: 5000;ObjsSize: 10\0") + "{\"o\":[1]}";
  std::string const shortForm = raw("KSTime: 12.5\0") + "pcm";
  // The checks below pick seeds by position, so new ones belong at the end. The seed without a NUL
  // ends inside its header text, and the one after it announces 999 bytes of metadata where 2
  // follow.
  std::vector<TextSeed> seeds = {
      {"full_form", bytes(full)},
      {"short_form", bytes(shortForm)},
      {"inside_a_picture", bytes(jpeg(40) + full + jpeg(20))},
      {"two_headers", bytes(full + shortForm)},
      {"no_nul", bytes("KSTime: 1700000000.5;Size: 99;ObjsSize: 4")},
      {"metadata_past_the_end", bytes(raw("KSTime: 1.0;Size: 1;ObjsSize: 999\0") + "{}")},
  };
  InBandHeader::Fields f = InBandHeader::parse(seeds[0].bytes.data(), seeds[0].bytes.size());
  EXPECT_EQ(f.count, 4);
  EXPECT_EQ(f.objsSize, 10);
  // The leading picture fills offsets 0 to 39 and contains no tag, so the header starts at 40.
  EXPECT_EQ(InBandHeader::findForward(seeds[2].bytes.data(), seeds[2].bytes.size()), 40);
  writeSeeds("fuzz_inband_header", seeds);
}

TEST(FuzzSeedCorpusTest, VideoUnitsWithInBandHeaders) {
  using kestrova::media::VideoCodec;
  using kestrova::media::VideoFrameIntake;
  // A mode byte (codec in the low three bits, 8: in-band, 0x80: the first
  // unit is the session's sets), then units after their 16-bit lengths.
  auto units = [](uint8_t mode, std::vector<std::string> const& list) {
    // Lengths are written high byte first, so a unit of 5 bytes is preceded by 00 05. A mode of
    // 0x0a is 8 + 2, in-band with codec 2; 0x80 is codec 0 with its sets in the first unit and no
    // in-band flag.
    std::vector<uint8_t> out = {mode};
    for (std::string const& u : list) out = out + std::vector<uint8_t>{uint8_t(u.size() >> 8), uint8_t(u.size())} + bytes(u);
    return out;
  };
  std::string const header = raw("KSTime: 1700000000.250000;Size: 9;ObjsSize: 4\0") + "{\"o\"";
  // Both sets go through raw() because the first has a zero byte in the middle, where a plain
  // literal would be cut.
  std::string const sps = raw("\x67\x42\x00\x1e\xab"), pps = raw("\x68\xce\x38\x80");
  // The MJPEG trailer as the HTTP producer writes it: the picture without
  // its end marker, a comment segment with the header, then FF D9.
  std::string const picture = jpeg(60).substr(0, 58);
  std::string const text = "KSTime: 1700000000.5;Size: 60;ObjsSize: 0";
  // A JPEG segment length counts its own two bytes, and here also the text and its NUL, hence the
  // 3. The text has 41 characters, so the length bytes are 00 2C, which is 44. The high byte is
  // fixed at zero, so the text may have at most 252 characters.
  std::string const comment = raw("\xFF\xFE\x00") + char(text.size() + 3) + text + '\0' + "\xFF\xD9";
  {
    // Declared in the order of use, so that the intake goes first at the end of the block, then
    // the environment, then the scheduler.
    std::unique_ptr<TaskScheduler> scheduler(BasicTaskScheduler::createNew());
    QuietEnvironment env(*scheduler);
    VideoFrameIntake intake(env, VideoCodec::kMJPEG, false);
    VideoFrameIntake::Plan plan;
    std::string const unit = picture + comment;
    // Stops the test on failure, because the checks below read the plan that this call fills.
    ASSERT_TRUE(intake.take(reinterpret_cast<uint8_t const*>(unit.data()), unsigned(unit.size()), timeval{0, 0},
                            true, nullptr, 0, plan));
    EXPECT_TRUE(plan.jpegTrailer);
    EXPECT_EQ(plan.time.tv_sec, 1700000000);
    // 60 is both the Size given in the text and the picture's length with its end marker back in
    // place. The whole unit is longer: 58 bytes of picture and 48 of comment, 106 in all.
    EXPECT_EQ(plan.frameSize, 60u);
  }
  writeSeeds("fuzz_video_intake", {
      {"h264_in_band", units(0x08, {sps, pps, raw("\x65\x88\x84\x00") + header})},
      {"h264_sei_header", units(0x08, {raw("\x06\x20\x00V") + header, raw("\x65\x88\x84\x00\x21")})},
      {"hevc_in_band", units(0x09, {raw("\x40\x01\x0c\x01"), raw("\x42\x01\x01\x01"), raw("\x26\x01\xaf\x11") + header})},
      {"mjpeg_trailer", units(0x0a, {picture + comment})},
      {"session_sets_then_frame", units(0x80, {sps + raw("\0\0\0\1") + pps, raw("\x65\x88\x84\x00")})},
      {"mpeg4_unknown_server", units(0x0b, {raw("\x00\x00\x01\xb6\x10\x20")})},
  });
}

TEST(FuzzSeedCorpusTest, MotionJpegAnswers) {
  using kestrova::media::MjpegPartReader;
  std::string const head =
      "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n"
      "Cache-Control: no-cache\r\n\r\n";
  // With no length lines the part's headers go straight to the blank line, which leaves the
  // picture's end to be found by scanning.
  auto part = [](std::string const& lengthLines, std::string const& picture) {
    return "--frame\r\nContent-Type: image/jpeg\r\n" + lengthLines + "\r\n" + picture + "\r\n";
  };
  auto length = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  std::string const small = jpeg(300), scanned = jpeg(900);
  // The bad lengths lie on both sides of the truth: 9999 and 5000 exceed the 300 bytes of the
  // picture, and 1 is too short even for the two-byte start marker. The second line in the
  // two-length seed also differs in letter case.
  std::vector<TextSeed> seeds = {
      {"two_parts_with_lengths", bytes(head + part(length(small.size()), small) + part(length(40), jpeg(40)))},
      {"scanned_for_the_end", bytes(head + part("", scanned) + part(length(small.size()), small))},
      {"two_length_lines", bytes(head + part(length(9999) + "Content-length: 300\r\n", small))},
      {"length_past_the_end", bytes(head + part(length(5000), small))},
      {"length_below_the_marker", bytes(head + part(length(1), scanned))},
      {"refused", bytes("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n")},
  };
  // Uses the seed whose first part has no length. Getting 900 bytes and then 300 shows that the
  // scan stopped at the right marker and left the reader where the next part can be found.
  MjpegPartReader reader(seeds[1].bytes.data(), seeds[1].bytes.size());
  std::string status;
  std::vector<uint8_t> picture;
  // The status line has to be taken off before the first part is read, as the target does.
  ASSERT_TRUE(reader.readLine(status));
  EXPECT_EQ(reader.readPart(picture, nullptr), long(scanned.size()));
  EXPECT_EQ(reader.readPart(picture, nullptr), long(small.size()));
  writeSeeds("fuzz_mjpeg_parts", seeds);
}

TEST(FuzzSeedCorpusTest, WebSocketMessages) {
  using kestrova::media::WebSocketProtocol;
  // An HEVC key frame that repeats its parameter block: kind 0 with the
  // block wanted (lowest bit) and its length (the next byte), the four
  // header bytes, the sets, 00 00 00 01 and the slice.
  std::vector<uint8_t> const sets = {0x40, 0x01, 0x0c, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0xc1};
  // The sets are 18 bytes long, so the message begins 01 12 00 00 00. The length has a single
  // byte, which limits this form to 255 bytes of sets.
  std::vector<uint8_t> hevc = {1, uint8_t(sets.size()), 0, 0, 0};
  hevc = hevc + sets + std::vector<uint8_t>{0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x11};
  // The first five bytes are zero, so no parameter block is announced and the slice follows at
  // once, without a start code.
  std::vector<uint8_t> slice = {0, 0, 0, 0, 0, 0x65, 0x88, 0x84, 0x00};
  std::vector<TextSeed> seeds = {
      {"init_answer_h264", bytes("{\"mime\":\"video/mp4; codecs=avc1\",\"vconf\":\"AAAAAWdCAB6pQ==\",\"aconf\":\"EYg=\"}")},
      {"init_answer_hevc", bytes("{\"mime\":\"video/x-hevc\",\"vconf\":\"AAAAAUABDAH/\"}")},
      {"init_answer_jpeg", bytes("{\"mime\":\"video/x-jpeg\"}")},
      {"error", bytes("{\"error\":{\"code\":3,\"text\":\"no such camera\"}}")},
      {"pts", bytes("{\"pts\":\"20261216103012.5\"}")},
      {"metadata", bytes("{\"pts\":\"20261216103012\",\"metadata\":[{\"pts\":\"20261216103012\",\"list\":{\"a\":1}},"
                         "{\"pts\":\"20261216103013.250\",\"list\":{\"b\":2}}]}")},
      {"end_of_archive", bytes("{\"event\":\"EOA\"}")},
      {"hevc_key_frame", hevc},
      {"video_slice", slice},
      {"stream_url", bytes("ws://user@127.0.0.1:8080/stream?objid=12&ticket=abc&speed=2&startTime=20261216103000&"
                           "endTime=20261216103100&cloud=1&storeMode=1")},
      // Nesting past the JSON reader's depth limit, on which it throws.
      {"nested_arrays", bytes("{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + "}")},
      {"nested_metadata_unclosed", bytes("{\"metadata\":[{\"pts\":\"20261216103012\",\"list\":" + std::string(1200, '{'))},
  };
  // The JSON is parsed in a lambda so that its own success is checked, with the reader's error
  // text, before the event is built from it. Seed 5 is the one with two metadata entries.
  WebSocketProtocol::Event event = WebSocketProtocol::parseEvent(
      [&] {
        Json::Value v;
        std::string errors;
        EXPECT_TRUE(WebSocketProtocol::parseJson(seeds[5].bytes.data(), seeds[5].bytes.size(), v, errors)) << errors;
        return v;
      }(),
      timeval{0, 0});
  EXPECT_TRUE(event.hasPts);
  EXPECT_EQ(event.metadata.size(), 2u);
  // The sets in the message lack a start code in front of the first one, while this block has it:
  // 22 bytes against 18.
  std::vector<uint8_t> block = std::vector<uint8_t>{0, 0, 0, 1} + sets;
  EXPECT_TRUE(WebSocketProtocol::splitVideo(hevc.data(), hevc.size(), block).hasParameterSets);
  EXPECT_EQ(WebSocketProtocol::parseUrl(std::string(seeds[9].bytes.begin(), seeds[9].bytes.end())).port, 8080);
  // These are the two deeply nested seeds. The parser has to turn the reader's exception into a
  // false result with a message; an exception that escaped would fail the test as well.
  for (size_t i : {size_t(10), size_t(11)}) {
    Json::Value v;
    std::string errors;
    EXPECT_FALSE(WebSocketProtocol::parseJson(seeds[i].bytes.data(), seeds[i].bytes.size(), v, errors)) << seeds[i].name;
    EXPECT_FALSE(errors.empty()) << seeds[i].name;
  }
  writeSeeds("fuzz_websocket_messages", seeds);
}

TEST(FuzzSeedCorpusTest, WebSocketFrames) {
  using kestrova::media::WebSocketFrameParser;
  // Limit 2^20, pieces of 7 bytes (0: all at once), then the stream.
  std::vector<uint8_t> const answer = bytes(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // Builds a frame without a mask, as a server sends it. Payloads below 126 bytes put their length
  // in one byte; longer ones use the marker 127 and eight bytes, high byte first. 300 becomes 7F,
  // six zero bytes, 01 2C. The 16-bit form is not produced.
  auto frame = [](uint8_t first, std::vector<uint8_t> const& payload) {
    std::vector<uint8_t> f = {first};
    if (payload.size() < 126) {
      f.push_back(uint8_t(payload.size()));
    } else {
      f.push_back(127);
      // Widened to 64 bits before shifting, since a shift of 56 is undefined on a 32-bit size_t.
      for (int shift = 56; shift >= 0; shift -= 8) f.push_back(uint8_t(uint64_t(payload.size()) >> shift));
    }
    return f + payload;
  };
  std::vector<uint8_t> const text = frame(0x81, bytes("{\"pts\":\"20261216103012\"}"));
  // One binary message in three fragments: 02 opens it, 00 continues it and 80 ends it. The ping
  // between them is allowed by the protocol and must not disturb the joining, which gives 5 + 2 +
  // 2 = 9 bytes.
  std::vector<uint8_t> const fragmented = frame(0x02, {0, 0, 0, 0, 0}) + frame(0x89, bytes("ping")) +
                                          frame(0x00, {0x65, 0x88}) + frame(0x80, {0x84, 0x00});
  std::vector<uint8_t> const large = frame(0x82, std::vector<uint8_t>(300, 7));
  // The payload of a close frame starts with a status code: 03 E8 is 1000, a normal closure.
  std::vector<uint8_t> const close = frame(0x88, std::vector<uint8_t>{0x03, 0xe8} + bytes("bye"));
  // The first two bytes of each seed are settings for the target. In the third seed the exponent 8
  // sets a limit of 256 bytes, which the 300-byte message exceeds. In the last one 0x81 is the
  // mask bit with a length of 1, followed by four key bytes and one byte of payload.
  std::vector<TextSeed> seeds = {
      {"upgrade_then_frames", std::vector<uint8_t>{20, 0} + answer + text + fragmented + large + close},
      {"frames_in_pieces", std::vector<uint8_t>{20, 7} + text + fragmented + large},
      {"past_the_limit", std::vector<uint8_t>{8, 0} + large + text},
      {"masked", std::vector<uint8_t>{20, 0, 0x82, 0x81, 1, 2, 3, 4, 5}},
  };
  // The well-formed stream reaches its close.
  WebSocketFrameParser parser(1 << 20);
  std::vector<uint8_t> const stream = text + fragmented + large + close;
  uint8_t const* data = stream.data();
  size_t length = stream.size();
  int messages = 0;
  WebSocketFrameParser::Event event;
  // The loop also ends when the input runs out, so the kind checked afterwards tells the two cases
  // apart: Close if the stream was followed to its end, NeedMore if the parser lost its way.
  while ((event = parser.next(data, length)).kind != WebSocketFrameParser::Kind::NeedMore) {
    if (event.kind == WebSocketFrameParser::Kind::Message) ++messages;
    if (event.kind == WebSocketFrameParser::Kind::Close) break;
  }
  EXPECT_EQ(event.kind, WebSocketFrameParser::Kind::Close);
  // The text, the joined fragments and the large frame; the ping does not count as a message.
  EXPECT_EQ(messages, 3);
  writeSeeds("fuzz_websocket_frames", seeds);
}

TEST(FuzzSeedCorpusTest, NetTexts) {
  // The answer uses bare newlines because the target cuts lines at them, and the query mixes '&'
  // with ';' since both are in one of the target's delimiter sets. Nothing is parsed here, so a
  // change in these formats would not fail this test.
  writeSeeds("fuzz_net_text", {
      {"time", bytes("20261216103012.250000")},
      {"time_without_fraction", bytes("19700101000000")},
      {"url", bytes("http://admin@10.0.0.5:8080/video.cgi?camera=1&resolution=640x480")},
      {"url_without_port", bytes("rtsp://host/live")},
      {"query", bytes("objid=7&s_time=1706709570&e_time=1706709660;direction=0")},
      {"http_answer", bytes("HTTP/1.1 200 OK\nSet-Cookie: PHPSESSID=abc123; path=/\nContent-Length: 4\n")},
  });
}

TEST(FuzzSeedCorpusTest, RecordingTags) {
  using kestrova::media::RecordingTags;
  RecordingTags::Metadata metadata = {{"Id", "7"}, {"Name", "Gate"}, {"AudioId", "8"}, {"AudioName", "Mic"},
                                      {"TimeZone", "+01:00"}, {"PTZ", "1"}, {"GeoLat", "48.1"},
                                      {"SystemName", "Site"}, {"Location", "North"}, {"Note", "n"}};
  // Must keep the order of the list in the tag target: the index found here becomes the selector
  // byte, so a different order would send a text to the wrong tag.
  char const* const targetTags[] = {"title", "comment", "copyright", "author", "genre"};
  std::vector<TextSeed> seeds;
  RecordingTags::Metadata read;
  // Turns what the writer produces into seeds and reads the same texts back, so the checks below
  // cover the whole round trip. A tag name outside the list above yields no seed.
  for (auto const& tag : RecordingTags::build(metadata, 1706709570)) {
    for (uint8_t i = 0; i < 5; ++i) {
      if (tag.first != targetTags[i]) continue;
      seeds.push_back({targetTags[i], picked(i, tag.second)});
      RecordingTags::read(tag.first, tag.second, read);
    }
  }
  seeds.push_back({"local_start", picked(0, "Start time (local): 2024/01/31 13:59:30\nEnd time (local): 2024/01/31")});
  writeSeeds("fuzz_mov_tags", seeds);
  // Five seeds from the written tags and the local start time. Another count means that the
  // writer's tag names and the list above no longer agree.
  EXPECT_EQ(seeds.size(), 6u);
  EXPECT_EQ(read["Name"], "Gate");
  // The start passed to build has to come back to the second after passing through the tag texts.
  EXPECT_EQ(RecordingTags::clipStart(read), 1706709570);
}

TEST(FuzzSeedCorpusTest, ConfigurationRecords) {
  using kestrova::media::ConfigurationRecord;
  // After the five leading bytes, the low five bits of E1 announce one sequence set, with length
  // 00 03 and its three bytes. Then 1 announces one picture set, with length 00 02 and its two
  // bytes.
  std::vector<uint8_t> const avcc = {1, 0x42, 0, 0x1e, 0xff, 0xe1, 0, 3, 0x67, 0x42, 0x00, 1, 0, 2, 0x68, 0xce};
  // The fixed part of an hvcC record is 23 bytes long. Its first byte is the version and its last
  // the number of arrays that follow, so 3 must match the arrays appended below.
  std::vector<uint8_t> hvcc(23, 0);
  hvcc[0] = 1;
  hvcc[22] = 3;
  // Each array has a type byte, a 16-bit count of units, and then each unit after its 16-bit
  // length. The third array holds two units, of 2 bytes and 1 byte, which takes the reader through
  // its inner loop more than once.
  hvcc = hvcc + std::vector<uint8_t>{0x20, 0, 1, 0, 2, 0x40, 0x01, 0x21, 0, 1, 0, 3, 0x42, 0x01, 0x01,
                                     0x22, 0, 2, 0, 2, 0x44, 0x01, 0, 1, 0xc1};
  EXPECT_FALSE(ConfigurationRecord::avccToParameterSets(avcc.data(), avcc.size()).empty());
  // The four units hold 2 + 3 + 2 + 1 = 8 bytes, so expecting 20 also fixes how much the
  // conversion adds around them.
  EXPECT_EQ(ConfigurationRecord::hvccToParameterSets(hvcc.data(), hvcc.size()).size(), 20u);
  // The target looks at the lowest bit of the selector: 0 for avcC, 1 for hvcC. In the last seed
  // the set's length is FF FF, 65535 bytes, with a single byte left.
  writeSeeds("fuzz_configuration_record", {
      {"avcc", std::vector<uint8_t>{0} + avcc},
      {"hvcc", std::vector<uint8_t>{1} + hvcc},
      {"hvcc_in_start_code_form", std::vector<uint8_t>{1, 0, 0, 0, 1, 0x40, 1, 2, 3}},
      {"avcc_lengths_past_the_end", std::vector<uint8_t>{0, 1, 0x42, 0, 0x1e, 0xff, 0xe1, 0xff, 0xff, 0x67}},
  });
}

// The selectors depend on the order of the URL list in the REST target, and nothing here checks
// that they agree.
TEST(FuzzSeedCorpusTest, RestAnswers) {
  // The first byte is the index of the request in the target's list (a
  // JSON content type below 15; 0x20 and up give none or another type).
  std::vector<TextSeed> seeds = {
      {"login_info", picked(0, R"({"loginInfo": {"encryptionKey": "K1"}})")},
      {"login", picked(1, R"({"code": 200, "info": {"role": {"obj": "7"}}, "DEFAULT_ROLE": "9"})")},
      {"resource_tree", picked(2, R"({"role": {"obj": "1"},
        "roles": {"a": {"obj": "1", "name": "Admin", "description": "All"}},
        "sets": {"s": {"obj": "50", "name": "Lobby", "objects": ["11", "12"]}},
        "objects": {"11": {"obj": "11", "name": "Door", "otype": "camera", "attributes": {"NAME": "Door"}},
                    "12": {"obj": "12", "name": "Hall", "protected": "1"}}})")},
      {"objects_with_attributes",
       picked(3, R"({"list": [{"obj": "11", "otype": "camera", "subtype": 4, "attributes": {"NAME": "Gate"}}]})")},
      {"sets", picked(4, R"({"list": [{"obj": "1", "name": "Lobby"}]})")},
      {"roles", picked(5, R"({"code": 200, "error": "", "list": [{"obj": "1", "name": "Admin"}]})")},
      {"events", picked(6, R"([{"eventId": "77", "message": "Motion", "note": 5, "from": 1700000000000,
        "when": 1700000001500, "to": 1700003600999, "source": 12.9, "priority": "high",
        "object": {"objId": "11"}, "tagList": [3, 7, 12]}, {"EVENTID": "78", "from": 1700000000000}])")},
      {"media_url", picked(7, R"({"url": "rtsp://h/x"})")},
      {"snapshot", picked(8, R"({"image": "AAECAw=="})")},
      {"add_object", picked(9, R"({"obj": "1234"})")},
      {"server_info", picked(13, R"({"section": {"info": {"version": "5.1", "build": 77}}})")},
      {"server_error", picked(14, R"({"code": 403, "error": "Denied"})")},
      {"html", picked(0x70, "<html>x</html>")},
      {"no_content_type", picked(0x20, "{}")},
  };
  ks_result_t* result = ks_result_new(0, "No error");
  // Seed 2 goes in without its selector byte, hence the + 1 and - 1, and with the shape and URL
  // that selector 2 gives in the target.
  KS_Answer_Parser::parse(KS_Answer_Shape::ResourceTree, "http://127.0.0.1:1/api/call/getResourceTree",
                          "application/json", 200, "HTTP/1.1 200 OK",
                          std::string_view(reinterpret_cast<char const*>(seeds[2].bytes.data()) + 1,
                                           seeds[2].bytes.size() - 1),
                          result);
  EXPECT_EQ(result->code, 0) << result->message;
  EXPECT_TRUE(result->data != nullptr);  // the record is packed: no reference to its members
  ks_result_free(result);
  writeSeeds("fuzz_rest_answer", seeds);
}

TEST(FuzzSeedCorpusTest, XmlAnswers) {
  // The first byte's lowest bit: the values of the answer before are cleared.
  std::vector<TextSeed> seeds = {
      {"ok", picked(1, "<RESULT STATUS=\"OK\"/>")},
      {"failed", picked(0, "<RESULT STATUS=\"FAILED\" MESSAGE=\"bad\"/>")},
      {"roles_of_the_user", picked(1, "<A><STATUS VALUE=\"OK\"/><USER ID=\"u7\" NAME=\"alice\"/>"
                                      "<ROLE ID=\"r1\" NAME=\"Admin\"/><ROLE ID=\"r2\" NAME=\"Guard\"/></A>")},
      {"sets_of_the_role", picked(0, "<A><STATUS VALUE=\"OK\"/><SET ID=\"s1\" NAME=\"Lobby%2FEast\"/>"
                                     "<OBJ ID=\"11\" NAME=\"Door\"/></A>")},
      {"params", picked(1, "<A><STATUS VALUE=\"OK\"/><PARAM NAME=\"ENCRYPTIONKEY\" VALUE=\"xyz\"/>"
                           "<PARAM NAME=\"VERSION\" VALUE=\"5.2\"/></A>")},
      {"unclosed", picked(0, "<A><STATUS VALUE=\"OK\"/>")},
  };
  kestrova::client::ClientSessionState state;
  // This is the seed named params, not the one named ok, so the check runs over an answer that
  // carries values besides its status.
  std::vector<uint8_t> const& ok = seeds[4].bytes;
  EXPECT_EQ(kestrova::client::parseXmlAnswer(state, std::string_view(reinterpret_cast<char const*>(ok.data()) + 1,
                                                                     ok.size() - 1), true)
                .code,
            0);
  writeSeeds("fuzz_xml_answer", seeds);
}

TEST(FuzzSeedCorpusTest, RtspAndTunnelAnswers) {
  namespace T = RTSPClientText;
  // No selector byte here: the target takes the whole input as server text.
  std::vector<TextSeed> seeds = {
      {"tunnel_get_answer", bytes("HTTP/1.0 200 OK\r\nServer: front\r\nTunnel: 42\r\n"
                                  "Content-Type: application/x-rtsp-tunnelled\r\n\r\n")},
      {"tunnel_refused", bytes("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")},
      {"setup_answer_older_transport",
       bytes("RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 12345678;timeout=60\r\nTunnel: 7\r\n"
             "Transport: RTP/AVP;unicast;source=10.0.0.5;server_port=6970-6971;interleaved=0-1\r\n\r\n")},
      {"play_request_through_the_tunnel",
       bytes("PLAY rtsp://h/s RTSP/1.0\r\nCSeq: 5\r\nSession: 12345678\r\nRange: npt=0.000-\r\n\r\n")},
      {"describe_answer",
       bytes("RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
             "Content-Base: rtsp://u:p@h:8554/s/\r\nContent-Length: 12\r\n\r\nv=0\r\ns=x\r\n")},
  };
  EXPECT_EQ(T::parseTunnelHeader(std::string_view(reinterpret_cast<char const*>(seeds[0].bytes.data()),
                                                  seeds[0].bytes.size())),
            42);
  // The transport line of the third seed without its interleaved part, so recognition must rest on
  // the fields before it.
  EXPECT_TRUE(T::olderTransport("Transport: RTP/AVP;unicast;source=10.0.0.5;server_port=6970-6971").recognised);
  writeSeeds("fuzz_rtsp_client_text", seeds);
}

}  // namespace
