#include "transport/rtsp/RTSPClientText.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace T = RTSPClientText;

TEST(RTSPClientTextTest, SplitsRtspUrls) {
  struct Case {
    std::string url;
    const char* error;
    std::string host;
    uint16_t port;
    std::string suffix;
  };
  const std::string host99(99, 'h');
  const std::string host100(100, 'h');
  const std::vector<Case> cases = {
      {"rtsp://user:pw@host/x", nullptr, "host", 554, "/x"},
      {"rtsp://host/a@b", nullptr, "host", 554, "/a@b"},
      {"RTSP://Cam:8554/live/1", nullptr, "Cam", 8554, "/live/1"},
      {"rtsp://host", nullptr, "host", 554, ""},
      {"rtsp://u:p@w@host:1/", nullptr, "w@host", 1, "/"},
      {"rtsp://host:65535", nullptr, "host", 65535, ""},
      {"rtsp://" + host99 + "/", nullptr, host99, 554, "/"},
      {"rtsp://" + host100 + "/", "URL is too long", "", 0, ""},
      {"rtsp://host:0/", "Bad port number", "", 0, ""},
      {"rtsp://host:65536/", "Bad port number", "", 0, ""},
      {"rtsp://host:99999999999999999999/", "Bad port number", "", 0, ""},
      {"rtsp://host:/x", "No port number follows ':'", "", 0, ""},
      {"http://host/x", "URL is not of the form \"rtsp://\"", "", 0, ""},
      {"rtsp:/", "URL is not of the form \"rtsp://\"", "", 0, ""},
  };
  for (const auto& c : cases) {
    std::string host;
    uint16_t port = 0;
    std::string_view suffix;
    const char* error = T::splitRtspUrl(c.url, host, port, suffix);
    if (c.error != nullptr) {
      ASSERT_NE(error, nullptr) << c.url;
      EXPECT_STREQ(error, c.error) << c.url;
      continue;
    }
    ASSERT_EQ(error, nullptr) << c.url << ": " << error;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(suffix, c.suffix) << c.url;
  }
}

TEST(RTSPClientTextTest, TakesCredentialsFromUserInformation) {
  struct Case {
    const char* url;
    bool found;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"rtsp://user:pw@host/x", true, "user", "pw"},
      {"rtsp://user@host/x", true, "user", ""},
      {"RTSP://a:b:c@host", true, "a", "b:c"},
      {"rtsp://:pw@host", true, "", "pw"},
      {"rtsp://host/a@b", false, "", ""},
      {"rtsp://host:554/x", false, "", ""},
      {"http://user:pw@host/", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string user = "unset", password = "unset";
    EXPECT_EQ(T::urlCredentials(c.url, user, password), c.found) << c.url;
    if (!c.found) continue;
    EXPECT_EQ(user, c.user) << c.url;
    EXPECT_EQ(password, c.password) << c.url;
  }
}

TEST(RTSPClientTextTest, BuildsSessionAndSubsessionUrls) {
  EXPECT_EQ(T::sessionUrl("*", "rtsp://h/base/"), "rtsp://h/base/");
  EXPECT_EQ(T::sessionUrl("", "rtsp://h/base/"), "rtsp://h/base/");
  EXPECT_EQ(T::sessionUrl("rtsp://h/s", "rtsp://h/base/"), "rtsp://h/s");

  struct Case {
    const char *session, *control, *joined;
  };
  const Case cases[] = {
      {"rtsp://h/base/", "trackID=1", "rtsp://h/base/trackID=1"},
      {"rtsp://h/base", "trackID=1", "rtsp://h/base/trackID=1"},
      {"rtsp://h/base", "/trackID=1", "rtsp://h/base/trackID=1"},
      {"rtsp://h/base", "rtsp://other/t1", "rtsp://other/t1"},
      {"rtsp://h/base", "a/b:c", "rtsp://h/base/a/b:c"},
      {"", "stream=0", "/stream=0"},
      {"rtsp://h/base", "", "rtsp://h/base/"},
  };
  for (const auto& c : cases) {
    std::string_view prefix, separator, suffix;
    T::subsessionUrlParts(c.session, c.control, prefix, separator, suffix);
    EXPECT_EQ(std::string(prefix) + std::string(separator) + std::string(suffix), c.joined)
        << c.session << " + " << c.control;
  }
}

TEST(RTSPClientTextTest, RequestTextsAreByteExact) {
  const std::string agent = T::userAgentHeader("KS_MediaPlayer");
  EXPECT_EQ(agent, "User-Agent: KS_MediaPlayer\r\n");
  EXPECT_EQ(T::userAgentHeader(""), "User-Agent: \r\n");
  const std::string auth = "Authorization: Basic dTpw\r\n";
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {T::optionsRequest("rtsp://h/s", 1, agent),
       "OPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: KS_MediaPlayer\r\n\r\n"},
      {T::describeRequest("rtsp://u:p@h/s", 2, false, "", agent),
       "DESCRIBE rtsp://u:p@h/s RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n"
       "User-Agent: KS_MediaPlayer\r\n\r\n"},
      {T::describeRequest("rtsp://h/s", 3, true, auth, agent),
       "DESCRIBE rtsp://h/s RTSP/1.0\r\nCSeq: 3\r\n"
       "Accept: application/x-rtsp-mh, application/sdp\r\nAuthorization: Basic dTpw\r\n"
       "User-Agent: KS_MediaPlayer\r\n\r\n"},
      {T::announceRequest("rtsp://h/s", 4, auth, "v=0\r\n"),
       "ANNOUNCE rtsp://h/s RTSP/1.0\r\nCSeq: 4\r\nContent-Type: application/sdp\r\n"
       "Authorization: Basic dTpw\r\nContent-length: 5\r\n\r\nv=0\r\n"},
      {T::setupRequest("rtsp://h/s", "/", "track1", false, 5,
                       T::setupTransportHeader(false, false, false, false, 5000), "", "", agent),
       "SETUP rtsp://h/s/track1 RTSP/1.0\r\nCSeq: 5\r\n"
       "Transport: RTP/AVP;unicast;client_port=5000-5001\r\nUser-Agent: KS_MediaPlayer\r\n\r\n"},
      {T::setupRequest("rtsp://h/s", "/", "track2", false, 6,
                       T::setupTransportHeader(false, true, false, false, 2),
                       T::sessionHeader("ABC"), auth, agent),
       "SETUP rtsp://h/s/track2 RTSP/1.0\r\nCSeq: 6\r\n"
       "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: ABC\r\n"
       "Authorization: Basic dTpw\r\nUser-Agent: KS_MediaPlayer\r\n\r\n"},
      {T::setupRequest("rtsp://h/s", "/", "track1", true, 7,
                       T::setupTransportHeader(true, false, true, true, 6000), "", "", agent),
       "SETUP rtsp://h/s/ RTSP/1.0\r\nCSeq: 7\r\n"
       "Transport: RAW/RAW/UDP;multicast;mode=receive;client_port=6000-6001\r\n"
       "User-Agent: KS_MediaPlayer\r\n\r\n"},
      {T::playRequest("rtsp://h/s/", 8, "ABC", T::scaleHeader(1, 1), T::rangeHeader(0, -1), "",
                      agent),
       "PLAY rtsp://h/s/ RTSP/1.0\r\nCSeq: 8\r\nSession: ABC\r\nRange: npt=0.000-\r\n"
       "User-Agent: KS_MediaPlayer\r\n\r\n"},
      {T::playRequest("rtsp://h/s/", 9, "ABC", T::scaleHeader(1, 2), T::rangeHeader(1.5, 20.25),
                      auth, agent),
       "PLAY rtsp://h/s/ RTSP/1.0\r\nCSeq: 9\r\nSession: ABC\r\nScale: 2.000000\r\n"
       "Range: npt=1.500-20.250\r\nAuthorization: Basic dTpw\r\nUser-Agent: KS_MediaPlayer\r\n"
       "\r\n"},
      {T::playRequest("rtsp://h/s/", 10, "ABC", T::scaleHeader(0.5f, 1), T::rangeHeader(-1, -1),
                      "", agent),
       "PLAY rtsp://h/s/ RTSP/1.0\r\nCSeq: 10\r\nSession: ABC\r\nScale: 1.000000\r\n"
       "User-Agent: KS_MediaPlayer\r\n\r\n"},
      {T::pauseRequest("rtsp://h/s/", 11, "ABC", "", agent),
       "PAUSE rtsp://h/s/ RTSP/1.0\r\nCSeq: 11\r\nSession: ABC\r\n"
       "User-Agent: KS_MediaPlayer\r\n\r\n"},
      {T::recordRequest("rtsp://h/s/t1", 12, "ABC", "", agent),
       "RECORD rtsp://h/s/t1 RTSP/1.0\r\nCSeq: 12\r\nSession: ABC\r\nRange: npt=0-\r\n"
       "User-Agent: KS_MediaPlayer\r\n\r\n"},
      {T::setParameterRequest("rtsp://h/s", 13, "ABC", "", agent, "videoSpeed", "2.000000"),
       "SET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 13\r\nSession: ABC\r\n"
       "User-Agent: KS_MediaPlayer\r\nvideoSpeed: 2.000000\r\n\r\n"},
      {T::teardownRequest("rtsp://h/s/", 14, "ABC", auth, agent),
       "TEARDOWN rtsp://h/s/ RTSP/1.0\r\nCSeq: 14\r\nSession: ABC\r\n"
       "Authorization: Basic dTpw\r\nUser-Agent: KS_MediaPlayer\r\n\r\n"},
      {T::tunnelGetRequest("/s", agent, "0123456789abcdef0123456"),
       "GET /s HTTP/1.0\r\nUser-Agent: KS_MediaPlayer\r\n"
       "x-sessioncookie: 0123456789abcdef0123456\r\nAccept: application/x-rtsp-tunnelled\r\n"
       "Pragma: no-cache\r\nCache-Control: no-cache\r\n\r\n"},
      {T::tunnelPostRequest("/s", agent, "0123456789abcdef0123456"),
       "POST /s HTTP/1.0\r\nUser-Agent: KS_MediaPlayer\r\n"
       "x-sessioncookie: 0123456789abcdef0123456\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
       "Pragma: no-cache\r\nCache-Control: no-cache\r\nContent-Length: 32767\r\n"
       "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n"},
      {T::digestAuthorization("u", "R", "N", "rtsp://h/s", "0123"),
       "Authorization: Digest username=\"u\", realm=\"R\", nonce=\"N\", uri=\"rtsp://h/s\", "
       "response=\"0123\"\r\n"},
      {T::setupTransportHeader(false, true, false, true, 254),
       "Transport: RTP/AVP/TCP;unicast;mode=receive;interleaved=254-255\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(RTSPClientTextTest, FindsTheEndOfAHeader) {
  EXPECT_EQ(T::headerEnd("RTSP/1.0 200 OK\r\n\r\nbody"), 19u);
  EXPECT_EQ(T::headerEnd("\r\n\r\nRTSP/1.0 200 OK\r\n\r\n"), 23u);
  EXPECT_EQ(T::headerEnd("RTSP/1.0 200 OK\n\n"), T::npos);
  EXPECT_EQ(T::headerEnd("RTSP/1.0 200 OK\r\nCSeq: 1\r\n"), T::npos);
  EXPECT_EQ(T::headerEnd("\r\n\r\n"), T::npos);
}

TEST(RTSPClientTextTest, SplitsLinesInPlaceAndInViews) {
  char text[] = "a\r\nb\rc\nd\n\ne\r\n\r\nf";
  std::vector<std::string> lines;
  char* line = text;
  while (line != nullptr) {
    char* next = T::nextLine(line);
    lines.push_back(line);
    line = next;
  }
  const std::vector<std::string> expected = {"a", "b", "c", "d", "e", "", "f"};
  EXPECT_EQ(lines, expected);

  std::string_view rest = "a\r\nb\rc\nd\n\ne\r\n\r\nf";
  std::vector<std::string> viewed;
  std::string_view one;
  while (T::takeLine(rest, one)) viewed.emplace_back(one);
  EXPECT_EQ(viewed, expected);
}

TEST(RTSPClientTextTest, ParsesStatusCodes) {
  unsigned code = 0;
  EXPECT_TRUE(T::statusCode("RTSP/1.0 200 OK", code));
  EXPECT_EQ(code, 200u);
  EXPECT_TRUE(T::statusCode("HTTP/1.1   454 Session Not Found", code));
  EXPECT_EQ(code, 454u);
  EXPECT_TRUE(T::statusCode("XYZ 302", code));
  EXPECT_EQ(code, 302u);
  EXPECT_FALSE(T::statusCode("RTSP/1.0 OK", code));
  EXPECT_FALSE(T::statusCode("RTSP/1.0", code));
  EXPECT_FALSE(T::statusCode("", code));
}

TEST(RTSPClientTextTest, ReadsAuthenticationChallenges) {
  struct Case {
    const char* line;
    T::Challenge kind;
    const char *realm, *nonce;
  };
  const Case cases[] = {
      {"WWW-Authenticate: Digest realm=\"Cams\", nonce=\"a1b2\"", T::Challenge::digest, "Cams",
       "a1b2"},
      {"WWW-Authenticate: Digest realm=\"R\",nonce=\"N\"", T::Challenge::digest, "R", "N"},
      {"WWW-Authenticate: Basic realm=\"Cams\"", T::Challenge::basic, "Cams", ""},
      {"WWW-Authenticate: Digest nonce=\"N\", realm=\"R\"", T::Challenge::none, "", ""},
      {"www-authenticate: Basic realm=\"Cams\"", T::Challenge::none, "", ""},
      {"WWW-Authenticate: Basic realm=\"\"", T::Challenge::none, "", ""},
      {"WWW-Authenticate: Digest realm=\"R\", nonce=\"\"", T::Challenge::none, "", ""},
      {"WWW-Authenticate: Basic realm=\"unterminated", T::Challenge::basic, "unterminated", ""},
  };
  for (const auto& c : cases) {
    std::string realm, nonce = "old";
    EXPECT_EQ(T::authChallenge(c.line, realm, nonce), c.kind) << c.line;
    if (c.kind == T::Challenge::none) continue;
    EXPECT_EQ(realm, c.realm) << c.line;
    EXPECT_EQ(nonce, c.nonce) << c.line;
  }
}

TEST(RTSPClientTextTest, ParsesHeaderLines) {
  long long length = 0;
  EXPECT_TRUE(T::contentLength("Content-Length: 123", length));
  EXPECT_EQ(length, 123);
  EXPECT_TRUE(T::contentLength("Content-length:-5", length));
  EXPECT_EQ(length, -5);
  EXPECT_FALSE(T::contentLength("content-length: 5", length));
  EXPECT_FALSE(T::contentLength("Content-Length: x", length));

  std::string text;
  EXPECT_TRUE(T::contentBase("Content-Base: \t rtsp://h/s/", text));
  EXPECT_EQ(text, "rtsp://h/s/");
  EXPECT_TRUE(T::contentBase("Content-Base:", text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(T::contentBase("Content-base: rtsp://h/", text));

  EXPECT_TRUE(T::headerWord("Server: Kasenna MediaBase", "Server:", text));
  EXPECT_EQ(text, "Kasenna");
  EXPECT_TRUE(T::headerWord("Location:rtsp://h/new", "Location:", text));
  EXPECT_EQ(text, "rtsp://h/new");
  EXPECT_FALSE(T::headerWord("Location:   ", "Location:", text));

  EXPECT_TRUE(T::sessionId("Session: 12345678;timeout=60", text));
  EXPECT_EQ(text, "12345678");
  EXPECT_TRUE(T::sessionId("Session:abc", text));
  EXPECT_EQ(text, "abc");
  EXPECT_FALSE(T::sessionId("Session: ;timeout=60", text));
  EXPECT_FALSE(T::sessionId("session: abc", text));

  unsigned sequence = 0;
  EXPECT_TRUE(T::cseq("cseq: 42", sequence));
  EXPECT_EQ(sequence, 42u);
  EXPECT_FALSE(T::cseq("CSeq: none", sequence));

  float value = 0;
  EXPECT_TRUE(T::scale("scale: 2.5", value));
  EXPECT_FLOAT_EQ(value, 2.5f);
  EXPECT_TRUE(T::scale("Scale: -1", value));
  EXPECT_FLOAT_EQ(value, -1.0f);
  EXPECT_FALSE(T::scale("Scale: fast", value));

  std::string_view rest;
  EXPECT_TRUE(T::caseInsensitivePrefix("PUBLIC: OPTIONS, PLAY", "Public: ", rest));
  EXPECT_EQ(rest, "OPTIONS, PLAY");
}

TEST(RTSPClientTextTest, ParsesTransportLines) {
  struct Case {
    const char* line;
    bool recognised;
    const char* address;
    uint16_t port;
    uint8_t rtp, rtcp;
  };
  const Case cases[] = {
      {"Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;source=10.0.0.1",
       true, "10.0.0.1", 6970, 255, 255},
      {"Transport: RTP/AVP/TCP;unicast;interleaved=2-3", true, "", 0, 2, 3},
      {"Transport: RTP/AVP;unicast;client_port=5000-5001", true, "", 5000, 255, 255},
      {"Transport: RTP/AVP;multicast;destination=232.1.1.1;port=7000-7001;source=10.0.0.1", true,
       "232.1.1.1", 7000, 255, 255},
      {"Transport: RTP/AVP;unicast;destination=232.1.1.1;port=7000-7001", false, "", 0, 255, 255},
      {"Transport: RTP/AVP;;;server_port=1;;", true, "", 1, 255, 255},
      {"Transport: RTP/AVP;interleaved=300-301", true, "", 0, 44, 45},
      {"Transport: RTP/AVP;server_port=70000", false, "", 0, 255, 255},
      {"CSeq: 3", false, "", 0, 255, 255},
  };
  for (const auto& c : cases) {
    auto t = T::transport(c.line);
    EXPECT_EQ(t.recognised, c.recognised) << c.line;
    if (!c.recognised) continue;
    EXPECT_EQ(t.address, c.address) << c.line;
    EXPECT_EQ(t.serverPort, c.port) << c.line;
    EXPECT_EQ(t.rtpChannelId, c.rtp) << c.line;
    EXPECT_EQ(t.rtcpChannelId, c.rtcp) << c.line;
  }
}

TEST(RTSPClientTextTest, ParsesRtpInfo) {
  T::RtpInfo info;
  EXPECT_TRUE(T::rtpInfo("RTP-Info: url=trackID=2;seq=100;rtptime=123456;seq=7", info));
  EXPECT_TRUE(info.hasTrackId && info.hasSeq && info.hasTimestamp);
  EXPECT_EQ(info.trackId, 2u);
  EXPECT_EQ(info.seq, 7u);
  EXPECT_EQ(info.timestamp, 123456u);

  T::RtpInfo absolute;
  EXPECT_TRUE(T::rtpInfo("rtp-info: url=rtsp://h/s/trackID=1;seq=5", absolute));
  EXPECT_FALSE(absolute.hasTrackId);
  EXPECT_TRUE(absolute.hasSeq);
  EXPECT_FALSE(T::rtpInfo("Range: npt=0-", absolute));
}

TEST(RTSPClientTextTest, ScansKasennaDescriptions) {
  const std::string text =
      "<MediaDescription>\n"
      "VideoPid = 33\r\n\t"
      "AudioPid = 34\r\n\t"
      "Duration = 125000000\n"
      "TypeSpecificData = PARTNER_41_MPEG-4\n"
      "</MediaDescription>\n";
  auto d = T::scanKasenna(text);
  EXPECT_EQ(d.videoPid, 33);
  EXPECT_EQ(d.audioPid, 34);
  EXPECT_EQ(d.duration, 125000000u);
  EXPECT_EQ(d.contentType, "PARTNER_41_MPEG-4");

  auto truncated = T::scanKasenna("<MediaDescription> VideoPid");
  EXPECT_EQ(truncated.videoPid, 0);
  EXPECT_EQ(truncated.contentType, "");

  uint32_t address = inet_addr("10.1.2.3");
  EXPECT_EQ(T::kasennaSdp(address, "rtsp://u:secret@h/movie", 125000000, 33),
            "v=0\r\no=NoSpacesAllowed 1 1 IN IP4 10.1.2.3\r\ns=rtsp://u:****@h/movie\r\n"
            "c=IN IP4 10.1.2.3\r\nt=0 0\r\na=control:*\r\na=range:npt=0-125\r\n"
            "m=video 1554 RAW/RAW/UDP 33\r\na=control:trackID=33\r\n");
}

TEST(RTSPClientTextTest, MasksCredentials) {
  struct Case {
    const char *text, *masked;
  };
  const Case cases[] = {
      {"DESCRIBE rtsp://admin:s3cret@cam/live RTSP/1.0\r\nCSeq: 1\r\n\r\n",
       "DESCRIBE rtsp://admin:****@cam/live RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
      {"SETUP rtsp://h/s RTSP/1.0\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\nUser-Agent: x\r\n",
       "SETUP rtsp://h/s RTSP/1.0\r\nAuthorization: Basic ****\r\nUser-Agent: x\r\n"},
      {"Authorization: Digest username=\"u\", response=\"abc\"\r\n",
       "Authorization: Digest ****\r\n"},
      {"Location: rtsp://u:p@w@other:554/x\r\n", "Location: rtsp://u:****@other:554/x\r\n"},
      {"Redirecting to the new URL \"rtsp://u:pw@h/\"\n",
       "Redirecting to the new URL \"rtsp://u:****@h/\"\n"},
      {"rtsp://user@host/x and rtsp://host:554/a@b", "rtsp://user@host/x and rtsp://host:554/a@b"},
      {"no URL here", "no URL here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(T::mask(c.text), c.masked) << c.text;
    EXPECT_EQ(T::carriesCredentials(c.text), std::string(c.text) != c.masked) << c.text;
  }
}

TEST(RTSPClientTextTest, TunnelEnvelopeAndUserAgent) {
  std::string inner = "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 3\r\n\r\n";
  EXPECT_EQ(T::tunnelEnvelope(inner),
            "POST /cgi-bin/nph-rtsp_http_tunnel HTTP/1.0\r\nContent-length: 40\r\n\r\n" + inner);
  EXPECT_EQ(T::tunnelEnvelope(""),
            "POST /cgi-bin/nph-rtsp_http_tunnel HTTP/1.0\r\nContent-length: 0\r\n\r\n");
  // The length counts bytes, NUL and non-ASCII bytes included.
  std::string binary("A\0\xff", 3);
  EXPECT_EQ(T::tunnelEnvelope(binary).substr(45), "Content-length: 3\r\n\r\n" + binary);

  EXPECT_EQ(T::tunnelUserAgentHeader("KS_MediaPlayer"),
            "User-Agent: KS_MediaPlayer (Kestrova Streaming Media v0.1)\r\n");
  EXPECT_EQ(T::tunnelUserAgentHeader(""), "User-Agent: Kestrova Streaming Media v0.1\r\n");
}

TEST(RTSPClientTextTest, TunnelHeaderFollowsTheSessionHeader) {
  struct Case {
    std::string request;
    int id;
    std::string expected;
  };
  const std::string agent = "User-Agent: A\r\n";
  const std::vector<Case> cases = {
      {T::playRequest("rtsp://h/x", 4, "S1", "", "Range: npt=0.000-\r\n", "", agent), 0,
       "PLAY rtsp://h/x RTSP/1.0\r\nCSeq: 4\r\nSession: S1\r\nTunnel: 0\r\n"
       "Range: npt=0.000-\r\nUser-Agent: A\r\n\r\n"},
      {T::pauseRequest("rtsp://h/x", 5, "S1", "", agent), 7,
       "PAUSE rtsp://h/x RTSP/1.0\r\nCSeq: 5\r\nSession: S1\r\nTunnel: 7\r\nUser-Agent: A\r\n\r\n"},
      {T::teardownRequest("rtsp://h/x/track1", 6, "S1", "Authorization: Basic dTpw\r\n", agent),
       7,
       "TEARDOWN rtsp://h/x/track1 RTSP/1.0\r\nCSeq: 6\r\nSession: S1\r\nTunnel: 7\r\n"
       "Authorization: Basic dTpw\r\nUser-Agent: A\r\n\r\n"},
      {T::teardownRequest("rtsp://h/x", 6, "S1", "", agent), -3,
       "TEARDOWN rtsp://h/x RTSP/1.0\r\nCSeq: 6\r\nSession: S1\r\nTunnel: -3\r\n"
       "User-Agent: A\r\n\r\n"},
      // No Session header: nothing to follow.
      {T::optionsRequest("rtsp://h/x", 1, agent), 7,
       "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: A\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(T::withTunnelHeader(c.request, c.id), c.expected);
  EXPECT_EQ(T::tunnelHeader(0), "Tunnel: 0\r\n");
}

TEST(RTSPClientTextTest, ReadsTunnelIds) {
  struct Case {
    std::string text;
    int fromText;  // parseTunnelHeader
    bool line;     // as one header line
    int id;
  };
  const std::vector<Case> cases = {
      {"Tunnel: 7", 7, true, 7},
      {"Tunnel: 42\r\nCSeq: 1\r\n", 42, true, 42},
      {"Tunnel: -5", -5, true, -5},
      {"Tunnel: x", -1, false, 0},
      {"Tunnel:", -1, false, 0},
      {"tunnel: 7", -1, false, 0},
      {"CSeq: 2\r\nTunnel: 9\r\n", 9, false, 0},
      {"", -1, false, 0},
      {"X-Tunnel: 3", 3, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(T::parseTunnelHeader(c.text), c.fromText) << c.text;
    int id = 0;
    EXPECT_EQ(T::tunnelId(c.text.substr(0, c.text.find('\r')), id), c.line) << c.text;
    if (c.line) {
      EXPECT_EQ(id, c.id) << c.text;
    }
  }
}

TEST(RTSPClientTextTest, ParsesTransportLinesTheOlderWay) {
  struct Case {
    std::string line;
    bool recognised;
    std::string address;
    uint16_t serverPort;
    unsigned rtp, rtcp;
  };
  const std::vector<Case> cases = {
      {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", true, "", 0, 0, 1},
      {"TRANSPORT: RTP/AVP;unicast;server_port=6970-6971;source=10.0.0.2", true, "10.0.0.2",
       6970, 255, 255},
      {"transport: RTP/AVP;SOURCE=h;interleaved=4-5", true, "h", 0, 4, 5},
      // Only the three fields are known: client ports, destinations and
      // multicast ports do not count.
      {"Transport: RTP/AVP;unicast;client_port=5000-5001", false, "", 0, 255, 255},
      {"Transport: RTP/AVP;multicast;destination=239.1.1.1;port=5000-5001", false, "", 0, 255,
       255},
      {"Transport: RTP/AVP;;;interleaved=300-301", true, "", 0, 300 % 256, 301 % 256},
      {"Transport: RTP/AVP;server_port=70000", false, "", 0, 255, 255},
      // The line must begin with the header name.
      {"RTP/AVP;unicast;server_port=6970-6971", false, "", 0, 255, 255},
      {"X-Transport: RTP/AVP;interleaved=0-1", false, "", 0, 255, 255},
      {"Transport: ", false, "", 0, 255, 255},
  };
  for (const auto& c : cases) {
    T::Transport t = T::olderTransport(c.line);
    EXPECT_EQ(t.recognised, c.recognised) << c.line;
    EXPECT_EQ(t.address, c.address) << c.line;
    EXPECT_EQ(t.serverPort, c.serverPort) << c.line;
    EXPECT_EQ(t.rtpChannelId, c.rtp) << c.line;
    EXPECT_EQ(t.rtcpChannelId, c.rtcp) << c.line;
  }
}
