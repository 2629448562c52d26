// DESCRIBE, OPTIONS and response framing against the scripted fake server.

#include <openssl/evp.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "peers/FakeRtspServer.h"
#include "transport/rtsp/RTSPClientTestSupport.h"

using namespace script;

namespace {

std::string md5(std::string const& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  char const* digits = "0123456789abcdef";
  for (unsigned i = 0; i < length; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

std::string const kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";

unsigned cseqOf(std::string const& request) {
  auto at = request.find("CSeq: ");
  return at == std::string::npos ? 0 : unsigned(std::stoul(request.substr(at + 6)));
}

std::string describeText(std::string const& url, unsigned cseq, std::string const& auth = "") {
  return "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
         "\r\nAccept: application/sdp\r\n" + auth + "User-Agent: KS_MediaPlayer\r\n\r\n";
}

struct Described {
  std::unique_ptr<char[]> sdp;
  explicit Described(char* text) : sdp(text) {}
  bool ok() const { return sdp != nullptr; }
  std::string str() const { return sdp ? std::string(sdp.get()) : std::string("(null)"); }
};

}  // namespace

using RTSPClientDescribeTest = RTSPClientFixture;

TEST_F(RTSPClientDescribeTest, DescribeReturnsTheBodyAndSendsTheExactRequest) {
  FakeRtspServer server(text({connection(
      {expect("DESCRIBE"),
       respond("200 OK", {"Content-Base: \t rtsp://127.0.0.1/base/", "Content-Type: application/sdp"},
               kSdp)})}));
  Described sdp(client->describeUrl(server.url().c_str()));
  ASSERT_TRUE(sdp.ok()) << result();
  EXPECT_EQ(sdp.str(), kSdp);
  EXPECT_EQ(client->lastError(), 0);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].text, describeText(server.url(), cseqOf(requests[0].text)));
  EXPECT_NE(env->log().find("Received DESCRIBE response: RTSP/1.0 200 OK"), std::string::npos);
}

TEST_F(RTSPClientDescribeTest, CSeqRisesAcrossClientsOfOneProcess) {
  FakeRtspServer server(text({connection({expect("OPTIONS"), respond("200 OK"),
                                          expect("OPTIONS"), respond("200 OK")})}));
  RTSPClient* second = RTSPClient::createNew(*env, 0, "KS_MediaPlayer", 0);
  delete[] client->sendOptions(server.url().c_str());
  FakeRtspServer other(text({connection({expect("OPTIONS"), respond("200 OK")})}));
  delete[] second->sendOptions(other.url().c_str());
  delete[] client->sendOptions(server.url().c_str());
  Medium::close(second);
  auto a = server.requests(), b = other.requests();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(cseqOf(b[0].text), cseqOf(a[0].text) + 1);
  EXPECT_EQ(cseqOf(a[1].text), cseqOf(a[0].text) + 2);
}

TEST_F(RTSPClientDescribeTest, BodyIsCleanedOfNulBytesAndCutAtItsLength) {
  // 10 declared bytes holding two NULs, then bytes that belong to nothing.
  FakeRtspServer server(text({connection(
      {expect("DESCRIBE"),
       send("RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-length: 10\r\n\r\n"),
       sendHex("763d300d0a00613d00780a" "7a7a7a")})}));
  Described sdp(client->describeUrl(server.url().c_str()));
  ASSERT_TRUE(sdp.ok()) << result();
  EXPECT_EQ(sdp.str(), "v=0\r\na=x");
  EXPECT_NE(env->log().find("Warning: 2 invalid 'NULL' bytes were found in (and removed from) "
                            "the SDP description.\n"),
            std::string::npos);
}

TEST_F(RTSPClientDescribeTest, DescribeWithoutContentLengthGivesAnEmptyDescription) {
  FakeRtspServer server(text({connection({expect("DESCRIBE"), respond("200 OK")})}));
  Described sdp(client->describeUrl(server.url().c_str()));
  ASSERT_TRUE(sdp.ok()) << result();
  EXPECT_EQ(sdp.str(), "");
}

TEST_F(RTSPClientDescribeTest, DescribeFailuresGiveTheirMessages) {
  struct Case {
    std::vector<Json::Value> actions;
    std::string message;
  };
  std::vector<Case> const cases = {
      {{expect("DESCRIBE"), respond("404 Stream Not Found")}, "RTSP/1.0 404 Stream Not Found"},
      {{expect("DESCRIBE"), respond("200 OK", {"Content-Length: -3"})},
       "Bad \"Content-length:\" header: \"Content-Length: -3\""},
      {{expect("DESCRIBE"), respond("301 Moved")},
       "Saw redirection response code, but not a \"Location:\" header"},
      {{expect("DESCRIBE"), respond("200 OK", {"Content-Length: 30000"})},
       "Read buffer size (20000) is too small for \"Content-length:\" 30000 (need a buffer size "
       "of >= "},
      // Told in unsigned numbers, however large.
      {{expect("DESCRIBE"), respond("200 OK", {"Content-Length: 4294967295"})},
       "Read buffer size (20000) is too small for \"Content-length:\" 4294967295 (need a buffer "
       "size of >= 42949"},
      {{expect("DESCRIBE"), send("RTSP/1.0 200 OK\nCSeq: {cseq}\n\n"), close()},
       "Failed to read response: We received a response not ending with <CR><LF><CR><LF>"},
      {{expect("DESCRIBE"), send("RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n"), close()},
       "Failed to read response: We received a response not ending with <CR><LF><CR><LF>"},
      {{expect("DESCRIBE"), send("RTSP/1.0 200 OK\r\nX: " + std::string(20100, 'x'))},
       "Failed to read response: We received a response not ending with <CR><LF><CR><LF>"},
      {{expect("DESCRIBE"), send("garbage\r\n\r\n")}, "no response code in line: \"garbage\""},
      {{expect("DESCRIBE"), close()}, "Failed to read response: "},
  };
  for (auto const& c : cases) {
    FakeRtspServer server(text({connection(c.actions)}));
    RTSPClient* fresh = RTSPClient::createNew(*env, 0, "KS_MediaPlayer", 0);
    Described sdp(fresh->describeUrl(server.url().c_str()));
    EXPECT_FALSE(sdp.ok()) << c.message;
    EXPECT_EQ(result().substr(0, c.message.size()), c.message);
    EXPECT_EQ(fresh->lastError(), 2) << c.message;
    Medium::close(fresh);
  }
}

TEST_F(RTSPClientDescribeTest, ConnectionFailuresSetLastErrorOne) {
  struct Case {
    std::string url, message;
  };
  // A port nothing listens on: bind one, then close it.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), size), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(probe);
  std::vector<Case> const cases = {
      {"rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x",
       "Couldn't connect to server: Connection refused"},
      {"rtsp://" + std::string(100, 'h') + "/x", "URL is too long"},
      {"rtsp://127.0.0.1:0/x", "Bad port number"},
      {"http://127.0.0.1/x", "URL is not of the form \"rtsp://\""},
  };
  for (auto const& c : cases) {
    Described sdp(client->describeUrl(c.url.c_str()));
    EXPECT_FALSE(sdp.ok());
    EXPECT_EQ(result(), c.message);
    EXPECT_EQ(client->lastError(), 1) << c.url;
    EXPECT_EQ(client->socketNum(), -1);
  }
}

TEST_F(RTSPClientDescribeTest, FollowsRedirectsOnNewConnections) {
  FakeRtspServer target(text({connection({expect("DESCRIBE"), respond("200 OK", {}, kSdp)})}));
  std::string location = "rtsp://user:topsecret@127.0.0.1:" + std::to_string(target.port()) + "/new";
  FakeRtspServer server(text({connection({expect("DESCRIBE"),
                                          respond("302 Found", {"Location: " + location})})}));
  Described sdp(client->describeUrl(server.url().c_str()));
  ASSERT_TRUE(sdp.ok()) << result();
  EXPECT_EQ(sdp.str(), kSdp);
  auto first = server.requests(), second = target.requests();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].text, describeText(location, cseqOf(second[0].text)));
  std::string log = env->log();
  EXPECT_NE(log.find("Redirecting to the new URL \"rtsp://user:****@127.0.0.1:"), std::string::npos);
  EXPECT_EQ(log.find("topsecret"), std::string::npos);
}

TEST_F(RTSPClientDescribeTest, StopsFollowingARedirectLoop) {
  FakeRtspServer server(text({connection(
      {expect("DESCRIBE"), respond("301 Moved", {"Location: rtsp://127.0.0.1:{port}/again"})})}));
  Described sdp(client->describeUrl(server.url().c_str()));
  EXPECT_FALSE(sdp.ok());
  EXPECT_EQ(result(), "DESCRIBE: more than 10 redirections");
  EXPECT_EQ(client->lastError(), 2);
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST_F(RTSPClientDescribeTest, AnswersADigestChallengeOnceWithTheGivenRealmAndNonce) {
  FakeRtspServer server(text({connection(
      {expect("DESCRIBE"),
       respond("401 Unauthorized",
               {"WWW-Authenticate: Digest realm=\"Kestrova Cams\", nonce=\"5f3a9c\""}),
       expect("DESCRIBE"), respond("200 OK", {}, kSdp)})}));
  std::string url = "rtsp://viewer:pa55word@127.0.0.1:" + std::to_string(server.port()) + "/cam";
  Described sdp(client->describeUrl(url.c_str()));
  ASSERT_TRUE(sdp.ok()) << result();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].text, describeText(url, cseqOf(requests[0].text)));
  std::string response = md5(md5("viewer:Kestrova Cams:pa55word") + ":5f3a9c:" +
                             md5("DESCRIBE:" + url));
  EXPECT_EQ(requests[1].text,
            describeText(url, cseqOf(requests[1].text),
                         "Authorization: Digest username=\"viewer\", realm=\"Kestrova Cams\", "
                         "nonce=\"5f3a9c\", uri=\"" + url + "\", response=\"" + response +
                             "\"\r\n"));
  std::string log = env->log();
  EXPECT_EQ(log.find("pa55word"), std::string::npos);
  EXPECT_EQ(log.find(response), std::string::npos);
  EXPECT_NE(log.find("Authorization: Digest ****"), std::string::npos);
}

TEST_F(RTSPClientDescribeTest, AnswersABasicChallengeAndGivesUpAfterASecondRefusal) {
  FakeRtspServer server(text({connection(
      {expect("DESCRIBE"), respond("401 Unauthorized", {"WWW-Authenticate: Basic realm=\"cams\""}),
       expect("DESCRIBE"), respond("401 Unauthorized", {"WWW-Authenticate: Basic realm=\"cams\""})})}));
  std::string url = "rtsp://viewer:wrong@127.0.0.1:" + std::to_string(server.port()) + "/cam";
  Described sdp(client->describeUrl(url.c_str()));
  EXPECT_FALSE(sdp.ok());
  EXPECT_EQ(result(), "RTSP/1.0 401 Unauthorized");
  EXPECT_EQ(client->lastError(), 2);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // base64("viewer:wrong")
  EXPECT_NE(requests[1].text.find("\r\nAuthorization: Basic dmlld2VyOndyb25n\r\n"),
            std::string::npos);
  EXPECT_EQ(env->log().find("dmlld2VyOndyb25n"), std::string::npos);
  EXPECT_EQ(env->log().find(":wrong@"), std::string::npos);
}

TEST_F(RTSPClientDescribeTest, ReadsResponsesSplitAcrossReadsAndAfterLeadingLineBreaks) {
  FakeRtspServer server(text({connection(
      {expect("DESCRIBE"),
       chunks({"\r\nRTSP/1.0 200", " OK\r\nCSeq: {cseq}\r", "\nContent-Length: 5\r\n\r", "\nv=0", "\r\n"},
              30)})}));
  Described sdp(client->describeUrl(server.url().c_str()));
  ASSERT_TRUE(sdp.ok()) << result();
  EXPECT_EQ(sdp.str(), "v=0\r\n");
}

TEST_F(RTSPClientDescribeTest, DiscardsInterleavedFramesBeforeAResponse) {
  FakeRtspServer server(text({connection(
      {expect("DESCRIBE"), sendHex("24000000"), sendHex("2401000401020304"),
       respond("200 OK", {}, kSdp)})}));
  Described sdp(client->describeUrl(server.url().c_str()));
  ASSERT_TRUE(sdp.ok()) << result();
  EXPECT_EQ(sdp.str(), kSdp);
  std::string log = env->log();
  EXPECT_NE(log.find("Discarding interleaved RTP or RTCP packet (0 bytes, channel id 0)\n"),
            std::string::npos);
  // The rest are counted, not told one by one.
  EXPECT_NE(log.find("Discarded 1 more interleaved RTP or RTCP packets (4 bytes) while waiting "
                     "for a response\n"),
            std::string::npos);
}

TEST_F(RTSPClientDescribeTest, AnswerWithAConstantOrWrongCSeqIsStillTheAnswer) {
  // Only the answer to a request of ours left unread is skipped (the TCP
  // session tests); cameras that number their answers oddly are answered.
  for (unsigned cseq : {0u, 1u, 999999u}) {
    FakeRtspServer server(text({connection(
        {expect("DESCRIBE"), respondWithCSeq("200 OK", cseq, kSdp)})}));
    auto started = std::chrono::steady_clock::now();
    Described sdp(client->describeUrl(server.url().c_str()));
    ASSERT_TRUE(sdp.ok()) << "CSeq " << cseq << ": " << result();
    EXPECT_EQ(sdp.str(), kSdp);
    // A client that skipped the answer would wait out its 16 s read limit
    // (the server holds the connection open); the bound is generous below it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12)) << cseq;
    EXPECT_EQ(env->log().find("Skipping the response"), std::string::npos) << cseq;
    Medium::close(client);
    client = RTSPClient::createNew(*env, 0, "KS_MediaPlayer", 0);
  }
}

TEST_F(RTSPClientDescribeTest, KasennaDescriptionBecomesAnSdpWithoutCredentials) {
  std::string const media =
      "<MediaDescription>\nVideoPid = 33\r\n\tAudioPid = 34\r\n\tDuration = 125000000\n"
      "TypeSpecificData = PARTNER_MPEG-2\n</MediaDescription>\n";
  FakeRtspServer server(text({connection(
      {expect("DESCRIBE"), respond("200 OK", {"Server: Kasenna MediaBase"}, media)})}));
  // With a password in the URL the first DESCRIBE carries no challenge answer.
  std::string url = "rtsp://u:hidden@127.0.0.1:" + std::to_string(server.port()) + "/movie";
  Described sdp(client->describeUrl(url.c_str()));
  ASSERT_TRUE(sdp.ok()) << result();
  EXPECT_EQ(sdp.str(),
            "v=0\r\no=NoSpacesAllowed 1 1 IN IP4 127.0.0.1\r\ns=rtsp://u:****@127.0.0.1:" +
                std::to_string(server.port()) +
                "/movie\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\na=control:*\r\na=range:npt=0-125\r\n"
                "m=video 1554 RAW/RAW/UDP 33\r\na=control:trackID=33\r\n");
}

TEST_F(RTSPClientDescribeTest, KasennaOwnProtocolIsAskedForAtMostOnce) {
  std::string const media =
      "<MediaDescription>\nTypeSpecificData = PARTNER_41_MPEG-4\n</MediaDescription>\n";
  FakeRtspServer server(text({connection(
      {expect("DESCRIBE"), respond("200 OK", {"Server: Kasenna MediaBase"}, media),
       expect("DESCRIBE"), respond("200 OK", {"Server: Kasenna MediaBase"}, media)})}));
  Described sdp(client->describeUrl(server.url().c_str()));
  EXPECT_FALSE(sdp.ok());
  EXPECT_EQ(result(), "DESCRIBE: the Kasenna server asked again for its own protocol");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].text.find("\r\nAccept: application/x-rtsp-mh, application/sdp\r\n"),
            std::string::npos);
}

TEST_F(RTSPClientDescribeTest, OptionsReturnsTheLastPublicHeader) {
  FakeRtspServer server(text({connection(
      {expect("OPTIONS"), respond("200 OK", {"Public: DESCRIBE", "public: DESCRIBE, SETUP, PLAY"}),
       expect("OPTIONS"), respond("200 OK")})}));
  std::unique_ptr<char[]> first(client->sendOptions(server.url().c_str()));
  ASSERT_NE(first, nullptr) << result();
  EXPECT_STREQ(first.get(), "DESCRIBE, SETUP, PLAY");
  // An open connection is reused whatever host the next URL names.
  std::unique_ptr<char[]> second(client->sendOptions("rtsp://127.0.0.2:9/elsewhere"));
  EXPECT_EQ(second, nullptr);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].text, "OPTIONS " + server.url() + " RTSP/1.0\r\nCSeq: " +
                                  std::to_string(cseqOf(requests[0].text)) +
                                  "\r\nUser-Agent: KS_MediaPlayer\r\n\r\n");
  EXPECT_EQ(requests[1].connection, 0);
  EXPECT_EQ(requests[1].text.rfind("OPTIONS rtsp://127.0.0.2:9/elsewhere RTSP/1.0\r\n", 0), 0u);
}

TEST_F(RTSPClientDescribeTest, WorksOnASocketNumberedAbove1023) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 1200) GTEST_SKIP() << "open-files limit too low";
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  FakeRtspServer server(text({connection(
      {expect("DESCRIBE"), chunks({"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n", "\r\n"}, 50)})}));
  std::vector<int> filler;
  while (filler.empty() || filler.back() < 1100) filler.push_back(::open("/dev/null", O_RDONLY));
  Described sdp(client->describeUrl(server.url().c_str()));
  int socketNumber = client->socketNum();
  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_TRUE(sdp.ok()) << result();
  EXPECT_GT(socketNumber, 1023);
}

TEST_F(RTSPClientDescribeTest, GivesUpOnAServerThatNeverAnswers) {
  FakeRtspServer server(text({connection({expect("DESCRIBE")})}));
  auto started = std::chrono::steady_clock::now();
  Described sdp(client->describeUrl(server.url().c_str()));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(sdp.ok());
  EXPECT_EQ(result().rfind("Failed to read response: ", 0), 0u) << result();
  EXPECT_GE(waited, std::chrono::seconds(15));
}

TEST_F(RTSPClientDescribeTest, AnnounceRetriesOnceWithCredentialsAfterAChallenge) {
  FakeRtspServer server(text({connection(
      {expect("ANNOUNCE"), respond("401 Unauthorized", {"WWW-Authenticate: Basic realm=\"pub\""}),
       expect("ANNOUNCE"), respond("200 OK"), expect("ANNOUNCE"),
       respond("405 Method Not Allowed")})}));
  ASSERT_TRUE(client->announceWithCredentials(server.url().c_str(), kSdp.c_str(), "cam", "pw"))
      << result();
  EXPECT_FALSE(client->announceSdp(server.url().c_str(), kSdp.c_str()));
  EXPECT_EQ(result(), "cannot handle ANNOUNCE response: RTSP/1.0 405 Method Not Allowed");
  auto requests = server.requests(3);
  ASSERT_EQ(requests.size(), 3u);
  auto announce = [&](unsigned cseq, std::string const& auth) {
    return "ANNOUNCE " + server.url() + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
           "\r\nContent-Type: application/sdp\r\n" + auth + "Content-length: " +
           std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp;
  };
  EXPECT_EQ(requests[0].text, announce(cseqOf(requests[0].text), ""));
  // base64("cam:pw")
  EXPECT_EQ(requests[1].text,
            announce(cseqOf(requests[1].text), "Authorization: Basic Y2FtOnB3\r\n"));
  EXPECT_EQ(requests[2].text, announce(cseqOf(requests[2].text), ""));
}
