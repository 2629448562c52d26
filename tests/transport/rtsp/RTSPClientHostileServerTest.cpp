// The RTSP client against scripted servers that misbehave: interleaved
// units in front of an answer (a trickle that outlasts the budget, a storm
// as fast as the socket takes them), a silent PLAY, a repeated answer, a
// body on a SETUP answer, a server that stops reading. Every case must end
// within a bound of the answer budget (shortened here), with the host's
// memory and threads where they were.

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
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
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";

// The budget of one answer in these tests, and the bound a case must end
// within: generous, for a busy machine, yet well below what the servers
// below keep up (20 s).
constexpr int kBudgetMs = 1500;
constexpr auto kCaseBound = std::chrono::seconds(10);
// What a case may add to the peak memory of the test process.
constexpr long kMemoryBoundKb = 64 * 1024;

// A field of /proc/self/status in kB (or a count for Threads).
long procStatus(std::string const& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Lets VmHWM start again from the present use, so that each case's peak is
// its own.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

Json::Value units(int intervalMs, int seconds, int size = 0) {
  Json::Value spec;
  spec["channel"] = 0;
  spec["size"] = size;
  spec["interval_ms"] = intervalMs;
  spec["seconds"] = seconds;
  Json::Value a;
  a["units"] = spec;
  return a;
}

Json::Value sleepMs(int ms) {
  Json::Value a;
  a["sleep_ms"] = ms;
  return a;
}

Json::Value describeOk() {
  return respond("200 OK", {"Content-Base: rtsp://127.0.0.1:{port}/base/"}, kSdp);
}

Json::Value setupOk(bool overTcp) {
  return respond("200 OK", {"Session: 51;timeout=60",
                            overTcp ? "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"
                                    : "Transport: RTP/AVP;unicast;client_port=5000-5001"});
}

size_t count(std::string const& text, std::string const& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

class RTSPClientHostileServerTest : public RTSPClientFixture {
 protected:
  void TearDown() override {
    if (session != nullptr) Medium::close(session);
    RTSPClientFixture::TearDown();
  }
  // DESCRIBE url and build the media session of one video subsession.
  void open(std::string const& url) {
    client->setReadLimitMs(kBudgetMs);
    std::unique_ptr<char[]> sdp(client->describeUrl(url.c_str()));
    ASSERT_NE(sdp, nullptr) << result();
    session = MediaSession::createNew(*env, sdp.get());
    ASSERT_NE(session, nullptr) << result();
    MediaSubsessionIterator it(*session);
    video = it.next();
    ASSERT_NE(video, nullptr);
    video->setClientPortNum(5000);
  }
  // A fresh client and session for the next case.
  void renew() {
    if (session != nullptr) Medium::close(session);
    session = nullptr;
    Medium::close(client);
    client = RTSPClient::createNew(*env, 0, "KS_MediaPlayer", 0);
  }

  MediaSession* session = nullptr;
  MediaSubsession* video = nullptr;
};

TEST_F(RTSPClientHostileServerTest, EveryAnswerWaitEndsWithinItsBudgetWhateverTheServerSends) {
  struct Case {
    char const* name;
    bool overTcp;
    // The server's part after the SETUP answer.
    std::vector<Json::Value> afterSetup;
    bool played;
    char const* message;  // the start of the result message of a failure
    // How often the log tells of discarded units: one line for the first,
    // one count line for the rest.
    size_t discardLines;
  };
  std::vector<Case> const cases = {
      {"units then the answer: counted, not logged one by one", true,
       {expect("PLAY"), sendHex("24000000"), sendHex("24000000"), sendHex("2400000401020304"),
        respond("200 OK")},
       true, "", 2},
      {"a trickle of units beyond the budget", true,
       {expect("PLAY"), units(300, 20)}, false, "Failed to read response: ", 2},
      {"a storm of units", true, {expect("PLAY"), units(0, 20, 4)}, false,
       "Failed to read response: ", 2},
      {"a silent PLAY", false, {expect("PLAY")}, false, "Failed to read response: ", 0},
      {"a server drips the answer slower than the budget", false,
       {expect("PLAY"), chunks({"RTSP/1.0 200 OK\r\n", "CSeq: {cseq}\r\n", "X: 1\r\n", "X: 2\r\n",
                                "X: 3\r\n", "X: 4\r\n", "X: 5\r\n", "X: 6\r\n", "\r\n"},
                               400)},
       false, "Failed to read response: ", 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json::Value> actions = {expect("DESCRIBE"), describeOk(), expect("SETUP"),
                                        setupOk(c.overTcp)};
    actions.insert(actions.end(), c.afterSetup.begin(), c.afterSetup.end());
    FakeRtspServer server(text({connection(actions)}));
    renew();
    ASSERT_NO_FATAL_FAILURE(open(server.url()));
    ASSERT_TRUE(client->setupSubsession(*video, false, c.overTcp)) << result();
    size_t logBefore = env->log().size();
    long threadsBefore = procStatus("Threads");
    resetPeakMemory();
    long rssBefore = procStatus("VmRSS");
    auto started = std::chrono::steady_clock::now();
    bool played = client->playSession(*session);
    auto held = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(played, c.played) << result();
    if (!c.played) {
      EXPECT_EQ(result().compare(0, std::strlen(c.message), c.message), 0) << result();
    }
    EXPECT_LT(held, kCaseBound);
    EXPECT_LT(procStatus("VmHWM") - rssBefore, kMemoryBoundKb);
    EXPECT_EQ(procStatus("Threads"), threadsBefore);
    std::string log = env->log().substr(logBefore);
    EXPECT_EQ(count(log, "Discarding interleaved RTP or RTCP packet") +
                  count(log, "more interleaved RTP or RTCP packets"),
              c.discardLines)
        << log.substr(0, 2000);
    std::printf("[ figure ] %s: PLAY held %lld ms, peak memory +%ld kB\n", c.name,
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(held).count(),
                procStatus("VmHWM") - rssBefore);
  }
}

TEST_F(RTSPClientHostileServerTest, AnswersOfEarlierRequestsAndBodiesOfOtherAnswersAreSkipped) {
  struct Case {
    char const* name;
    std::vector<Json::Value> actions;
  };
  std::vector<Case> const cases = {
      // The DESCRIBE was answered and read; its answer comes once more.
      {"a repeated answer before the SETUP's", {expect("DESCRIBE"), describeOk(), describeOk(),
                                                expect("SETUP"), setupOk(false), expect("PLAY"),
                                                respond("200 OK")}},
      {"a SETUP answer with a body over UDP",
       {expect("DESCRIBE"), describeOk(), expect("SETUP"),
        respond("200 OK",
                {"Session: 51;timeout=60", "Transport: RTP/AVP;unicast;client_port=5000-5001"},
                "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"),
        expect("PLAY"), respond("200 OK", {"Scale: 2.0"})}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRtspServer server(text({connection(c.actions)}));
    renew();
    ASSERT_NO_FATAL_FAILURE(open(server.url()));
    ASSERT_TRUE(client->setupSubsession(*video, false, false)) << result();
    EXPECT_STREQ(video->sessionId, "51");
    ASSERT_TRUE(client->playSession(*session)) << result();
    EXPECT_EQ(server.requests().size(), 3u);
  }
  // The last case's PLAY took its own answer, not the SETUP's body.
  EXPECT_FLOAT_EQ(session->scale(), 2.0f);
}

// A DESCRIBE answer's body has what its header left of the answer's one
// budget, not a budget of its own: a server that drips the header over half
// of the budget and the body over as much again holds the client no longer
// than one budget. Dripped within the budget, the same answer is read whole.
TEST_F(RTSPClientHostileServerTest, ADescribeBodyHasWhatTheHeaderLeftOfTheAnswersBudget) {
  constexpr int kDescribeBudgetMs = 3000;
  struct Case {
    char const* name;
    int delayMs;  // between the pieces
    bool described;
  } const cases[] = {
      {"dripped within the budget", 100, true},
      {"header and body each within a budget, not both", 400, false},
  };
  std::vector<std::string> pieces = {"RTSP/1.0 200 OK\r\n", "CSeq: {cseq}\r\n",
                                     "Content-Type: application/sdp\r\n",
                                     "Content-Length: " + std::to_string(kSdp.size()) + "\r\n", "\r\n"};
  for (size_t at = 0; at < kSdp.size(); at += kSdp.size() / 5 + 1) pieces.push_back(kSdp.substr(at, kSdp.size() / 5 + 1));
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRtspServer server(text({connection({expect("DESCRIBE"), chunks(pieces, c.delayMs), sleepMs(5000)})}));
    renew();
    client->setReadLimitMs(kDescribeBudgetMs);
    auto started = std::chrono::steady_clock::now();
    std::unique_ptr<char[]> sdp(client->describeUrl(server.url().c_str()));
    auto held = std::chrono::steady_clock::now() - started;
    if (c.described) {
      ASSERT_NE(sdp, nullptr) << result();
      EXPECT_EQ(std::string(sdp.get()), kSdp);
    } else {
      EXPECT_EQ(sdp, nullptr);
      std::string const failed = "Failed to read the DESCRIBE body";
      EXPECT_EQ(result().compare(0, failed.size(), failed), 0) << result();
    }
    EXPECT_LT(held, kCaseBound);
  }
}

TEST_F(RTSPClientHostileServerTest, ASendToAServerThatStoppedReadingEndsWhenTheWaitsAreCancelled) {
  FakeRtspServer server(text({connection({expect("DESCRIBE"), describeOk(), expect("SETUP"),
                                          setupOk(false), expect("PLAY"), respond("200 OK"),
                                          sleepMs(60000)})}));
  ASSERT_NO_FATAL_FAILURE(open(server.url()));
  ASSERT_TRUE(client->setupSubsession(*video, false, false)) << result();
  ASSERT_TRUE(client->playSession(*session)) << result();
  // A request larger than what the connection holds: the send waits for
  // room that never comes.
  int small = 4096;
  setsockopt(client->socketNum(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string value(8 << 20, 'x');
  auto sending = std::async(std::launch::async, [&] {
    return client->setSessionParameter(*session, "padding", value.c_str());
  });
  // Wait until the request is in the connection (its queue has filled).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int queued = 0;
  while (std::chrono::steady_clock::now() < deadline &&
         sending.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (ioctl(client->socketNum(), SIOCOUTQ, &queued) == 0 && queued > 0) break;
  }
  ASSERT_GT(queued, 0) << "the request never reached the connection";
  auto cancelled = std::chrono::steady_clock::now();
  client->cancelWaits();
  // Product sends give up after 16 s; cancelled, this one ends at once.
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(8)), std::future_status::ready)
      << "the send did not watch the cancellation";
  auto held = std::chrono::steady_clock::now() - cancelled;
  EXPECT_FALSE(sending.get());
  EXPECT_NE(result().find("send() failed"), std::string::npos) << result();
  std::printf("[ figure ] send held %lld ms after the cancellation\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(held).count());
}
