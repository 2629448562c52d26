// The request flow's own decisions, against a scripted carrier: one
// connected socket pair, each request answered by the next scripted
// response as it is sent. Covers when a refused request is made again with
// credentials, when a redirection is followed, and which session requests
// wait for their answers.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "transport/rtsp/RTSPClientTestSupport.h"
#include "transport/rtsp/RTSPExchange.h"

namespace {

// Answers every request sent with the next scripted response, carrying the
// request's CSeq (none left: silence), and records what the flow asked of it.
class ScriptedCarrier : public RTSPExchange::Carrier {
 public:
  ScriptedCarrier() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      client_ = fds[0];
      peer_ = fds[1];
    }
  }
  ~ScriptedCarrier() {
    if (client_ >= 0) ::close(client_);
    if (peer_ >= 0) ::close(peer_);
  }

  std::vector<std::string> responses;
  std::vector<std::string> requests;
  std::vector<std::string> opened;      // URLs connected to
  std::vector<std::string> awaited;     // commands whose answers were read
  unsigned drops = 0;

  bool openFor(char const* url) override {
    opened.emplace_back(url);
    return true;
  }
  bool sendText(std::string const& request, char const* /*command*/) override {
    requests.push_back(request);
    if (next_ < responses.size()) {
      std::string answer = responses[next_++];
      size_t cseq = request.find("\r\nCSeq: ");
      size_t statusEnd = answer.find("\r\n");
      if (cseq != std::string::npos && statusEnd != std::string::npos)
        answer.insert(statusEnd + 2,
                      request.substr(cseq + 2, request.find("\r\n", cseq + 2) - cseq));
      if (::send(peer_, answer.data(), answer.size(), MSG_NOSIGNAL) != ssize_t(answer.size()))
        return false;
    }
    return true;
  }
  int answerSocket(char const* command) override {
    awaited.emplace_back(command);
    return client_;
  }
  void dropConnections() override { ++drops; }
  uint32_t serverAddress() const override { return 0x0100007F; }

 private:
  int client_ = -1;
  int peer_ = -1;
  size_t next_ = 0;
};

std::string answer(std::string const& status, std::vector<std::string> const& headers = {},
                   std::string const& body = "") {
  std::string text = "RTSP/1.0 " + status + "\r\n";
  for (auto const& h : headers) text += h + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

std::string const kSdp = "v=0\r\ns=flow\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n";
std::string const kAgent = "User-Agent: flow test\r\n";

// A flow over its own scripted carrier.
struct ScriptedFlow {
  ScriptedFlow(UsageEnvironment& env, std::atomic<unsigned>& cseq,
               std::vector<std::string> responses, RTSPExchange::Manner const& manner = {})
      : flow(env, carrier, manner, cseq, kAgent, false) {
    carrier.responses = std::move(responses);
    flow.setReadLimitMs(2000);
  }
  ScriptedCarrier carrier;
  RTSPExchange flow;
};

class RTSPExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scheduler = BasicTaskScheduler::createNew();
    env = CapturingEnvironment::createNew(*scheduler);
  }
  void TearDown() override {
    env->forceReclaim();
    delete scheduler;
  }
  std::string result() const { return env->getResultMsg(); }
  static std::string method(std::string const& request) {
    return request.substr(0, request.find(' '));
  }
  static std::string target(std::string const& request) {
    size_t start = request.find(' ') + 1;
    return request.substr(start, request.find(' ', start) - start);
  }
  static std::string header(std::string const& request, std::string const& name) {
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += 2 + name.size() + 2;
    return request.substr(at, request.find("\r\n", at) - at);
  }

  TaskScheduler* scheduler = nullptr;
  CapturingEnvironment* env = nullptr;
  std::atomic<unsigned> cseq{0};
};

}  // namespace

TEST_F(RTSPExchangeTest, DescribeRetriesWithCredentialsOnlyWhenTheChallengeNamesARealm) {
  std::string const digest = "WWW-Authenticate: Digest realm=\"cams\", nonce=\"n1\"";
  std::string const basic = "WWW-Authenticate: Basic realm=\"cams\"";
  struct Case {
    char const* name;
    char const* url;
    std::vector<std::string> responses;
    bool described;
    // The Authorization header's scheme in each request sent ("" for none).
    std::vector<std::string> schemes;
  };
  std::vector<Case> const cases = {
      {"accepted at once", "rtsp://cam/a", {answer("200 OK", {}, kSdp)}, true, {""}},
      {"no credentials: a challenge is not answered", "rtsp://cam/a",
       {answer("401 Unauthorized", {digest})}, false, {""}},
      {"digest challenge answered once", "rtsp://viewer:secret@cam/a",
       {answer("401 Unauthorized", {digest}), answer("200 OK", {}, kSdp)}, true, {"", "Digest"}},
      {"basic challenge answered once", "rtsp://viewer:secret@cam/a",
       {answer("401 Unauthorized", {basic}), answer("200 OK", {}, kSdp)}, true, {"", "Basic"}},
      {"a second refusal ends it", "rtsp://viewer:secret@cam/a",
       {answer("401 Unauthorized", {digest}), answer("401 Unauthorized", {digest})}, false,
       {"", "Digest"}},
      {"a refusal without a challenge is not retried", "rtsp://viewer:secret@cam/a",
       {answer("401 Unauthorized")}, false, {""}},
      {"another refusal is not retried", "rtsp://viewer:secret@cam/a",
       {answer("404 Not Found", {digest})}, false, {""}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFlow run(*env, cseq, c.responses);
    ScriptedCarrier& fresh = run.carrier;
    RTSPExchange& flow = run.flow;
    std::unique_ptr<char[]> sdp(flow.describe(c.url, nullptr, false));
    EXPECT_EQ(sdp != nullptr, c.described) << result();
    if (c.described && sdp != nullptr) {
      EXPECT_EQ(std::string(sdp.get()), kSdp);
    }
    EXPECT_EQ(flow.lastError(), c.described ? 0 : 2);
    ASSERT_EQ(fresh.requests.size(), c.schemes.size());
    for (size_t i = 0; i < c.schemes.size(); ++i) {
      std::string auth = header(fresh.requests[i], "Authorization");
      EXPECT_EQ(auth.substr(0, auth.find(' ')), c.schemes[i]) << fresh.requests[i];
    }
  }
}

TEST_F(RTSPExchangeTest, DescribeFollowsRedirectionsWithALocationUpToALimit) {
  auto moved = [](std::string const& to) {
    return answer("302 Moved Temporarily", {"Location: " + to});
  };
  struct Case {
    char const* name;
    std::vector<std::string> responses;
    bool described;
    std::string message;  // the result message of a failure
    std::vector<std::string> targets;
  };
  std::vector<std::string> tooMany;
  std::vector<std::string> tooManyTargets = {"rtsp://cam/0"};
  for (int i = 1; i <= 11; ++i) {
    tooMany.push_back(moved("rtsp://cam/" + std::to_string(i)));
    if (i <= 10) tooManyTargets.push_back("rtsp://cam/" + std::to_string(i));
  }
  std::vector<Case> const cases = {
      {"followed", {moved("rtsp://other/b"), answer("200 OK", {}, kSdp)}, true, "",
       {"rtsp://cam/0", "rtsp://other/b"}},
      {"301 followed too",
       {answer("301 Moved Permanently", {"Location: rtsp://other/c"}), answer("200 OK", {}, kSdp)},
       true, "", {"rtsp://cam/0", "rtsp://other/c"}},
      {"no Location", {answer("302 Moved Temporarily")}, false,
       "Saw redirection response code, but not a \"Location:\" header", {"rtsp://cam/0"}},
      {"a Location in a refusal is not followed",
       {answer("404 Not Found", {"Location: rtsp://other/d"})}, false,
       "RTSP/1.0 404 Not Found", {"rtsp://cam/0"}},
      {"more than ten", tooMany, false, "DESCRIBE: more than 10 redirections", tooManyTargets},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFlow run(*env, cseq, c.responses);
    ScriptedCarrier& fresh = run.carrier;
    RTSPExchange& flow = run.flow;
    std::unique_ptr<char[]> sdp(flow.describe("rtsp://cam/0", nullptr, false));
    EXPECT_EQ(sdp != nullptr, c.described) << result();
    if (!c.described) {
      EXPECT_EQ(result(), c.message);
    }
    std::vector<std::string> targets;
    for (auto const& r : fresh.requests) targets.push_back(target(r));
    EXPECT_EQ(targets, c.targets);
    // Each redirection starts over on a connection of its own.
    EXPECT_EQ(fresh.opened, c.targets);
    EXPECT_EQ(fresh.drops, c.targets.size() - 1);
  }
}

TEST_F(RTSPExchangeTest, SessionRequestsOverTcpLeaveTheirAnswersToTheBackgroundReader) {
  struct Case {
    char const* name;
    bool overTcp;
    bool parameterAnswerOnMediaConnection;
    // Commands whose answers the flow reads, SETUP and the first PLAY on.
    std::vector<std::string> awaited;
  };
  std::vector<Case> const cases = {
      {"over UDP every answer is read", false, true,
       {"SETUP", "PLAY", "PLAY", "SET_PARAMETER", "PAUSE", "TEARDOWN"}},
      {"over TCP only SETUP and the first PLAY", true, true, {"SETUP", "PLAY"}},
      {"a SET_PARAMETER answered on its own connection is read", true, false,
       {"SETUP", "PLAY", "SET_PARAMETER"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    RTSPExchange::Manner manner;
    manner.parameterAnswerOnMediaConnection = c.parameterAnswerOnMediaConnection;
    // The OPTIONS gives the base URL; its answer is not part of the case.
    ScriptedFlow run(*env, cseq,
                     {answer("200 OK"), answer("200 OK", {"Session: 77;timeout=60"}),
                      answer("200 OK"), answer("200 OK"), answer("200 OK"), answer("200 OK"),
                      answer("200 OK")},
                     manner);
    ScriptedCarrier& fresh = run.carrier;
    RTSPExchange& flow = run.flow;
    std::unique_ptr<char[]> methods(flow.options("rtsp://cam/s"));
    fresh.awaited.clear();

    RTSPExchange::SetupAnswer setup;
    ASSERT_TRUE(flow.setup({nullptr, "track1"}, "RTP", 5000, 0, false, c.overTcp, setup))
        << result();
    EXPECT_EQ(setup.sessionId, "77");
    EXPECT_EQ(flow.channelsAssigned(), c.overTcp);
    float scale = 1.0f;
    EXPECT_TRUE(flow.playSession(nullptr, scale, 0.0f, -1.0f, 1.0f)) << result();
    EXPECT_TRUE(flow.playSession(nullptr, scale, 0.0f, -1.0f, 1.0f)) << result();
    EXPECT_TRUE(flow.setParameter("videoSpeed", "2")) << result();
    EXPECT_TRUE(flow.pauseSession(nullptr)) << result();
    EXPECT_TRUE(flow.teardownSession(nullptr)) << result();
    EXPECT_EQ(fresh.awaited, c.awaited);
    // A TEARDOWN whose answer was read ends the session; one left unread
    // keeps it for the answer's sake.
    EXPECT_EQ(flow.lastSessionId() == nullptr, !c.overTcp);

    std::vector<std::string> methodsSent;
    for (auto const& r : fresh.requests) methodsSent.push_back(method(r));
    EXPECT_EQ(methodsSent, (std::vector<std::string>{"OPTIONS", "SETUP", "PLAY", "PLAY",
                                                      "SET_PARAMETER", "PAUSE", "TEARDOWN"}));
    EXPECT_EQ(header(fresh.requests[2], "Session"), "77");
  }
}

TEST_F(RTSPExchangeTest, SessionRequestsWithoutASessionAreNotSent) {
  ScriptedFlow run(*env, cseq, {});
  RTSPExchange* exchange = &run.flow;
  ScriptedCarrier& carrier = run.carrier;
  float scale = 1.0f;
  EXPECT_FALSE(exchange->playSession(nullptr, scale, 0.0f, -1.0f, 1.0f));
  EXPECT_EQ(result(), "No RTSP session is currently in progress\n");
  EXPECT_FALSE(exchange->pauseSession(nullptr));
  EXPECT_FALSE(exchange->setParameter("a", "b"));
  EXPECT_FALSE(exchange->teardownSession(nullptr));
  EXPECT_FALSE(exchange->teardownSubsession({nullptr, "track1"}, nullptr));
  EXPECT_TRUE(carrier.requests.empty());
}
