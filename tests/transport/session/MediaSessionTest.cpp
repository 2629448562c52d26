/*
 * Tests how a session description becomes a session with subsessions, and how a subsession becomes
 * able to receive. After createNew a subsession has only what the text says; initiate then opens
 * the port pair and makes the codec source and the RTCP instance. setDestinations comes last,
 * because it needs the server port that the RTSP client writes into the subsession. Sessions made
 * directly here are released with Medium::close, before their loop goes out of scope.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "transport/framework/Groupsock.h"
#include "transport/session/H264VideoRTPSource.h"
#include "transport/session/JPEGVideoRTPSource.h"
#include "transport/session/MPEG1or2VideoRTPSource.h"
#include "transport/session/MPEG4ESVideoRTPSource.h"
#include "transport/session/MPEG4GenericRTPSource.h"
#include "transport/session/SimpleRTPSource.h"
#include "transport/session/SessionTestSupport.h"
#include "transport/rtp/RTCPInstance.h"

namespace {

constexpr char kTwoTrackSdp[] =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=Session streamed by test\r\n"
    "i=desc\r\n"
    "t=0 0\r\n"
    "a=control:rtsp://127.0.0.1:8554/cam/\r\n"
    "a=range:npt=0-30\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==\r\n"
    "a=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:97 mode=AAC-hbr;Config=1190;sizelength=13;indexlength=3;indexdeltalength=3\r\n"
    "a=control:stream=1\r\n"
    "m=application 0 RTP/AVP 107\r\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\r\n";

TEST(MediaSession, BuildsOneSubsessionPerMediaLine) {
  TestLoop loop;
  MediaSession* session = MediaSession::createNew(*loop.env, kTwoTrackSdp);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->isMediaSession());
  EXPECT_STREQ(session->sessionName(), "Session streamed by test");
  EXPECT_STREQ(session->controlPath(), "rtsp://127.0.0.1:8554/cam/");
  EXPECT_DOUBLE_EQ(session->playEndTime(), 30.0);
  EXPECT_FLOAT_EQ(session->scale(), 1.0f);
  // scale() returns a reference, so this assignment changes the session itself.
  session->scale() = 2.0f;
  EXPECT_FLOAT_EQ(session->scale(), 2.0f);

  MediaSubsessionIterator it(*session);
  MediaSubsession* video = it.next();
  MediaSubsession* audio = it.next();
  MediaSubsession* metadata = it.next();
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(it.next(), nullptr);
  // Starts again at the first subsession, and the next call must return the same object rather
  // than a new one.
  it.reset();
  EXPECT_EQ(it.next(), video);

  EXPECT_EQ(&video->parentSession(), session);
  EXPECT_STREQ(video->mediumName(), "video");
  EXPECT_STREQ(video->codecName(), "H264");
  EXPECT_STREQ(video->protocolName(), "RTP");
  EXPECT_STREQ(video->controlPath(), "stream=0");
  EXPECT_STREQ(video->connectionEndpointName(), "0.0.0.0");
  EXPECT_EQ(video->connectionEndpointAddress(), 0u);
  EXPECT_STREQ(video->fmtp_spropparametersets(), "Z0IAH5WoFAFuQA==,aM48gA==");
  EXPECT_EQ(video->fmtp_config(), nullptr);
  // Sources and sockets come from initiate, which this test does not call.
  EXPECT_EQ(video->rtpSource(), nullptr);
  EXPECT_EQ(video->sessionId, nullptr);

  EXPECT_STREQ(audio->codecName(), "MPEG4-GENERIC");
  EXPECT_EQ(audio->rtpTimestampFrequency(), 48000u);
  EXPECT_EQ(audio->numChannels(), 2u);
  EXPECT_STREQ(audio->fmtp_config(), "1190");
  // The description writes "Config", so names of format parameters are found whatever their case.
  EXPECT_STREQ(audio->attrVal_str("CONFIG"), "1190");
  EXPECT_STREQ(audio->fmtp_mode(), "AAC-hbr");
  EXPECT_EQ(audio->fmtp_sizelength(), 13u);
  EXPECT_EQ(audio->fmtp_indexlength(), 3u);
  EXPECT_EQ(audio->fmtp_indexdeltalength(), 3u);
  // The c= line stands below the video's m= line and is not carried over to the audio.
  EXPECT_EQ(audio->connectionEndpointName(), nullptr);

  // Written in small letters in the description: codec names are stored in capitals, so callers
  // compare against capitals.
  EXPECT_STREQ(metadata->codecName(), "VND.ONVIF.METADATA");
  Medium::close(session);
}

TEST(MediaSession, RejectsTextThatIsNoSessionDescription) {
  TestLoop loop;
  EXPECT_EQ(MediaSession::createNew(*loop.env, nullptr), nullptr);
  EXPECT_EQ(MediaSession::createNew(*loop.env, "<html>not found</html>\r\n"), nullptr);
  EXPECT_NE(std::strstr(loop.env->getResultMsg(), "Invalid SDP line"), nullptr);
  // A version line alone makes a valid session. Callers that need media have to ask
  // hasSubsessions, since a non-null result does not promise any.
  MediaSession* empty = MediaSession::createNew(*loop.env, "v=0\r\n");
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(empty->hasSubsessions());
  Medium::close(empty);
}

TEST(MediaSession, IsFoundByNameInTheRegistry) {
  TestLoop loop;
  MediaSession* session = MediaSession::createNew(*loop.env, kTwoTrackSdp);
  ASSERT_NE(session, nullptr);
  MediaSession* found = nullptr;
  EXPECT_TRUE(MediaSession::lookupByName(*loop.env, session->name(), found));
  EXPECT_EQ(found, session);
  // session->name() can't be used after this call, so the last lookup takes a literal name.
  Medium::close(session);
  EXPECT_FALSE(MediaSession::lookupByName(*loop.env, "liveMedia999", found));
}

// True when the source is a T or derives from it. A null source gives false, because dynamic_cast
// of null is null, so a source that was not created fails the check as well.
template <typename T>
bool is(RTPSource* source) {
  return dynamic_cast<T*>(source) != nullptr;
}

TEST(MediaSubsession, InitiateCreatesTheCodecSourceOnAnEvenOddPortPair) {
  struct Case {
    char const* medium;
    // Types 0, 8, 26 and 32 are static: the number alone fixes codec and clock, so their rtpmap
    // may be empty. Types from 96 on are dynamic and need one.
    int pt;
    char const* rtpmap;
    char const* fmtp;
    bool (*check)(RTPSource*);
  } cases[] = {
      {"video", 96, "H264/90000", "", is<H264VideoRTPSource>},
      {"video", 26, "", "", is<JPEGVideoRTPSource>},
      {"video", 96, "MP4V-ES/90000", "config=000001B0", is<MPEG4ESVideoRTPSource>},
      {"video", 32, "", "", is<MPEG1or2VideoRTPSource>},
      {"audio", 97, "mpeg4-generic/16000/1", "mode=AAC-hbr;sizelength=13", is<MPEG4GenericRTPSource>},
      {"audio", 0, "", "", is<SimpleRTPSource>},
      {"audio", 8, "", "", is<SimpleRTPSource>},
      {"audio", 98, "L16/8000/2", "", is<SimpleRTPSource>},
      {"audio", 99, "L8/8000", "", is<SimpleRTPSource>},
  };
  for (auto const& c : cases) {
    ReceivingSession s(oneMediaSdp(c.medium, c.pt, c.rtpmap, c.fmtp));
    ASSERT_TRUE(s.ready()) << c.rtpmap << " " << c.pt << ": " << s.loop.env->getResultMsg();
    MediaSubsession& sub = *s.subsession;
    EXPECT_TRUE(c.check(sub.rtpSource())) << c.pt;
    // No filter is put behind the source for these formats, so a reader pulls straight from it.
    EXPECT_EQ(sub.readSource(), sub.rtpSource());
    EXPECT_EQ(sub.rtpSource()->rtpPayloadFormat(), c.pt);
    unsigned short port = sub.clientPortNum();
    EXPECT_NE(port, 0);
    // RTP takes the even port and RTCP the odd one above it, for example 6970 and 6971. Two ports
    // chosen independently would break this pairing.
    EXPECT_EQ(port % 2, 0) << port;
    EXPECT_EQ(sub.rtpSocket()->port().hostOrderNum(), port);
    EXPECT_EQ(sub.rtcpSocket()->port().hostOrderNum(), port + 1);
    ASSERT_NE(sub.rtcpInstance(), nullptr);
    EXPECT_EQ(sub.rtcpInstance()->totSessionBW(), 500u);
    EXPECT_EQ(sub.rtcpInstance()->source(), sub.rtpSource());
    EXPECT_TRUE(sub.initiate());  // a second call keeps what is there
    EXPECT_EQ(sub.clientPortNum(), port);
  }
}

// All these descriptions parse, so the refusal has to come from initiate: a dynamic type without a
// codec name, a codec without a source, and a transport other than RTP.
TEST(MediaSubsession, InitiateFailsCleanlyForWhatItCannotReceive) {
  struct Case {
    char const* sdp;
    char const* message;
  } cases[] = {
      {"v=0\r\nm=video 0 RTP/AVP 96\r\n", "Codec is unspecified"},
      {"v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n", "RTP payload format unknown or not supported"},
      {"v=0\r\nm=video 0 RAW/RAW/UDP 33\r\n", "Only RTP transport is supported"},
  };
  for (auto const& c : cases) {
    TestLoop loop;
    MediaSession* session = MediaSession::createNew(*loop.env, c.sdp);
    ASSERT_NE(session, nullptr);
    // The iterator is a temporary, but the subsession belongs to the session and stays valid until
    // that is closed.
    MediaSubsession* sub = MediaSubsessionIterator(*session).next();
    ASSERT_NE(sub, nullptr);
    EXPECT_FALSE(sub->initiate()) << c.sdp;
    EXPECT_NE(std::strstr(loop.env->getResultMsg(), c.message), nullptr) << loop.env->getResultMsg();
    // A failed initiate leaves nothing half made: no source, no RTCP instance and no socket.
    EXPECT_EQ(sub->rtpSource(), nullptr);
    EXPECT_EQ(sub->rtcpInstance(), nullptr);
    EXPECT_EQ(sub->rtpSocket(), nullptr);
    Medium::close(session);
  }
}

TEST(MediaSubsession, PortOfTheMediaLineIsOnlyASuggestionForUnicast) {
  // Two players of one stream whose description names a fixed port.
  std::string sdp = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 5004 RTP/AVP 0\r\n";
  ReceivingSession first(sdp);
  // Both sessions live until the end of the test, so the first still holds its port when the
  // second gets one. Binding 5004 as written would make them collide.
  ReceivingSession second(sdp);
  ASSERT_TRUE(first.ready()) << first.loop.env->getResultMsg();
  ASSERT_TRUE(second.ready()) << second.loop.env->getResultMsg();
  EXPECT_NE(first.port(), second.port());
  EXPECT_EQ(first.port() % 2, 0);
  EXPECT_EQ(second.port() % 2, 0);
}

TEST(MediaSubsession, FieldsTheRtspClientWrites) {
  TestLoop loop;
  MediaSession* session = MediaSession::createNew(*loop.env, kTwoTrackSdp);
  ASSERT_NE(session, nullptr);
  MediaSubsession& sub = *MediaSubsessionIterator(*session).next();
  // Ownership passes to the subsession. The memory must come from new[], to match the array delete
  // at release, and must include the closing zero.
  sub.sessionId = new char[4]{'a', 'b', 'c', '\0'};
  delete[] sub.connectionEndpointName();
  sub.connectionEndpointName() = new char[10]{'1', '2', '7', '.', '0', '.', '0', '.', '1', '\0'};
  // The address follows the replaced name and is in network byte order.
  EXPECT_EQ(sub.connectionEndpointAddress(), htonl(INADDR_LOOPBACK));
  sub.serverPortNum = 6970;
  sub.rtpChannelId = 2;
  sub.rtcpChannelId = 3;
  sub.rtpInfo.trackId = 1;
  sub.rtpInfo.seqNum = 100;
  sub.rtpInfo.timestamp = 12345;
  sub.scale() = 0.5f;
  EXPECT_FLOAT_EQ(sub.scale(), 0.5f);
  sub.setClientPortNum(5000);
  EXPECT_EQ(sub.clientPortNum(), 5000);
  Medium::close(session);  // frees the session id and endpoint name
}

TEST(MediaSubsession, SetDestinationsSendsRtcpToTheServerPort) {
  ReceivingSession s("v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 0 RTP/AVP 0\r\n");
  ASSERT_TRUE(s.ready());
  MediaSubsession& sub = *s.subsession;
  // Nothing is sent before SETUP has named the server's ports.
  EXPECT_FALSE(sub.rtpSocket()->hasDestinations());
  EXPECT_FALSE(sub.rtcpSocket()->hasDestinations());
  sub.setDestinations(htonl(INADDR_LOOPBACK));
  EXPECT_FALSE(sub.rtcpSocket()->hasDestinations());  // still no server port
  UdpPeer serverRtcp;
  // Reports go to the port above the server's RTP port. For a peer on 40001 the field gets 40000,
  // and the reports reach 40001.
  sub.serverPortNum = static_cast<unsigned short>(serverRtcp.port - 1);
  // The same call as before now has an effect, because the server port is known. It has to be
  // repeated after the port is written.
  sub.setDestinations(htonl(INADDR_LOOPBACK));
  // One packet from the "server" makes the receiver report carry a block.
  s.send(makeRTPPacket(1, 0, 0x1234, {1, 2, 3}, 0));
  std::vector<uint8_t> report;
  s.loop.runUntil([&] {
    report = serverRtcp.receive(1);
    return !report.empty();
  }, 60000);  // the first report is due within about 3 s
  // A report has at least a 4-byte header and a 4-byte sender id, so the bytes read next exist.
  ASSERT_GE(report.size(), 8u);
  EXPECT_EQ(report[1], 201);  // a receiver report
  // Then the source description, whose CNAME is this host's name.
  size_t sdes = 4 * (((report[2] << 8) | report[3]) + 1);
  ASSERT_GE(report.size(), sdes + 10);
  EXPECT_EQ(report[sdes + 1], 202);
  // The first item follows 4 bytes of header and 4 of source id: its type at 8, its length at 9
  // and its text from 10 on.
  EXPECT_EQ(report[sdes + 8], 1);
  char host[256] = {};
  // One byte less than the array, so that a name cut to fit still ends in a zero.
  gethostname(host, sizeof host - 1);
  size_t length = report[sdes + 9];
  ASSERT_GE(report.size(), sdes + 10 + length);
  EXPECT_EQ(std::string(report.begin() + static_cast<long>(sdes + 10), report.begin() + static_cast<long>(sdes + 10 + length)),
            std::string(host));
}

}  // namespace
