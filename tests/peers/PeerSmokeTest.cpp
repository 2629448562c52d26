// Proves the RTSP test server on this machine: ffprobe reads every mount over UDP and TCP, and
// a live feed that already runs for another server's client, the protected servers admit only
// their account, streams resume after PAUSE, and the server stops by itself when its parent
// goes away or its lifetime ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "peers/PeerScripts.h"
#include "peers/RtspServerPeer.h"

namespace kestrova::peers {
namespace {

using Auth = RtspServerPeer::Auth;
using namespace std::chrono_literals;

// Runs count jobs on up to four threads; job(i) must not use gtest assertions.
void runInParallel(size_t count, const std::function<void(size_t)>& job) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < count;) job(i);
        });
    for (auto& t : workers) t.join();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
        out.push_back(line);
    }
    return out;
}

struct Probe {
    int exitCode = -1;
    std::string output;
};

// The server answers all its clients' requests on one thread, and a DESCRIBE holds it until
// the media is prepared (GStreamer gives up after 20 s and answers 503): a probe in line behind
// others on a busy machine waits for theirs, so it waits longer than that for an answer.
Probe ffprobe(const std::string& url, const char* transport) {
    Probe p;
    p.exitCode = runCommand({"ffprobe", "-v", "error", "-rtsp_transport", transport, "-timeout",
                             "60000000", "-analyzeduration", "3000000", "-show_entries",
                             "stream=codec_name,width,height", "-of", "csv=p=0", url},
                            120s, &p.output);
    return p;
}

struct MountCase {
    const char* mount;
    std::vector<std::string> streams;  // ffprobe's "codec,width,height" lines
};

const std::vector<MountCase>& mountCases() {
    static const std::vector<MountCase> cases = {
        {mounts::kH264Aac, {"h264,320,240", "aac"}}, {mounts::kH264, {"h264,320,240"}},
        {mounts::kH265, {"hevc,320,240"}},           {mounts::kMjpeg, {"mjpeg,320,240"}},
        {mounts::kMpeg4, {"mpeg4,320,240"}},         {mounts::kMpeg2, {"mpeg2video,320,240"}},
        {mounts::kFile, {"h264,320,240", "aac"}},    {mounts::kH264Slices, {"h264,320,240"}},
    };
    return cases;
}

void expectStreams(const Probe& p, const std::vector<std::string>& streams,
                   const std::string& what) {
    EXPECT_EQ(p.exitCode, 0) << what << "\n" << p.output;
    std::vector<std::string> got = lines(p.output);
    for (const std::string& s : streams)
        EXPECT_NE(std::find(got.begin(), got.end(), s), got.end())
            << what << ": no stream " << s << " in\n" << p.output;
}

class PeerSmokeTest : public RtspServerTest {};

TEST_F(PeerSmokeTest, EveryMountGivesCodecAndSizeOverUdpAndTcp) {
    const char* transports[] = {"udp", "tcp"};
    const auto& cases = mountCases();
    std::vector<Probe> results(cases.size() * 2);
    runInParallel(results.size(), [&](size_t i) {
        results[i] = ffprobe(server().url(cases[i / 2].mount), transports[i % 2]);
    });
    for (size_t i = 0; i < results.size(); ++i)
        expectStreams(results[i], cases[i / 2].streams,
                      std::string(cases[i / 2].mount) + " over " + transports[i % 2]);
}

// The three servers share each live feed, as viewers share a camera: a client of another
// server joins a feed that runs for a first client, past its first pictures, and still gets
// a stream it can read (every key frame carries what a decoder needs to start from it).
TEST_F(PeerSmokeTest, AClientJoiningALiveFeedOnAnotherServerGetsItsStream) {
    std::vector<MountCase> cases;
    for (const MountCase& c : mountCases())
        if (std::string(c.mount) != mounts::kFile) cases.push_back(c);
    std::vector<std::string> failures(cases.size());
    std::vector<Probe> results(cases.size());
    runInParallel(cases.size(), [&](size_t i) {
        Subprocess first;
        std::string error, line;
        if (!first.start({"ffmpeg", "-nostdin", "-v", "fatal", "-rtsp_transport", "tcp", "-i",
                          server().url(cases[i].mount), "-f", "null", "-", "-progress", "pipe:1"},
                         Subprocess::Output::Capture, &error)) {
            failures[i] = "first client: " + error;
            return;
        }
        bool playing = false;
        while (!playing && first.readLine(&line, 60s))
            playing = line.rfind("frame=", 0) == 0 && std::atoi(line.c_str() + 6) > 0;
        if (!playing) {
            failures[i] = "the first client got no picture: " + line;
            return;
        }
        results[i] = ffprobe(server().url(cases[i].mount, Auth::Basic), "tcp");
    });
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(failures[i], "") << cases[i].mount;
        if (failures[i].empty())
            expectStreams(results[i], cases[i].streams, std::string(cases[i].mount) + " joined");
    }
}

TEST_F(PeerSmokeTest, ProtectedServersAdmitOnlyTheirAccount) {
    struct Case {
        Auth auth;
        const char* transport;
        enum { Right, None, WrongPassword } account;
    };
    const Case cases[] = {
        {Auth::Basic, "udp", Case::Right},          {Auth::Basic, "tcp", Case::Right},
        {Auth::Digest, "udp", Case::Right},         {Auth::Digest, "tcp", Case::Right},
        {Auth::Basic, "tcp", Case::None},           {Auth::Digest, "tcp", Case::None},
        {Auth::Basic, "tcp", Case::WrongPassword},  {Auth::Digest, "tcp", Case::WrongPassword},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    std::vector<Probe> results(count);
    runInParallel(count, [&](size_t i) {
        const Case& c = cases[i];
        std::string url =
            c.account == Case::Right  ? server().url(mounts::kH264Aac, c.auth)
            : c.account == Case::None ? server().url(mounts::kH264Aac, c.auth, false)
                                      : server().urlWithAccount(mounts::kH264Aac, c.auth,
                                                                RtspServerPeer::user(), "wrong");
        results[i] = ffprobe(url, c.transport);
    });
    for (size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        std::string what = std::string(c.auth == Auth::Basic ? "Basic" : "Digest") + " over " +
                           c.transport + " with account " + std::to_string(c.account);
        if (c.account == Case::Right) {
            expectStreams(results[i], {"h264,320,240", "aac"}, what);
        } else {
            EXPECT_NE(results[i].exitCode, 0) << what;
            EXPECT_NE(results[i].output.find("401"), std::string::npos)
                << what << "\n" << results[i].output;
        }
    }
}

// A minimal RTSP session with RTP interleaved in the connection, to drive PAUSE and PLAY.
class InterleavedSession {
public:
    ~InterleavedSession() {
        if (fd_ >= 0) close(fd_);
    }

    bool connectTo(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    // Sends a request and returns the status code of its response (-1 on time-out).
    int request(const std::string& method, const std::string& url, const std::string& headers,
                std::string* responseHeaders = nullptr, std::string* body = nullptr) {
        std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                           "\r\n" + headers;
        if (!session_.empty()) text += "Session: " + session_ + "\r\n";
        text += "\r\n";
        if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            return -1;
        const auto deadline = std::chrono::steady_clock::now() + 60s;  // a busy GStreamer server
        std::string head, content;
        while (!nextMessage(&head, &content)) {
            if (std::chrono::steady_clock::now() >= deadline || !readMore(deadline)) return -1;
        }
        if (responseHeaders) *responseHeaders = head;
        if (body) *body = content;
        size_t s = head.find("\r\nSession: ");
        if (s != std::string::npos) {
            s += 11;
            session_ = head.substr(s, head.find_first_of(";\r", s) - s);
        }
        return head.compare(0, 9, "RTSP/1.0 ") == 0 ? std::atoi(head.c_str() + 9) : -1;
    }

    // Reads until `count` RTP/RTCP packets have come since the last call, or the time-out.
    bool awaitPackets(int count, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string head, content;
        do {
            while (nextMessage(&head, &content)) {
            }
        } while (packets_ < count && readMore(deadline));
        bool enough = packets_ >= count;
        packets_ = 0;
        return enough;
    }

private:
    bool readMore(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    // Consumes interleaved packets (counting them) and returns the next response when whole.
    bool nextMessage(std::string* head, std::string* body) {
        for (;;) {
            if (buffer_.empty()) return false;
            if (buffer_[0] == '$') {
                if (buffer_.size() < 4) return false;
                size_t len = (static_cast<unsigned char>(buffer_[2]) << 8) |
                             static_cast<unsigned char>(buffer_[3]);
                if (buffer_.size() < 4 + len) return false;
                buffer_.erase(0, 4 + len);
                ++packets_;
                continue;
            }
            size_t end = buffer_.find("\r\n\r\n");
            if (end == std::string::npos) return false;
            size_t length = 0;
            size_t cl = buffer_.substr(0, end).find("Content-Length: ");
            if (cl != std::string::npos) length = std::strtoul(buffer_.c_str() + cl + 16, nullptr, 10);
            if (buffer_.size() < end + 4 + length) return false;
            *head = buffer_.substr(0, end);
            *body = buffer_.substr(end + 4, length);
            buffer_.erase(0, end + 4 + length);
            return true;
        }
    }

    int fd_ = -1;
    int cseq_ = 0;
    int packets_ = 0;
    std::string session_;
    std::string buffer_;
};

std::string pauseAndResume(const RtspServerPeer& srv, const char* mount) {
    InterleavedSession s;
    if (!s.connectTo(srv.port(Auth::None))) return "cannot connect";
    const std::string url = srv.url(mount);
    std::string head, sdp;
    if (s.request("DESCRIBE", url, "Accept: application/sdp\r\n", &head, &sdp) != 200)
        return "DESCRIBE failed";
    std::string base = url + "/";
    size_t cb = head.find("Content-Base: ");
    if (cb != std::string::npos) base = head.substr(cb + 14, head.find('\r', cb) - cb - 14);
    int channel = 0;
    for (size_t at = sdp.find("m="); at != std::string::npos; at = sdp.find("\nm=", at + 1)) {
        size_t c = sdp.find("a=control:", at);
        if (c == std::string::npos) return "no control attribute";
        std::string control = sdp.substr(c + 10, sdp.find_first_of("\r\n", c) - c - 10);
        std::string track = control.rfind("rtsp://", 0) == 0 ? control : base + control;
        std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=" +
                                std::to_string(channel) + "-" + std::to_string(channel + 1) +
                                "\r\n";
        if (s.request("SETUP", track, transport) != 200) return "SETUP failed for " + track;
        channel += 2;
    }
    const std::string range = "Range: npt=0.000-\r\n";
    if (s.request("PLAY", url, range) != 200) return "first PLAY failed";
    if (!s.awaitPackets(10, 60s)) return "no packets after the first PLAY";
    if (s.request("PAUSE", url, "") != 200) return "PAUSE failed";
    s.awaitPackets(1000, 300ms);  // drain what was on the way
    if (s.request("PLAY", url, range) != 200) return "PLAY after PAUSE failed";
    if (!s.awaitPackets(10, 60s)) return "no packets after PAUSE and PLAY";
    if (s.request("TEARDOWN", url, "") != 200) return "TEARDOWN failed";
    return "";
}

TEST_F(PeerSmokeTest, EveryMountStreamsAgainAfterPauseAndPlayWithRange) {
    const auto& cases = mountCases();
    std::vector<std::string> failures(cases.size());
    runInParallel(cases.size(),
                  [&](size_t i) { failures[i] = pauseAndResume(server(), cases[i].mount); });
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(failures[i], "") << cases[i].mount;
}

// Starts a server through the shell script, waits for its ports, runs `then` and returns
// whether the server's output ends (it has exited) within the time-out.
bool serverEndsAfter(const std::string& script, const std::function<void(pid_t)>& then,
                     std::chrono::milliseconds within) {
    Subprocess child;
    std::string line, error;
    if (!child.start({"/bin/sh", "-c", script}, Subprocess::Output::Capture, &error)) return false;
    bool sawPorts = false;
    while (!sawPorts && child.readLine(&line, kPeerStartLimit)) sawPorts = line.rfind("rtsp-ports ", 0) == 0;
    if (!sawPorts) return false;
    then(child.pid());
    // The output ends only when every writer, the server included, has gone.
    std::string rest;
    return child.finish(&rest, within);
}

TEST(RtspServerLifetime, EndsWhenItsParentDiesOrItsLifetimeEnds) {
    const std::string server = std::string(kSystemPython) + " " + peerScript("rtsp_server.py") +
                               " --user u --password p";
    // The shell stays the server's parent until the test kills it.
    EXPECT_TRUE(serverEndsAfter(server + " --max-lifetime 120 --parent-pid $$ & wait",
                                [](pid_t shell) { kill(shell, SIGKILL); }, 60s))
        << "parent dies";
    EXPECT_TRUE(serverEndsAfter("exec " + server + " --max-lifetime 2", [](pid_t) {}, 60s))
        << "lifetime ends";
}

}  // namespace
}  // namespace kestrova::peers
