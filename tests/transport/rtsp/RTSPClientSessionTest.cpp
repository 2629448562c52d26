// SETUP, PLAY, PAUSE, SET_PARAMETER and TEARDOWN against the scripted fake
// server: request texts, which responses are read, and what they change.

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <thread>

#include "peers/FakeRtspServer.h"
#include "transport/session/MediaSession.h"
#include "transport/session/MediaSubsession.h"
#include "transport/session/MediaSubsessionIterator.h"
#include "transport/rtsp/RTSPClientTestSupport.h"

using namespace script;

namespace {

std::string const kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
    "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1188;sizelength=13;indexlength=3;"
    "indexdeltalength=3\r\na=control:track2\r\n";

unsigned cseqOf(std::string const& request) {
  auto at = request.find("CSeq: ");
  return at == std::string::npos ? 0 : unsigned(std::stoul(request.substr(at + 6)));
}

std::string withCSeq(std::string const& request, std::string const& text) {
  std::string expected = text;
  auto at = expected.find("CSeq: #");
  if (at != std::string::npos) expected.replace(at + 6, 1, std::to_string(cseqOf(request)));
  return expected;
}

std::string md5(std::string const& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 15];
  }
  return hex;
}

size_t count(std::string const& text, std::string const& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

Json::Value describeOk(std::string const& contentBase = "rtsp://127.0.0.1:{port}/base/") {
  return respond("200 OK", {"Content-Base: " + contentBase}, kSdp);
}

}  // namespace

class RTSPClientSessionTest : public RTSPClientFixture {
 protected:
  // DESCRIBE url and build the media session; subsession ports 5000 and 5002.
  void open(std::string const& url) {
    std::unique_ptr<char[]> sdp(client->describeUrl(url.c_str()));
    ASSERT_NE(sdp, nullptr) << result();
    session = MediaSession::createNew(*env, sdp.get());
    ASSERT_NE(session, nullptr) << result();
    MediaSubsessionIterator it(*session);
    video = it.next();
    audio = it.next();
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    video->setClientPortNum(5000);
    audio->setClientPortNum(5002);
  }
  void TearDown() override {
    if (session != nullptr) Medium::close(session);
    RTSPClientFixture::TearDown();
  }
  // Runs the event loop on this thread until done() holds or a minute
  // passes (a busy machine may take seconds).
  template <class F>
  bool runLoopUntil(F done) {
    struct Poll {
      TaskScheduler* scheduler;
      F* done;
      std::chrono::steady_clock::time_point end;
      char watch = 0;
      bool met = false;
      static void check(void* data) {
        Poll* p = static_cast<Poll*>(data);
        p->met = (*p->done)();
        if (p->met || std::chrono::steady_clock::now() > p->end)
          p->watch = 1;
        else
          p->scheduler->scheduleDelayedTask(10000, &check, p);
      }
    } poll{scheduler, &done, std::chrono::steady_clock::now() + std::chrono::seconds(60)};
    scheduler->scheduleDelayedTask(0, &Poll::check, &poll);
    scheduler->doEventLoop(&poll.watch);
    return poll.met;
  }
  // Runs f on another thread (as a host thread would) and waits for it.
  template <class F>
  auto onOtherThread(F f) {
    decltype(f()) out{};
    std::thread([&] { out = f(); }).join();
    return out;
  }

  MediaSession* session = nullptr;
  MediaSubsession* video = nullptr;
  MediaSubsession* audio = nullptr;
};

TEST_F(RTSPClientSessionTest, UdpSessionRequestsAndTheirEffects) {
  FakeRtspServer server(text({connection(
      {expect("DESCRIBE"), describeOk(),
       expect("SETUP"),
       respond("200 OK", {"Session: 4F2A;timeout=60",
                          "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971"}),
       expect("SETUP"),
       respond("200 OK", {"Session: 4F2A;timeout=60", "Transport: RTP/AVP;unicast;client_port=5002-5003"}),
       expect("PLAY"), respond("200 OK", {"Scale: 2.0", "RTP-Info: url=trackID=1;seq=9"}),
       expect("PAUSE"), respond("200 OK"),
       expect("SET_PARAMETER"), respond("451 Parameter Not Understood"),
       expect("TEARDOWN"), respond("200 OK")})}));
  std::string base = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/base/";
  ASSERT_NO_FATAL_FAILURE(open(server.url()));

  ASSERT_TRUE(client->setupSubsession(*video, false, false)) << result();
  EXPECT_STREQ(video->sessionId, "4F2A");
  EXPECT_STREQ(client->lastSessionId(), "4F2A");
  EXPECT_EQ(video->serverPortNum, 6970);
  ASSERT_TRUE(client->setupSubsession(*audio, false, false)) << result();
  EXPECT_EQ(audio->serverPortNum, 5002);  // only client_port in the answer

  ASSERT_TRUE(client->playSession(*session, 0.0f, -1.0f, 1.0f)) << result();
  EXPECT_FLOAT_EQ(session->scale(), 2.0f);
  ASSERT_TRUE(client->pauseSession(*session)) << result();
  EXPECT_FALSE(client->setSessionParameter(*session, "videoSpeed", "2.000000"));
  EXPECT_EQ(result(), "SET_PARAMETER: cannot handle response: RTSP/1.0 451 Parameter Not Understood");
  ASSERT_TRUE(client->teardownSession(*session)) << result();
  EXPECT_EQ(client->lastSessionId(), nullptr);
  EXPECT_FALSE(client->playSession(*session));
  EXPECT_EQ(result(), "No RTSP session is currently in progress\n");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 7u);
  std::string const agent = "User-Agent: KS_MediaPlayer\r\n\r\n";
  std::vector<std::string> const expected = {
      "SETUP " + base + "track1 RTSP/1.0\r\nCSeq: #\r\n"
      "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n" + agent,
      "SETUP " + base + "track2 RTSP/1.0\r\nCSeq: #\r\n"
      "Transport: RTP/AVP;unicast;client_port=5002-5003\r\nSession: 4F2A\r\n" + agent,
      "PLAY " + base + " RTSP/1.0\r\nCSeq: #\r\nSession: 4F2A\r\nRange: npt=0.000-\r\n" + agent,
      "PAUSE " + base + " RTSP/1.0\r\nCSeq: #\r\nSession: 4F2A\r\n" + agent,
      "SET_PARAMETER " + base + " RTSP/1.0\r\nCSeq: #\r\nSession: 4F2A\r\n"
      "User-Agent: KS_MediaPlayer\r\nvideoSpeed: 2.000000\r\n\r\n",
      "TEARDOWN " + base + " RTSP/1.0\r\nCSeq: #\r\nSession: 4F2A\r\n" + agent,
  };
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(requests[i + 1].text, withCSeq(requests[i + 1].text, expected[i]));
}

TEST_F(RTSPClientSessionTest, TcpSessionLeavesResponsesToTheInterleavedReader) {
  FakeRtspServer server(text({connection(
      {expect("DESCRIBE"), describeOk(),
       expect("SETUP"),
       respond("200 OK", {"Session: 77", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"}),
       expect("SETUP"),
       respond("200 OK", {"Session: 77", "Transport: RTP/AVP/TCP;unicast;server_port=0"}),
       expect("SET_PARAMETER"), respond("200 OK"),
       // Sent from a host thread before the first PLAY: the loop thread
       // sends it and reads the answer before its own next request.
       expect("SET_PARAMETER"), respond("200 OK"),
       // Media before the PLAY answer.
       expect("PLAY"), sendHex("2400000480000001"), respond("200 OK"),
       expect("PAUSE"), expect("SET_PARAMETER"), expect("PLAY"), expect("TEARDOWN")})}));
  ASSERT_NO_FATAL_FAILURE(open(server.url()));

  ASSERT_TRUE(client->setupSubsession(*video, false, true)) << result();
  EXPECT_EQ(video->rtpChannelId, 0);
  EXPECT_EQ(video->rtcpChannelId, 1);
  ASSERT_TRUE(client->setupSubsession(*audio, false, true)) << result();
  EXPECT_EQ(audio->rtpChannelId, 255);
  EXPECT_EQ(audio->rtcpChannelId, 255);

  // Before the first PLAY, on the thread that set the channels up: read.
  ASSERT_TRUE(client->setSessionParameter(*session, "stepMode", "1")) << result();
  EXPECT_TRUE(onOtherThread([&] { return client->setSessionParameter(*session, "bandwidth", "auto"); }));
  EXPECT_EQ(server.requests(5, std::chrono::milliseconds(300)).size(), 4u)
      << "the host thread sent its request itself";
  ASSERT_TRUE(client->playSession(*session)) << result();
  std::string log = env->log();
  EXPECT_EQ(count(log, "Received SET_PARAMETER response"), 2u);
  EXPECT_EQ(log.find("Skipping the response to an earlier request"), std::string::npos);
  EXPECT_NE(log.find("Discarding interleaved RTP or RTCP packet (4 bytes, channel id 0)"),
            std::string::npos);

  // None of these waits for an answer the server never sends: one that
  // did would wait out the 16 s read limit, far above a busy machine's
  // slowest round of four requests.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(onOtherThread([&] { return client->pauseSession(*session); })) << result();
  EXPECT_TRUE(client->setSessionParameter(*session, "videoSpeed", "1.000000")) << result();
  EXPECT_TRUE(client->playSession(*session)) << result();
  EXPECT_TRUE(client->teardownSession(*session)) << result();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
  EXPECT_STREQ(client->lastSessionId(), "77");

  auto requests = server.requests(10);
  ASSERT_EQ(requests.size(), 10u);
  EXPECT_NE(requests[1].text.find("\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
            std::string::npos);
  EXPECT_NE(requests[2].text.find("\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"),
            std::string::npos);
  std::vector<std::string> methods;
  for (auto const& r : requests) methods.push_back(r.method());
  std::vector<std::string> const expected = {"DESCRIBE", "SETUP", "SETUP", "SET_PARAMETER",
                                             "SET_PARAMETER", "PLAY", "PAUSE", "SET_PARAMETER",
                                             "PLAY", "TEARDOWN"};
  EXPECT_EQ(methods, expected);
}

// A speed change or a PLAY made on a host thread after a TCP SETUP and
// before the first PLAY: the loop thread sends each and reads its answer
// (the PLAY's Scale reaches the session), so nothing is left for the
// interleaved reader; a refused one is logged.
TEST_F(RTSPClientSessionTest, HostRequestsBeforeTheFirstPlayAreAnsweredOnTheLoopThread) {
  FakeRtspServer server(text({connection(
      {expect("DESCRIBE"), describeOk(),
       expect("SETUP"),
       respond("200 OK", {"Session: 9", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"}),
       expect("SET_PARAMETER"), respond("451 Parameter Not Understood"),
       expect("SET_PARAMETER"), respond("200 OK"),
       expect("PLAY"), respond("200 OK", {"Scale: 2.0"}),
       expect("PAUSE"), expect("TEARDOWN")})}));
  ASSERT_NO_FATAL_FAILURE(open(server.url()));
  ASSERT_TRUE(client->setupSubsession(*video, false, true)) << result();

  EXPECT_TRUE(onOtherThread([&] { return client->setSessionParameter(*session, "videoSpeed", "2.000000"); }));
  EXPECT_TRUE(onOtherThread([&] { return client->setSessionParameter(*session, "stepMode", "0"); }));
  EXPECT_TRUE(onOtherThread([&] { return client->playSession(*session, 0.0f, -1.0f, 2.0f); }));
  EXPECT_TRUE(runLoopUntil([&] { return count(env->log(), "Received PLAY response") == 1; }))
      << env->log();
  EXPECT_FLOAT_EQ(session->scale(), 2.0f);
  std::string log = env->log();
  EXPECT_EQ(count(log, "Received SET_PARAMETER response"), 2u);
  EXPECT_NE(log.find("Handed-over SET_PARAMETER failed: SET_PARAMETER: cannot handle response: "
                     "RTSP/1.0 451 Parameter Not Understood"),
            std::string::npos);

  // After the first PLAY a host thread's request goes out at once.
  EXPECT_TRUE(onOtherThread([&] { return client->pauseSession(*session); })) << result();
  EXPECT_EQ(server.requests(6).size(), 6u);
  EXPECT_TRUE(client->teardownSession(*session)) << result();
  EXPECT_EQ(env->log().find("Skipping the response to an earlier request"), std::string::npos);

  std::vector<std::string> methods;
  for (auto const& r : server.requests(7)) methods.push_back(r.method());
  std::vector<std::string> const expected = {"DESCRIBE", "SETUP", "SET_PARAMETER",
                                             "SET_PARAMETER", "PLAY", "PAUSE", "TEARDOWN"};
  EXPECT_EQ(methods, expected);
}

TEST_F(RTSPClientSessionTest, SetupFailuresGiveTheirMessages) {
  FakeRtspServer server(text({connection(
      {expect("DESCRIBE"), describeOk(),
       expect("SETUP"), respond("454 Session Not Found"),
       expect("SETUP"), respond("200 OK", {"Transport: RTP/AVP;unicast;server_port=1-2"}),
       expect("SETUP"), respond("200 OK", {"Session: 5", "Transport: RTP/AVP/TCP;interleaved=4-5"})})}));
  ASSERT_NO_FATAL_FAILURE(open(server.url()));
  EXPECT_FALSE(client->setupSubsession(*video, false, true));
  EXPECT_EQ(result(), "SETUP: cannot handle response: RTSP/1.0 454 Session Not Found");
  EXPECT_FALSE(client->setupSubsession(*video, false, true));
  EXPECT_EQ(result(), "\"Session:\" header is missing in the response");
  audio->setClientPortNum(0);
  EXPECT_FALSE(client->setupSubsession(*audio, false, false));
  EXPECT_EQ(result(), "Client port number unknown\n");
  // Failed SETUPs over TCP still used their channels.
  ASSERT_TRUE(client->setupSubsession(*video, false, true)) << result();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[3].text.find("interleaved=4-5\r\n"), std::string::npos);
  EXPECT_EQ(video->rtpChannelId, 4);
}

TEST_F(RTSPClientSessionTest, RequestsAfterADigestChallengeCarryAuthorization) {
  FakeRtspServer server(text({connection(
      {expect("DESCRIBE"),
       respond("401 Unauthorized", {"WWW-Authenticate: Digest realm=\"R1\", nonce=\"n0nce\""}),
       expect("DESCRIBE"), describeOk(),
       expect("SETUP"), respond("200 OK", {"Session: 9"})})}));
  std::string url = "rtsp://admin:secret@127.0.0.1:" + std::to_string(server.port()) + "/cam";
  std::string base = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/base/";
  ASSERT_NO_FATAL_FAILURE(open(url));
  ASSERT_TRUE(client->setupSubsession(*video, false, false)) << result();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::string response = md5(md5("admin:R1:secret") + ":n0nce:" + md5("SETUP:" + base));
  EXPECT_NE(requests[2].text.find("\r\nAuthorization: Digest username=\"admin\", realm=\"R1\", "
                                  "nonce=\"n0nce\", uri=\"" + base + "\", response=\"" +
                                  response + "\"\r\nUser-Agent: KS_MediaPlayer\r\n"),
            std::string::npos)
      << requests[2].text;
  EXPECT_EQ(env->log().find("secret"), std::string::npos);
}

TEST_F(RTSPClientSessionTest, LooksUpClientsByName) {
  RTSPClient* found = nullptr;
  EXPECT_TRUE(RTSPClient::lookupByName(*env, client->name(), found));
  EXPECT_EQ(found, client);

  session = MediaSession::createNew(*env, kSdp.c_str());
  ASSERT_NE(session, nullptr) << result();
  EXPECT_FALSE(RTSPClient::lookupByName(*env, session->name(), found));
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(result(), std::string(session->name()) + " is not a RTSP client");
}
