// Sessions against GStreamer's RTSP server: DESCRIBE, SETUP of the audio and
// video tracks over UDP and over TCP, frames received through the RTP
// receivers, PAUSE, SET_PARAMETER, TEARDOWN; Basic and Digest
// authentication; RTSP over HTTP tunnelling.

#include <memory>
#include <string>
#include <vector>

#include "transport/framework/MediaSink.h"
#include "peers/RtspServerPeer.h"
#include "transport/session/MediaSession.h"
#include "transport/session/MediaSubsession.h"
#include "transport/session/MediaSubsessionIterator.h"
#include "transport/rtsp/RTSPClientTestSupport.h"

using kestrova::peers::RtspServerPeer;
using kestrova::peers::sharedRtspServer;
namespace mounts = kestrova::peers::mounts;

namespace {

// Counts the frames its source delivers. Session thread.
class CountingSink : public MediaSink {
 public:
  static CountingSink* createNew(UsageEnvironment& env) { return new CountingSink(env); }
  unsigned frames = 0;
  bool closed = false;

 private:
  explicit CountingSink(UsageEnvironment& env) : MediaSink(env), buffer_(500000) {}
  bool continuePlaying() override {
    if (fSource == nullptr) return false;
    fSource->getNextFrame(buffer_.data(), unsigned(buffer_.size()), afterFrame, this, closure,
                          this);
    return true;
  }
  static void afterFrame(void* self, unsigned, unsigned, timeval, unsigned) {
    auto* sink = static_cast<CountingSink*>(self);
    ++sink->frames;
    sink->continuePlaying();
  }
  static void closure(void* self) {
    static_cast<CountingSink*>(self)->closed = true;
    MediaSink::onSourceClosure(self);
  }
  std::vector<unsigned char> buffer_;
};

}  // namespace

class RTSPClientGstTest : public RTSPClientFixture {
 protected:
  void TearDown() override {
    closeSession();
    RTSPClientFixture::TearDown();
  }

  void closeSession() {
    for (auto* sink : sinks) Medium::close(sink);
    sinks.clear();
    media.clear();
    if (session != nullptr) {
      if (client != nullptr) client->teardownSession(*session);
      Medium::close(session);
      session = nullptr;
    }
    if (client != nullptr) Medium::close(client);
    client = nullptr;
  }

  void describeAndSetUp(std::string const& url, bool overTcp) {
    std::unique_ptr<char[]> sdp(client->describeUrl(url.c_str()));
    ASSERT_NE(sdp, nullptr) << result();
    session = MediaSession::createNew(*env, sdp.get());
    ASSERT_NE(session, nullptr) << result();
    MediaSubsessionIterator it(*session);
    while (MediaSubsession* subsession = it.next()) {
      ASSERT_TRUE(subsession->initiate()) << result();
      ASSERT_TRUE(client->setupSubsession(*subsession, false, overTcp))
          << subsession->mediumName() << ": " << result();
      auto* sink = CountingSink::createNew(*env);
      sinks.push_back(sink);
      media.push_back(subsession->mediumName());
      ASSERT_TRUE(sink->startPlaying(*subsession->readSource(), nullptr, nullptr)) << result();
    }
    ASSERT_EQ(media.size(), 2u);
  }

  // Runs the loop until each sink has counted its target or the time is up.
  void runUntilFrames(std::vector<unsigned> const& targets, int seconds) {
    char done = 0;
    struct Watch {
      RTSPClientGstTest* test;
      std::vector<unsigned> const& targets;
      char* done;
      int ticksLeft;
    } watch{this, targets, &done, seconds * 20};
    static TaskFunc* const check = [](void* data) {
      auto* w = static_cast<Watch*>(data);
      bool all = true;
      for (size_t i = 0; i < w->test->sinks.size(); ++i)
        all = all && w->test->sinks[i]->frames >= w->targets[i];
      if (all || --w->ticksLeft <= 0) {
        *w->done = 1;
        return;
      }
      w->test->scheduler->scheduleDelayedTask(50000, check, data);
    };
    scheduler->scheduleDelayedTask(50000, check, &watch);
    scheduler->doEventLoop(&done);
  }

  std::vector<unsigned> countsPlus(unsigned more) const {
    std::vector<unsigned> targets;
    for (auto* sink : sinks) targets.push_back(sink->frames + more);
    return targets;
  }

  // A new client sets up both tracks and plays until each has delivered 10
  // frames. The first session after the test server starts now and then gets
  // no packets at all for one of its tracks from the server; such a session
  // is dropped and one more is tried.
  void startPlaying(std::string const& url, bool overTcp, uint16_t tunnelPort = 0) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      closeSession();
      client = RTSPClient::createNew(*env, 0, "KS_MediaPlayer", tunnelPort);
      ASSERT_NO_FATAL_FAILURE(describeAndSetUp(url, overTcp));
      ASSERT_TRUE(client->playSession(*session, 0.0f, -1.0f, 1.0f)) << result();
      runUntilFrames(countsPlus(10), attempt == 0 ? 8 : 15);
      bool all = true;
      for (auto* sink : sinks) all = all && sink->frames >= 10;
      if (all) return;
    }
    for (size_t i = 0; i < sinks.size(); ++i)
      EXPECT_GE(sinks[i]->frames, 10u) << media[i] << " frames";
  }

  MediaSession* session = nullptr;
  std::vector<CountingSink*> sinks;
  std::vector<std::string> media;
};

TEST_F(RTSPClientGstTest, UdpSessionReceivesAudioAndVideo) {
  ASSERT_NO_FATAL_FAILURE(startPlaying(sharedRtspServer().url(mounts::kH264Aac), false));
  EXPECT_TRUE(client->pauseSession(*session)) << result();
  // Over UDP the answer is read. The server refuses parameters it does not
  // know with 451 and takes a request without a body as a keep-alive.
  if (!client->setSessionParameter(*session, "videoSpeed", "1.000000")) {
    EXPECT_EQ(result().rfind("SET_PARAMETER: cannot handle response: RTSP/1.0 451", 0), 0u)
        << result();
  }
  EXPECT_NE(env->log().find("Received SET_PARAMETER response: RTSP/1.0 "), std::string::npos);
  EXPECT_TRUE(client->teardownSession(*session)) << result();
  EXPECT_EQ(client->lastSessionId(), nullptr);
}

TEST_F(RTSPClientGstTest, TcpSessionReceivesAudioAndVideoInTheConnection) {
  ASSERT_NO_FATAL_FAILURE(startPlaying(sharedRtspServer().url(mounts::kH264Aac), true));
  // After the first PLAY the interleaved reader owns the connection.
  EXPECT_TRUE(client->pauseSession(*session)) << result();
  EXPECT_TRUE(client->setSessionParameter(*session, "videoSpeed", "1.000000")) << result();
  std::vector<unsigned> targets = countsPlus(10);
  ASSERT_TRUE(client->playSession(*session, 0.0f, -1.0f, 1.0f)) << result();
  runUntilFrames(targets, 15);
  for (size_t i = 0; i < sinks.size(); ++i)
    EXPECT_GE(sinks[i]->frames, targets[i]) << media[i] << " frames after resuming";
  EXPECT_TRUE(client->teardownSession(*session)) << result();
}

TEST_F(RTSPClientGstTest, AuthenticatesWithBasicAndDigestAndRejectsAWrongPassword) {
  RtspServerPeer& server = sharedRtspServer();
  for (auto auth : {RtspServerPeer::Auth::Basic, RtspServerPeer::Auth::Digest}) {
    RTSPClient* fresh = RTSPClient::createNew(*env, 0, "KS_MediaPlayer", 0);
    std::unique_ptr<char[]> sdp(fresh->describeUrl(server.url(mounts::kH264, auth).c_str()));
    EXPECT_NE(sdp, nullptr) << result();
    Medium::close(fresh);

    fresh = RTSPClient::createNew(*env, 0, "KS_MediaPlayer", 0);
    std::string wrong = server.urlWithAccount(mounts::kH264, auth, RtspServerPeer::user(), "nope");
    std::unique_ptr<char[]> refused(fresh->describeUrl(wrong.c_str()));
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(result(), "RTSP/1.0 401 Unauthorized");
    EXPECT_EQ(fresh->lastError(), 2);
    Medium::close(fresh);
  }
  EXPECT_EQ(env->log().find(RtspServerPeer::password()), std::string::npos);
}

TEST_F(RTSPClientGstTest, DigestSessionReceivesFramesWithAuthorizedRequests) {
  ASSERT_NO_FATAL_FAILURE(startPlaying(
      sharedRtspServer().url(mounts::kH264Aac, RtspServerPeer::Auth::Digest), false));
  EXPECT_TRUE(client->teardownSession(*session)) << result();
}

TEST_F(RTSPClientGstTest, TunnelsOverHttp) {
  RtspServerPeer& server = sharedRtspServer();
  ASSERT_NO_FATAL_FAILURE(startPlaying(server.url(mounts::kH264Aac), true,
                                       uint16_t(server.port(RtspServerPeer::Auth::None))));
  std::string log = env->log();
  EXPECT_NE(log.find("Requesting RTSP-over-HTTP tunneling (on port "), std::string::npos);
  EXPECT_NE(log.find("\tThe request was base-64 encoded to: "), std::string::npos);
  EXPECT_TRUE(client->teardownSession(*session)) << result();
}
