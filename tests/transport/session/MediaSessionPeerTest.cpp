// Media sessions built from the descriptions GStreamer's RTSP server gives
// for its mounts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport/session/SessionTestSupport.h"
#include "transport/rtp/RTCPInstance.h"
#include "peers/TestSecrets.h"

namespace {

// tests/peers/rtsp_server.py on ports the system picks; stopped with the test.
class GstRtspServer {
 public:
  // Starts the server as a child and reads the line in which it prints its port. When the pipe,
  // the fork, the start or the wait fails, port_ stays 0, which the test checks first.
  GstRtspServer() {
    int out[2];
    if (pipe(out) != 0) return;
    // Taken before the fork, so that the child can compare it with its parent later.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Has the kernel kill the server when the test dies without running the destructor.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have died before prctl took effect, and then no signal would come. A
      // changed parent id reveals that.
      if (getppid() != parent) _exit(127);
      dup2(out[1], 1);
      close(out[0]);
      std::string server = std::string(KS_TEST_PEERS_DIR) + "/rtsp_server.py";
      execl("/usr/bin/python3", "python3", server.c_str(), "--user", "user", "--password",
            kestrova::peers::secrets::kRtspPassword,
            "--max-lifetime", "120", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves out the exit handlers and stream buffers the
      // child inherited from the test.
      _exit(127);
    }
    // While the parent held the write end too, read would not report the end of the pipe after an
    // early exit of the child.
    close(out[1]);
    std::string line;
    char c;
    // Polling before each one-byte read puts a limit of 20 seconds on a silent server.
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    std::sscanf(line.c_str(), "rtsp-ports open=%hu", &port_);
  }
  ~GstRtspServer() {
    // The guard matters: kill with -1, the value before a fork and after a failed one, would
    // signal every process the user may reach.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Collects the exit status, so no zombie stays behind.
      waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }

  // The body of a DESCRIBE answer for a mount, written by hand so that only
  // the description reader is under test.
  std::string describe(std::string const& mount) const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    std::string answer;
    // A refused connection leaves the answer empty, and the test then stops at its search for
    // "v=0".
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string request = "DESCRIBE rtsp://127.0.0.1:" + std::to_string(port_) + mount +
                            " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
      send(fd, request.data(), request.size(), 0);
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      size_t headerEnd = std::string::npos;
      size_t length = 0;
      while (poll(&p, 1, 10000) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
        headerEnd = answer.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        size_t at = answer.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". Without that header the length stays 0 and the
        // returned body is empty.
        if (at != std::string::npos) length = std::strtoul(answer.c_str() + at + 16, nullptr, 10);
        // The server may keep the connection open, so the length decides when to stop. With the
        // blank line at 200 and a length of 500, that is at 200 + 4 + 500 = 704 bytes.
        if (answer.size() >= headerEnd + 4 + length) break;
      }
      if (headerEnd != std::string::npos) answer = answer.substr(headerEnd + 4, length);
    }
    close(fd);
    return answer;
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// What one media line must yield. The tracks of a mount are compared in the order of its
// description.
struct Track {
  char const* medium;
  char const* codec;
  unsigned frequency;
  char const* parameter;  // a format parameter the engine needs, or null
};

TEST(MediaSessionPeer, DescriptionsOfGStreamerMounts) {
  GstRtspServer server;
  ASSERT_NE(server.port(), 0);
  struct Case {
    char const* mount;
    std::vector<Track> tracks;
  } cases[] = {
      {"/h264", {{"video", "H264", 90000, "sprop-parameter-sets"}, {"audio", "MPEG4-GENERIC", 48000, "config"}}},
      {"/mjpeg", {{"video", "JPEG", 90000, nullptr}}},
      {"/mpeg4", {{"video", "MP4V-ES", 90000, "config"}}},
      {"/mpeg2", {{"video", "MPV", 90000, nullptr}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.mount);
    std::string sdp = server.describe(c.mount);
    ASSERT_NE(sdp.find("v=0"), std::string::npos) << sdp;
    TestLoop loop;
    MediaSession* session = MediaSession::createNew(*loop.env, sdp.c_str());
    ASSERT_NE(session, nullptr) << loop.env->getResultMsg();
    EXPECT_NE(session->controlPath(), nullptr);
    MediaSubsessionIterator it(*session);
    for (Track const& t : c.tracks) {
      MediaSubsession* sub = it.next();
      ASSERT_NE(sub, nullptr);
      EXPECT_STREQ(sub->mediumName(), t.medium);
      EXPECT_STREQ(sub->codecName(), t.codec);
      EXPECT_EQ(sub->rtpTimestampFrequency(), t.frequency);
      EXPECT_NE(sub->controlPath(), nullptr);
      if (t.parameter != nullptr) {
        ASSERT_NE(sub->attrVal_str(t.parameter), nullptr) << t.parameter;
        EXPECT_GE(std::strlen(sub->attrVal_str(t.parameter)), 4u);
      }
      if (std::strcmp(t.codec, "MPEG4-GENERIC") == 0) {
        EXPECT_EQ(sub->fmtp_sizelength(), 13u);
        EXPECT_EQ(sub->fmtp_indexlength(), 3u);
        EXPECT_EQ(sub->fmtp_indexdeltalength(), 3u);
      }
      EXPECT_TRUE(sub->initiate()) << loop.env->getResultMsg();
      EXPECT_NE(sub->rtcpInstance(), nullptr);
    }
    // A media line beyond the listed tracks fails here.
    EXPECT_EQ(it.next(), nullptr);
    // Comes before the end of the round, where the loop whose environment the session uses is
    // destroyed.
    Medium::close(session);
  }
}

}  // namespace
