// The HTTP tunnel client against the scripted fake server in tunnel mode:
// every request in its POST envelope on a connection of its own, the first
// PLAY and the interleaved media on the persistent connection, the Tunnel
// header echoed, DESCRIBE failures and redirections, silent front ends.
// The client's test seam points it at the fake's port instead of 80.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "peers/FakeRtspServer.h"
#include "peers/MediaFixtures.h"
#include "transport/framework/MediaSink.h"
#include "transport/rtsp/HTTPTunnelClient.h"
#include "transport/rtsp/RTSPClientTestSupport.h"
#include "transport/session/MediaSession.h"
#include "transport/session/MediaSubsession.h"
#include "transport/session/MediaSubsessionIterator.h"

using namespace script;

namespace {

// The control attributes are relative, so the SETUP URL has to be made from the URL of the
// DESCRIBE plus "/track1"; the tests compare against exactly that.
std::string const kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=tunnel\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";

// Expected from a client made with the default name. With an empty name the library part stands
// alone, without parentheses, as the redirection test checks.
std::string const kAgent = "User-Agent: KS_MediaPlayer (Kestrova Streaming Media v0.1)\r\n";

// Keeps every frame its source delivers. Session thread.
class CollectingSink : public MediaSink {
 public:
  // The constructor is private, so a sink lives on the heap; the test puts it into the fixture's
  // list and TearDown closes it.
  static CollectingSink* createNew(UsageEnvironment& env) { return new CollectingSink(env); }
  std::vector<std::string> frames;

 private:
  explicit CollectingSink(UsageEnvironment& env) : MediaSink(env), buffer_(200000) {}
  bool continuePlaying() override {
    // Without a source there is nothing to ask for, and false says that playing did not go on.
    if (fSource == nullptr) return false;
    // One request is open at a time, since the next is made only from afterFrame. The truncated
    // byte count is ignored there, so a frame cut at 200000 bytes would show up as a mismatch when
    // the test compares contents.
    fSource->getNextFrame(buffer_.data(), unsigned(buffer_.size()), afterFrame, this,
                          MediaSink::onSourceClosure, this);
    return true;
  }
  static void afterFrame(void* self, unsigned size, unsigned, timeval, unsigned) {
    auto* sink = static_cast<CollectingSink*>(self);
    // The copy must come before continuePlaying(), which hands the same buffer out again for the
    // next frame.
    sink->frames.emplace_back(reinterpret_cast<char const*>(sink->buffer_.data()), size);
    sink->continuePlaying();
  }
  std::vector<unsigned char> buffer_;
};

// The NAL units of an Annex B stream, without start codes (as the fake
// server splits them).
std::vector<std::string> nalUnits(std::string const& data) {
  std::vector<size_t> starts;
  // The explicit length 3 is needed because the literal starts with a zero byte and would
  // otherwise make an empty string. Each entry of starts is the offset just behind a start code.
  for (size_t at = data.find(std::string("\0\0\1", 3)); at != std::string::npos;
       at = data.find(std::string("\0\0\1", 3), at + 3))
    starts.push_back(at + 3);
  std::vector<std::string> units;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : data.size();
    // A four-byte start code leaves its first zero at the tail of the unit before it, and the next
    // line strips it. For 00 00 01 65 AA 00 00 00 01 41 the starts are 3 and 9, the first cut is
    // 65 AA 00, and the units come out as 65 AA and 41. The last unit has no start code behind it
    // and keeps its zeros.
    std::string unit = data.substr(starts[i], end - starts[i]);
    while (i + 1 < starts.size() && !unit.empty() && unit.back() == '\0') unit.pop_back();
    // Start codes with nothing but zeros between them give no unit.
    if (!unit.empty()) units.push_back(unit);
  }
  return units;
}

// A file that cannot be opened gives an empty string, not an error; the caller notices by finding
// too few units.
std::string readFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Json::Value tunnelScript(std::vector<Json::Value> const& connections) {
  Json::Value root;
  Json::CharReaderBuilder reader;
  std::string errors;
  // text() yields the script already written out, so it is parsed back into a value to get the
  // tunnel flag in at the root.
  std::istringstream in(text(connections));
  Json::parseFromStream(reader, in, &root, &errors);
  root["tunnel"] = true;
  return root;
}

// The position of an entry is the number its connection has in the logged requests. Entry 0 is the
// persistent connection, which the client opens ahead of the one for its first request, so scripts
// begin with it even when nothing is sent there.
std::string tunnelText(std::vector<Json::Value> const& connections) {
  Json::StreamWriterBuilder writer;
  return Json::writeString(writer, tunnelScript(connections));
}

Json::Value streamH264(std::string const& file, unsigned maxPayload) {
  Json::Value spec;
  spec["file"] = file;
  // Channel 0 is the RTP half of the "interleaved=0-1" that the scripted SETUP answer grants; both
  // have to agree for the media to reach the subsession.
  spec["channel"] = 0;
  spec["max_payload"] = maxPayload;
  Json::Value a;
  a["stream_h264"] = spec;
  return a;
}

// For an answer the script sends before its request has come in, when there is no CSeq yet to
// copy.
Json::Value respondWithoutCSeq(std::string const& status, std::vector<std::string> const& headers) {
  Json::Value a = respond(status, headers);
  a["respond"]["cseq"] = false;
  return a;
}

}  // namespace

// Holds the loop, the environment and the media objects of one test. A test builds its fake server
// first, since makeClient() needs the port. The server is a local of the test body and is gone by
// the time TearDown closes the client.
class HTTPTunnelClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scheduler = BasicTaskScheduler::createNew();
    env = CapturingEnvironment::createNew(*scheduler);
  }
  void TearDown() override {
    // Users go before what they use: the sinks read from sources of the session's subsessions, and
    // the environment still refers to the scheduler when it is reclaimed. The null checks matter
    // because a failed ASSERT can end a test before the session or client exists.
    for (auto* sink : sinks) Medium::close(sink);
    if (session != nullptr) Medium::close(session);
    if (client != nullptr) Medium::close(client);
    env->forceReclaim();
    delete scheduler;
  }
  void makeClient(FakeRtspServer const& server, char const* name = "KS_MediaPlayer",
                  int readLimitMs = RTSPExchange::kReadLimitMs) {
    // Verbosity 1 makes the client log the "sendRequest()" lines that some tests look for. The
    // seam has to be set before the first request, or the client would try the default port.
    client = HTTPTunnelClient::createNew(*env, 1, name, 0);
    client->setTestSeam(server.port(), readLimitMs);
  }
  // The URL names port 8554: the client must connect to the front end's
  // port whatever the URL says.
  static std::string url(std::string const& path = "/cam") { return "rtsp://127.0.0.1:8554" + path; }

  // A failed ASSERT in here only leaves this function, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void describe(bool overTcp) {
    std::unique_ptr<char[]> sdp(client->describeUrl(url().c_str()));
    ASSERT_NE(sdp, nullptr) << result();
    session = MediaSession::createNew(*env, sdp.get());
    ASSERT_NE(session, nullptr) << result();
    MediaSubsessionIterator it(*session);
    video = it.next();
    ASSERT_NE(video, nullptr);
    // The TCP test later plays from the subsession's read source, so it needs a real initiate().
    // The UDP tests receive no media; a made-up client port is enough for their SETUP.
    if (overTcp) {
      ASSERT_TRUE(video->initiate()) << result();
    } else {
      video->setClientPortNum(5000);
    }
  }

  // Runs the loop until the sink holds count frames or seconds have passed.
  void runUntilFrames(CollectingSink* sink, size_t count, int seconds) {
    char done = 0;
    struct Watch {
      TaskScheduler* scheduler;
      CollectingSink* sink;
      size_t count;
      char* done;
      // One tick is one 20 ms check, so seconds * 50 checks make up the time limit: 10 seconds are
      // 500 ticks.
      int ticksLeft;
    } watch{scheduler, sink, count, &done, seconds * 50};
    // Static, so that the lambda can name itself to be scheduled again without a capture, which
    // would keep it from converting to a plain function pointer.
    static TaskFunc* const check = [](void* data) {
      auto* w = static_cast<Watch*>(data);
      if (w->sink->frames.size() >= w->count || --w->ticksLeft <= 0) {
        *w->done = 1;
        return;
      }
      // data points into the stack frame of runUntilFrames(). That holds because the loop ends
      // only once done is set, and the check that sets it does not schedule another.
      w->scheduler->scheduleDelayedTask(20000, check, data);
    };
    scheduler->scheduleDelayedTask(20000, check, &watch);
    // Returns the same way on success and on timeout, so the caller must check the number of
    // frames itself.
    scheduler->doEventLoop(&done);
  }

  std::string result() const { return env->getResultMsg(); }

  TaskScheduler* scheduler = nullptr;
  CapturingEnvironment* env = nullptr;
  HTTPTunnelClient* client = nullptr;
  MediaSession* session = nullptr;
  // Belongs to the session and goes with it; TearDown does not close it separately.
  MediaSubsession* video = nullptr;
  std::vector<CollectingSink*> sinks;
};

TEST_F(HTTPTunnelClientTest, TcpSessionRunsThroughTheTunnelAndAssemblesTheFrames) {
  std::string clip = kestrova::peers::mediaFixture(kestrova::peers::MediaKind::H264MultiSlice);
  std::vector<std::string> units = nalUnits(readFile(clip));
  unsigned const maxPayload = 600;
  size_t fragmented = 0;
  // Counts the units too big for one packet. Together the two checks below make sure that the clip
  // is long enough and that reassembly of fragments is really exercised.
  for (auto const& unit : units) fragmented += unit.size() > maxPayload;
  ASSERT_GT(units.size(), 30u);
  ASSERT_GT(fragmented, 0u) << "no unit needs FU-A";

  FakeRtspServer server(tunnelText({
      // The persistent connection: the first PLAY, then the media.
      connection({expect("PLAY"), respond("200 OK", {"Range: npt=0.000-"}),
                  streamH264(clip, maxPayload)}),
      connection({expect("OPTIONS"),
                  respond("200 OK", {"Tunnel: 7", "Public: OPTIONS, DESCRIBE, SETUP"})}),
      connection({expect("DESCRIBE"), respond("200 OK", {"Content-Base: rtsp://elsewhere/"}, kSdp)}),
      connection({expect("SETUP"),
                  respond("200 OK", {"Session: 51;timeout=60",
                                     "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"})}),
      connection({expect("PAUSE"), respond("200 OK")}),
      connection({expect("TEARDOWN"), respond("200 OK")}),
  }));
  makeClient(server);

  std::unique_ptr<char[]> methods(client->sendOptions(url().c_str()));
  ASSERT_NE(methods, nullptr) << result();
  EXPECT_STREQ(methods.get(), "OPTIONS, DESCRIBE, SETUP");
  // Learned from the OPTIONS answer; the requests checked at the end must echo this number.
  EXPECT_EQ(client->tunnelId(), 7);
  ASSERT_NO_FATAL_FAILURE(describe(true));
  // The last argument asks for interleaving over TCP; the UDP tests pass false there.
  ASSERT_TRUE(client->setupSubsession(*video, false, true)) << result();
  EXPECT_EQ(video->rtpChannelId, 0);
  EXPECT_EQ(video->rtcpChannelId, 1);
  auto* sink = CollectingSink::createNew(*env);
  sinks.push_back(sink);
  // The sink starts before PLAY, so a read is already waiting when the first interleaved packet
  // arrives.
  ASSERT_TRUE(sink->startPlaying(*video->readSource(), nullptr, nullptr)) << result();

  ASSERT_TRUE(client->playSession(*session)) << result();
  runUntilFrames(sink, units.size(), 10);
  ASSERT_EQ(sink->frames.size(), units.size());
  for (size_t i = 0; i < units.size(); ++i)
    ASSERT_EQ(sink->frames[i], units[i]) << "unit " << i << " of " << units[i].size() << " bytes";

  // Over TCP the answers are left unread: neither waits for the server.
  EXPECT_TRUE(client->pauseSession()) << result();
  EXPECT_TRUE(client->teardownSession()) << result();
  EXPECT_NE(env->log().find("sendRequest() over fOutputSocketNum PLAY\n"), std::string::npos);

  auto requests = server.requests(6);
  ASSERT_EQ(requests.size(), 6u);
  // In the order of their connections (the unanswered PAUSE and TEARDOWN
  // may be logged in either order).
  std::stable_sort(requests.begin(), requests.end(),
                   [](auto const& a, auto const& b) { return a.connection < b.connection; });
  // PLAY is sent fourth but stands first here, because the list is sorted by connection and the
  // first PLAY uses connection 0, opened before all others.
  std::vector<std::string> got, expectedMethods = {"PLAY",  "OPTIONS", "DESCRIBE",
                                                   "SETUP", "PAUSE",   "TEARDOWN"};
  for (size_t i = 0; i < requests.size(); ++i) {
    auto const& r = requests[i];
    got.push_back(r.method());
    // Six requests on connections 0 to 5: no connection carries a second request.
    EXPECT_EQ(r.connection, int(i));
    EXPECT_TRUE(r.envelopeOk) << r.envelope << r.text;
    EXPECT_NE(r.text.find(kAgent), std::string::npos) << r.text;
  }
  EXPECT_EQ(got, expectedMethods);
  // Content-Base is not taken: the session requests name the DESCRIBE URL.
  EXPECT_EQ(requests[3].text.rfind("SETUP " + url() + "/track1 RTSP/1.0\r\n", 0), 0u);
  // The id from the OPTIONS answer is already in use by the time of SETUP.
  EXPECT_NE(requests[3].text.find("interleaved=0-1\r\nTunnel: 7\r\n"), std::string::npos)
      << requests[3].text;
  // PLAY and PAUSE name the whole session's URL, without the "/track1" that SETUP adds.
  EXPECT_EQ(requests[0].text.rfind("PLAY " + url() + " RTSP/1.0\r\n", 0), 0u);
  EXPECT_EQ(requests[4].text.rfind("PAUSE " + url() + " RTSP/1.0\r\n", 0), 0u);
  // The server sent "51;timeout=60"; only the part before the semicolon may come back as the
  // session id. The indexes are PLAY, PAUSE and TEARDOWN, which all follow the SETUP that handed
  // it out.
  for (size_t i : {0, 4, 5})
    EXPECT_NE(requests[i].text.find("\r\nSession: 51\r\nTunnel: 7\r\n"), std::string::npos)
        << requests[i].text;
}

TEST_F(HTTPTunnelClientTest, LaterPlaysGoOnTheirOwnConnectionAndAreAnsweredOnThePersistentOne) {
  FakeRtspServer server(tunnelText({
      connection({expect("PLAY"), respond("200 OK"),
                  // The second PLAY's answer, ahead of time: it arrives on
                  // another connection, but is answered here.
                  respondWithoutCSeq("200 OK", {"Scale: 2.0"})}),
      connection({expect("DESCRIBE"), respond("200 OK", {}, kSdp)}),
      connection({expect("SETUP"),
                  respond("200 OK", {"Session: 9", "Tunnel: 3",
                                     "Transport: RTP/AVP;unicast;server_port=6970-6971"})}),
      connection({expect("PLAY")}),
      connection({expect("SET_PARAMETER"), respond("451 Parameter Not Understood")}),
  }));
  makeClient(server);
  ASSERT_NO_FATAL_FAILURE(describe(false));
  ASSERT_TRUE(client->setupSubsession(*video, false, false)) << result();
  // The first port of the pair "6970-6971" is the one for RTP.
  EXPECT_EQ(video->serverPortNum, 6970);
  EXPECT_EQ(client->tunnelId(), 3);
  ASSERT_TRUE(client->playSession(*session)) << result();
  // This PLAY goes out on connection 3, where the script sends no answer. It succeeds only if the
  // client reads the answer already waiting on connection 0.
  ASSERT_TRUE(client->playSession(*session)) << result();
  // Only the second answer carries a Scale header, so the value 2 shows which answer the second
  // call took.
  EXPECT_FLOAT_EQ(session->scale(), 2.0f);
  // Over UDP SET_PARAMETER reads its answer on its own connection.
  EXPECT_FALSE(client->setSessionParameter(*session, "videoSpeed", "2.000000"));
  EXPECT_EQ(result(),
            "SET_PARAMETER: cannot handle response: RTSP/1.0 451 Parameter Not Understood");

  std::string log = env->log();
  size_t first = log.find("sendRequest() over fOutputSocketNum PLAY\n");
  ASSERT_NE(first, std::string::npos);
  // Just one PLAY may be logged as sent over the persistent socket; the second has to use another
  // path.
  EXPECT_EQ(log.find("sendRequest() over fOutputSocketNum PLAY\n", first + 1), std::string::npos);

  auto requests = server.requests(5);
  ASSERT_EQ(requests.size(), 5u);
  std::stable_sort(requests.begin(), requests.end(),
                   [](auto const& a, auto const& b) { return a.connection < b.connection; });
  std::vector<std::string> methods;
  for (auto const& r : requests) {
    methods.push_back(r.method());
    EXPECT_TRUE(r.envelopeOk) << r.envelope << r.text;
  }
  std::vector<std::string> const expected = {"PLAY", "DESCRIBE", "SETUP", "PLAY",
                                             "SET_PARAMETER"};
  EXPECT_EQ(methods, expected);
  EXPECT_EQ(requests[3].connection, 3);
  // The SETUP before any tunnel id carries none; the PLAYs the one it taught.
  EXPECT_EQ(requests[2].text.find("Tunnel:"), std::string::npos) << requests[2].text;
  EXPECT_NE(requests[0].text.find("\r\nSession: 9\r\nTunnel: 3\r\n"), std::string::npos);
  EXPECT_NE(requests[3].text.find("\r\nSession: 9\r\nTunnel: 3\r\n"), std::string::npos);
  // SET_PARAMETER goes without the header even though the client has known id 3 since the SETUP
  // answer.
  EXPECT_EQ(requests[4].text.find("Tunnel:"), std::string::npos) << requests[4].text;
}

TEST_F(HTTPTunnelClientTest, DescribeRefusalsAndRedirections) {
  FakeRtspServer server(tunnelText({
      connection({}),
      connection({expect("DESCRIBE"), respond("302 Moved", {"Location: " + url("/moved")})}),
      connection({}),  // the new persistent connection after the reset
      connection({expect("DESCRIBE"), respond("200 OK", {}, kSdp)}),
      connection({expect("DESCRIBE"), respond("404 Stream Not Found")}),
  }));
  makeClient(server, "");
  // One call makes two requests here: the 302 makes the client drop its connections, open a new
  // persistent one and repeat the DESCRIBE at the new location.
  std::unique_ptr<char[]> sdp(client->describeUrl(url().c_str()));
  ASSERT_NE(sdp, nullptr) << result();
  EXPECT_EQ(std::string(sdp.get()), kSdp);
  EXPECT_EQ(client->describeUrl(url("/missing").c_str()), nullptr);
  EXPECT_EQ(result(), "cannot handle DESCRIBE response: RTSP/1.0 404 Stream Not Found");
  // A refusal by the server gives 2, while a connection that cannot be made gives 1, as the next
  // test shows.
  EXPECT_EQ(client->lastError(), 2);

  auto requests = server.requests(3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].connection, 1);
  // Connection 2 is the new persistent one and sends no request, so the redirected DESCRIBE is on
  // 3. The later DESCRIBE for "/missing" is on 4, right behind it, which shows that the persistent
  // connection was kept this time.
  EXPECT_EQ(requests[1].connection, 3);
  EXPECT_EQ(requests[1].text.rfind("DESCRIBE " + url("/moved") + " RTSP/1.0\r\n", 0), 0u);
  EXPECT_EQ(requests[2].connection, 4);
  for (auto const& r : requests) {
    EXPECT_TRUE(r.envelopeOk) << r.envelope << r.text;
    EXPECT_NE(r.text.find("\r\nUser-Agent: Kestrova Streaming Media v0.1\r\n"), std::string::npos)
        << r.text;
  }
}

TEST_F(HTTPTunnelClientTest, SilentOrAbsentFrontEndsFailTheRequest) {
  {
    // Both connections are accepted and the request is read, but no answer follows, so only the
    // 300 ms read limit can end the call.
    FakeRtspServer server(tunnelText({connection({}), connection({expect("OPTIONS")})}));
    makeClient(server, "KS_MediaPlayer", 300);
    EXPECT_EQ(client->sendOptions(url().c_str()), nullptr);
    EXPECT_EQ(result().rfind("Failed to read response: ", 0), 0u) << result();
    Medium::close(client);
    // Cleared so that TearDown does not close the same client again if the test stops before a new
    // one is made.
    client = nullptr;
  }
  uint16_t port = 0;
  {
    // A port where nothing listens.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one and getsockname() tells which. The probe
    // never listens and is closed afterwards, which leaves a port that refuses connections.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    port = ntohs(addr.sin_port);
    ::close(probe);
  }
  // Taken before the client is created, so that a line logged at any point of its life would show.
  size_t logged = env->log().size();
  client = HTTPTunnelClient::createNew(*env, 0, "KS_MediaPlayer", 0);
  client->setTestSeam(port, 300);
  EXPECT_EQ(client->describeUrl(url().c_str()), nullptr);
  EXPECT_EQ(result().rfind("connect() failed: ", 0), 0u) << result();
  EXPECT_EQ(client->lastError(), 1);
  // Verbosity 0 logs nothing.
  EXPECT_EQ(env->log().size(), logged);
}

// A front end that answers a byte at a time, each well within the read
// limit, must not hold the request longer than the limit for the whole.
TEST_F(HTTPTunnelClientTest, ResponseDrippedByteByByteFailsOnceTheLimitHasPassed) {
  std::string const answer = "RTSP/1.0 200 OK\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n";
  std::vector<std::string> bytes;
  for (char c : answer) bytes.emplace_back(1, c);
  // The answer has 46 bytes; sent 40 ms apart they take about 1.8 s, well past the 500 ms limit,
  // though no single wait comes near it.
  FakeRtspServer server(tunnelText({connection({}), connection({expect("OPTIONS"), chunks(bytes, 40)})}));
  makeClient(server, "KS_MediaPlayer", 500);
  std::unique_ptr<char[]> options(client->sendOptions(url().c_str()));
  // The message is evaluated only when the check fails, that is when the pointer is not null, so
  // the null pointer is never printed.
  EXPECT_EQ(options, nullptr) << options.get();
  EXPECT_EQ(result().rfind("Failed to read response: ", 0), 0u) << result();
}

TEST_F(HTTPTunnelClientTest, LaterRequestsGoToTheWholeUrlHoweverLong) {
  FakeRtspServer server(tunnelText({
      connection({}),
      connection({expect("DESCRIBE"), respond("200 OK", {}, kSdp)}),
      connection({expect("SETUP"), respond("200 OK", {"Session: 9"})}),
  }));
  makeClient(server);
  // Long enough to overrun a URL buffer of a common fixed size. The SETUP line is built from the
  // stored DESCRIBE URL, so any shortening would show there.
  std::string const longUrl = url("/" + std::string(3000, 'p'));
  std::unique_ptr<char[]> sdp(client->describeUrl(longUrl.c_str()));
  ASSERT_NE(sdp, nullptr) << result();
  // The steps of describe() are repeated by hand because that helper always asks for the default
  // URL.
  session = MediaSession::createNew(*env, sdp.get());
  ASSERT_NE(session, nullptr) << result();
  MediaSubsessionIterator it(*session);
  video = it.next();
  ASSERT_NE(video, nullptr);
  video->setClientPortNum(5000);
  ASSERT_TRUE(client->setupSubsession(*video, false, false)) << result();
  auto requests = server.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].text.rfind("SETUP " + longUrl + "/track1 RTSP/1.0\r\n", 0), 0u)
      << requests[1].text.substr(0, 80) << "... " << requests[1].text.size() << " bytes";
}

// Interleaved units before the first PLAY's answer on the persistent
// connection, one every 300 ms for two minutes: they do not stretch the
// answer's budget.
TEST_F(HTTPTunnelClientTest, UnitsBeforeThePlayAnswerDoNotStretchItsBudget) {
  Json::Value units;
  units["units"]["channel"] = 0;
  // 120 s at one unit every 300 ms makes 400 units, of which only about three fit into the
  // client's 1 s budget.
  units["units"]["interval_ms"] = 300;
  units["units"]["seconds"] = 120;
  FakeRtspServer server(tunnelText({
                            connection({expect("PLAY"), units}),
                            connection({expect("DESCRIBE"), respond("200 OK", {}, kSdp)}),
                            connection({expect("SETUP"), respond("200 OK", {"Session: 9"})}),
                        }),
                        150);
  makeClient(server, "KS_MediaPlayer", 1000);
  ASSERT_NO_FATAL_FAILURE(describe(false));
  ASSERT_TRUE(client->setupSubsession(*video, false, false)) << result();
  auto started = std::chrono::steady_clock::now();
  // The script never sends a PLAY answer, so the call can only fail; what is tested is how soon.
  EXPECT_FALSE(client->playSession(*session));
  EXPECT_EQ(result().rfind("Failed to read response: ", 0), 0u) << result();
  // A budget stretched by each unit lasts as long as the units, two
  // minutes; a busy machine is given one for the 1 s budget.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST_F(HTTPTunnelClientTest, LooksUpOnlyTunnelClients) {
  // No server is needed: the test only looks up names and parses text, and the client opens no
  // connection for that.
  client = HTTPTunnelClient::createNew(*env, 0, "KS_MediaPlayer", 0);
  HTTPTunnelClient* found = nullptr;
  EXPECT_TRUE(HTTPTunnelClient::lookupByName(*env, client->name(), found));
  EXPECT_EQ(found, client);
  EXPECT_FALSE(client->isRTSPClient());

  RTSPClient* rtsp = RTSPClient::createNew(*env, 0, "KS_MediaPlayer", 0);
  EXPECT_FALSE(HTTPTunnelClient::lookupByName(*env, rtsp->name(), found));
  // found still held the tunnel client from the lookup above, so this shows that a failed lookup
  // clears it.
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(result(), std::string(rtsp->name()) + " is not a RTSP client");
  // The fixture does not know this client, so the test closes it itself, before TearDown reclaims
  // the environment.
  Medium::close(rtsp);

  EXPECT_EQ(HTTPTunnelClient::parseTunnelHeader("RTSP/1.0 200 OK\r\nTunnel: 12\r\n"), 12);
  // -1 means that the answer has no Tunnel header.
  EXPECT_EQ(HTTPTunnelClient::parseTunnelHeader("RTSP/1.0 200 OK\r\n"), -1);
}
