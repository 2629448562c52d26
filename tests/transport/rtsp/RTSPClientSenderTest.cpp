// After SETUP over UDP a subsession takes RTP and RTCP only from the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "peers/FakeRtspServer.h"
#include "transport/rtp/RtcpPacketBuilder.h"
#include "transport/rtp/TransportTestSupport.h"
#include "transport/rtsp/RTSPClient.h"
#include "transport/session/MediaSession.h"
#include "transport/session/MediaSubsession.h"
#include "transport/session/MediaSubsessionIterator.h"

namespace {

std::string const kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";

// A UDP socket bound to a loopback address of its own choosing.
class Sender {
public:
  explicit Sender(char const* address) : fd(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Sender() { close(fd); }
  void sendTo(uint16_t port, std::vector<uint8_t> const& packet) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  int fd;
  bool bound = false;
};

void countApp(void* counter, char const*, unsigned char*, unsigned) { ++*static_cast<int*>(counter); }

TEST(RTSPClientSenderTest, AfterSetupOnlyTheServersDatagramsCount) {
  FakeRtspServer server(
      "{\"connections\": [[{\"expect\": \"DESCRIBE\"}, {\"respond\": {\"status\": \"200 OK\", "
      "\"headers\": [], \"body\": " + Json::valueToQuotedString(kSdp.c_str()) + "}}, "
      "{\"expect\": \"SETUP\"}, {\"respond\": {\"status\": \"200 OK\", \"headers\": [\"Session: 5\", "
      "\"Transport: RTP/AVP;unicast;client_port=1-2;server_port=6970-6971\"], \"body\": \"\"}}]]}");
  TestLoop loop;
  RTSPClient* client = RTSPClient::createNew(*loop.env, 0, "KS_MediaPlayer", 0);
  std::unique_ptr<char[]> sdp(client->describeUrl(server.url().c_str()));
  ASSERT_NE(sdp, nullptr) << loop.env->getResultMsg();
  MediaSession* session = MediaSession::createNew(*loop.env, sdp.get());
  ASSERT_NE(session, nullptr);
  MediaSubsession* video = MediaSubsessionIterator(*session).next();
  ASSERT_TRUE(video->initiate()) << loop.env->getResultMsg();
  ASSERT_TRUE(client->setupSubsession(*video, false, false)) << loop.env->getResultMsg();

  Sender forger("127.0.0.2"), fromServer("127.0.0.1");
  ASSERT_TRUE(forger.bound) << "no second loopback address";
  int notices = 0;
  video->rtcpInstance()->setAppPacketHandler(&countApp, &notices);
  FrameCollector collector(video->readSource(), 100000);
  collector.start();

  RtcpPacketBuilder eos;
  eos.senderReport(0xC0FFEE, 3900000000u, 0, 90000, 10);
  eos.raw({0x80, 204, 0, 2, 0, 0xC0, 0xFF, 0xEE, 'E', 'O', 'S', 0});
  std::vector<uint8_t> nal = {0x65, 1, 2, 3};
  forger.sendTo(uint16_t(video->clientPortNum() + 1), eos.bytes());
  forger.sendTo(video->clientPortNum(), makeRTPPacket(1, 0, 0xC0FFEE, nal, 96));
  loop.runFor(100);
  EXPECT_EQ(notices, 0) << "a forged notice was taken";
  EXPECT_TRUE(collector.frames.empty()) << "a forged packet was delivered";

  fromServer.sendTo(uint16_t(video->clientPortNum() + 1), eos.bytes());
  fromServer.sendTo(video->clientPortNum(), makeRTPPacket(2, 0, 0xC0FFEE, nal, 96));
  EXPECT_TRUE(loop.runUntil([&] { return notices == 1 && collector.frames.size() == 1; }, 3000));

  video->readSource()->stopGettingFrames();
  Medium::close(session);
  Medium::close(client);
}

}  // namespace
