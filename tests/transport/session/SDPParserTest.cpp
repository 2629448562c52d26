/*
 * Feeds SDP text to SDPParser and checks the session and media fields it fills in, as well as
 * which inputs it rejects. Descriptions expected to parse mostly go through one helper, which also
 * hands each text on as a fuzz seed. The table of transports and malformed lines calls the parser
 * directly, so that it can expect failure, and the range table calls parseRange without any SDP
 * around it.
 */
#include "transport/session/SDPParser.h"

#include "fuzz/FuzzSeeds.h"

#include <gtest/gtest.h>

namespace {

// The check is EXPECT, not ASSERT, because a fatal gtest assertion can't be used in a function
// that returns a value. After a failed parse the caller therefore still gets the description, in
// whatever state the parser left it.
SDPSessionDescription parseOk(std::string const& text) {
  // One counter serves all tests in the process, so seeds are named sdp0, sdp1 and so on in call
  // order. An added call shifts the names of those after it.
  static int seed = 0;
  writeFuzzSeed("fuzz_sdp_parser", "sdp" + std::to_string(seed++), std::vector<uint8_t>(text.begin(), text.end()));
  SDPSessionDescription sdp;
  std::string error;
  EXPECT_TRUE(SDPParser::parse(text, sdp, error)) << error;
  return sdp;
}

TEST(SDPParser, ReadsSessionAndMediaLevelFields) {
  auto sdp = parseOk(
      "v=0\r\n"
      "o=- 1 1 IN IP4 10.0.0.1\r\n"
      "s=Camera 7\r\n"
      "i=front door\r\n"
      "c=IN IP4 239.1.2.3/16\r\n"
      "t=0 0\r\n"
      "a=control:*\r\n"
      "a=range:npt=0-125.5\r\n"
      "a=type:broadcast\r\n"
      "m=video 5000 RTP/AVP 96\r\n"
      "b=AS:2000\r\n"
      "a=rtpmap:96 h264/90000\r\n"
      "a=fmtp:96 packetization-mode=1; Sprop-Parameter-Sets=Z0IAH5WoFAFuQA==,aM48gA==;profile-level-id=42001f\r\n"
      "a=control:trackID=1\r\n"
      "m=audio 0 RTP/AVP 97\r\n"
      "c=IN IP4 127.0.0.5\r\n"
      "a=rtpmap:97 MPEG4-GENERIC/16000/2\r\n"
      "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1410;sizeLength=13;indexLength=3;indexDeltaLength=3\r\n"
      "a=range:npt=1.25-\r\n"
      "a=control:rtsp://10.0.0.1/cam/trackID=2\r\n");
  EXPECT_EQ(sdp.sessionName, "Camera 7");
  EXPECT_EQ(sdp.sessionDescription, "front door");
  EXPECT_EQ(sdp.connectionEndpointName, "239.1.2.3");
  // Attributes belong to the session only until the first m= line, so the later control and range
  // lines of the two media must leave these values alone.
  EXPECT_EQ(sdp.controlPath, "*");
  EXPECT_EQ(sdp.mediaSessionType, "broadcast");
  EXPECT_DOUBLE_EQ(sdp.playStartTime, 0.0);
  EXPECT_DOUBLE_EQ(sdp.playEndTime, 125.5);
  ASSERT_EQ(sdp.media.size(), 2u);

  auto const& video = sdp.media[0];
  EXPECT_EQ(video.mediumName, "video");
  EXPECT_EQ(video.clientPortNum, 5000);
  EXPECT_EQ(video.protocolName, "RTP");
  EXPECT_EQ(video.rtpPayloadFormat, 96);
  // The codec name is upper-cased: the rtpmap says h264.
  EXPECT_EQ(video.codecName, "H264");
  EXPECT_EQ(video.rtpTimestampFrequency, 90000u);
  // An rtpmap without a third part means one channel.
  EXPECT_EQ(video.numChannels, 1u);
  EXPECT_EQ(video.bandwidth, 2000u);
  EXPECT_EQ(video.controlPath, "trackID=1");
  // Video has no c= line and inherits the session address, with the /16 suffix cut off. Audio has
  // its own and overrides it.
  EXPECT_EQ(video.connectionEndpointName, "239.1.2.3");
  // Keys are stored in lower case while values keep theirs, since base64 is case-sensitive. Only
  // the first "=" separates key from value, so the "==" padding survives.
  EXPECT_EQ(video.formatParameters.at("sprop-parameter-sets"), "Z0IAH5WoFAFuQA==,aM48gA==");
  EXPECT_EQ(video.formatParameters.at("packetization-mode"), "1");

  auto const& audio = sdp.media[1];
  EXPECT_EQ(audio.codecName, "MPEG4-GENERIC");
  EXPECT_EQ(audio.rtpTimestampFrequency, 16000u);
  EXPECT_EQ(audio.numChannels, 2u);
  EXPECT_EQ(audio.connectionEndpointName, "127.0.0.5");
  EXPECT_EQ(audio.formatParameters.at("config"), "1410");
  EXPECT_EQ(audio.formatParameters.at("mode"), "AAC-hbr");
  EXPECT_EQ(audio.formatParameters.at("sizelength"), "13");
  EXPECT_EQ(audio.formatParameters.at("indexlength"), "3");
  EXPECT_EQ(audio.formatParameters.at("indexdeltalength"), "3");
  EXPECT_DOUBLE_EQ(audio.playStartTime, 1.25);
  // An open-ended range such as "1.25-" reports its end as 0.
  EXPECT_DOUBLE_EQ(audio.playEndTime, 0.0);
  EXPECT_EQ(audio.controlPath, "rtsp://10.0.0.1/cam/trackID=2");
}

TEST(SDPParser, StaticPayloadTypesNameTheirCodecWithoutRtpmap) {
  struct Case {
    int payload;
    char const* codec;
    unsigned frequency;
    unsigned channels;
  } cases[] = {
      {0, "PCMU", 8000, 1}, {8, "PCMA", 8000, 1}, {10, "L16", 44100, 2}, {11, "L16", 44100, 1},
      {14, "MPA", 90000, 1}, {26, "JPEG", 90000, 1}, {32, "MPV", 90000, 1}, {33, "MP2T", 90000, 1},
  };
  for (auto const& c : cases) {
    // The medium is audio even for video types such as 26 and 32, so the lookup has to go by
    // payload number alone.
    auto sdp = parseOk("v=0\nm=audio 0 RTP/AVP " + std::to_string(c.payload) + "\n");
    ASSERT_EQ(sdp.media.size(), 1u);
    EXPECT_EQ(sdp.media[0].codecName, c.codec) << c.payload;
    EXPECT_EQ(sdp.media[0].rtpTimestampFrequency, c.frequency) << c.payload;
    EXPECT_EQ(sdp.media[0].numChannels, c.channels) << c.payload;
  }
  // An rtpmap overrides the static table; a dynamic type without one stays unnamed.
  auto sdp = parseOk("v=0\nm=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/16000\nm=video 0 RTP/AVP 100\n");
  EXPECT_EQ(sdp.media[0].rtpTimestampFrequency, 16000u);
  EXPECT_EQ(sdp.media[1].codecName, "");
  EXPECT_EQ(sdp.media[1].rtpTimestampFrequency, 0u);
}

TEST(SDPParser, IgnoresAttributesOfOtherPayloadTypes) {
  auto sdp = parseOk("v=0\nm=video 0 RTP/AVP 96 97\na=rtpmap:97 JPEG/90000\na=fmtp:97 a=b\n"
                     "a=rtpmap:96 MP4V-ES/90000\na=fmtp:96 config=000001B0;profile-level-id=1\n");
  EXPECT_EQ(sdp.media[0].codecName, "MP4V-ES");
  // The lines for 97 come first, so a parser that let the last rtpmap win would still pass the
  // codec check. This one catches parameters taken from the wrong payload type.
  EXPECT_EQ(sdp.media[0].formatParameters.count("a"), 0u);
  EXPECT_EQ(sdp.media[0].formatParameters.at("config"), "000001B0");
}

TEST(SDPParser, TransportsAndMalformedLines) {
  // An unsupported transport such as RTP/SAVP drops that medium along with its attributes, but the
  // parse succeeds. A missing format, port 70000, payload type 128 or a line that isn't SDP fails
  // the whole parse. The last two fields count only when ok is true.
  struct Case {
    char const* text;
    bool ok;
    size_t media;
    char const* protocol;
  } cases[] = {
      {"v=0\nm=video 1554 RAW/RAW/UDP 33\n", true, 1, "UDP"},
      {"v=0\nm=video 0 UDP 33\n", true, 1, "UDP"},
      {"v=0\nm=video 0/2 RTP/AVP 96\n", true, 1, "RTP"},
      {"v=0\nm=video 0 RTP/SAVP 96\na=rtpmap:96 H264/90000\nm=audio 0 RTP/AVP 0\n", true, 1, "RTP"},
      {"v=0\nm=video 0 TCP/RTP/AVP 96\n", true, 0, ""},
      {"v=0\nm=video 0 RTP/AVP\n", false, 0, ""},
      {"v=0\nm=video 70000 RTP/AVP 96\n", false, 0, ""},
      {"v=0\nm=video 0 RTP/AVP 128\n", false, 0, ""},
      {"v=0\nthis is not sdp\n", false, 0, ""},
      {"", true, 0, ""},
      {"v=0\r\n\r\n\r\nm=video 0 RTP/AVP 26", true, 1, "RTP"},
  };
  for (auto const& c : cases) {
    SDPSessionDescription sdp;
    std::string error;
    ASSERT_EQ(SDPParser::parse(c.text, sdp, error), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    ASSERT_EQ(sdp.media.size(), c.media) << c.text;
    // Accepted rows may have no media, and back() on an empty vector is undefined.
    if (c.media > 0) {
      EXPECT_EQ(sdp.media.back().protocolName, c.protocol) << c.text;
    }
  }
}

TEST(SDPParser, RangeValues) {
  struct Case {
    char const* text;
    bool ok;
    double start;
    double end;
  } cases[] = {
      {"npt=0-", true, 0, 0},          {"npt=10.5-20", true, 10.5, 20}, {"npt = 3 - 4", true, 3, 4},
      {"npt=now-", false, 0, 0},       {"clock=20230101T000000Z-", false, 0, 0},
      {"npt=5", false, 0, 0},          {"npt=1-x", true, 1, 0},
  };
  for (auto const& c : cases) {
    // No accepted row expects -1, so these values show that parseRange writes both outputs. For
    // "1-x" the unreadable end must become 0.
    double start = -1, end = -1;
    ASSERT_EQ(SDPParser::parseRange(c.text, start, end), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(start, c.start) << c.text;
      EXPECT_DOUBLE_EQ(end, c.end) << c.text;
    }
  }
}

TEST(SDPParser, ConnectionLinesOfBothFamilies) {
  auto sdp = parseOk("v=0\nc=IN IP6 ff15::101\nm=video 0 RTP/AVP 26\nc=bogus\nm=audio 0 RTP/AVP 0\nc=IN IP4 1.2.3.4/127/3\n");
  EXPECT_EQ(sdp.connectionEndpointName, "ff15::101");
  EXPECT_EQ(sdp.media[0].connectionEndpointName, "ff15::101");
  EXPECT_EQ(sdp.media[1].connectionEndpointName, "1.2.3.4");
}

}  // namespace
