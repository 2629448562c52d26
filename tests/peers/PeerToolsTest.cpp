// The RTP test tools do what their headers promise: gst_rtp_send.py sends real payloader
// output (and the matching elementary stream), udp_relay.py forwards, drops, duplicates and
// reorders datagrams as its seed decides.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "peers/MediaFixtures.h"
#include "peers/PeerScripts.h"
#include "peers/Subprocess.h"
#include "peers/TestSecrets.h"

namespace kestrova::peers {
namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 with a port the system picks (or the given one).
class UdpSocket {
public:
    explicit UdpSocket(int port = 0) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        int size = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a = address(port);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~UdpSocket() { close(fd_); }
    bool bound() const { return bound_; }
    int port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void sendTo(int port, const std::string& data) {
        sockaddr_in a = address(port);
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Everything that arrives until nothing more comes for `quiet`.
    std::vector<std::string> drain(std::chrono::milliseconds quiet) {
        timeval tv{0, static_cast<suseconds_t>(quiet.count() * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<std::string> got;
        char buf[65536];
        for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) >= 0;)
            got.emplace_back(buf, static_cast<size_t>(n));
        return got;
    }

private:
    static sockaddr_in address(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    int fd_;
    bool bound_ = false;
};

off_t fileSize(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(GstRtpSend, EveryPayloaderSendsRtpAndWritesItsElementaryStream) {
    struct Case {
        const char* payloader;
        int payloadType;
        bool video;
        int mtu;
    };
    const Case cases[] = {
        {"h264", 96, true, 400}, {"jpeg", 26, true, 1400}, {"mp4v", 96, true, 1400},
        {"mpv", 32, true, 1400}, {"mp4g", 96, false, 1400}, {"pcmu", 0, false, 1400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payloader);
        UdpSocket receiver;
        ASSERT_TRUE(receiver.bound());
        const std::string es = mediaFixtureDir() + "/sent-" + c.payloader + "." +
                               std::to_string(getpid());
        std::string out;
        int rc = runCommand({kSystemPython, peerScript("gst_rtp_send.py"), "--payloader",
                             c.payloader, "--port", std::to_string(receiver.port()), "--buffers",
                             "10", "--mtu", std::to_string(c.mtu), "--es", es},
                            60s, &out);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("rtp-caps application/x-rtp"), std::string::npos) << out;
        EXPECT_GT(fileSize(es), 0);
        unlink(es.c_str());

        std::vector<std::string> packets = receiver.drain(500ms);
        ASSERT_FALSE(packets.empty());
        int markers = 0, fragments = 0;
        for (const std::string& p : packets) {
            ASSERT_GE(p.size(), 12u);
            EXPECT_EQ(static_cast<unsigned char>(p[0]) >> 6, 2);  // RTP version
            EXPECT_EQ(p[1] & 0x7f, c.payloadType);
            markers += (p[1] & 0x80) != 0;
            fragments += (p[12] & 0x1f) == 28;  // H.264 FU-A
            EXPECT_LE(p.size(), static_cast<size_t>(c.mtu));
        }
        if (c.video) {
            EXPECT_GE(markers, 3) << "a marker ends each picture";
        }
        if (std::string(c.payloader) == "h264") {
            EXPECT_GT(fragments, 0) << "a small MTU gives FU-A";
        }
    }
}

// Numbered datagrams through the relay; returns the numbers that arrived, in arrival order,
// and the relay's statistics line.
std::vector<int> relay(const std::vector<std::string>& options, int count, std::string* stats,
                       bool rtcpToo = false) {
    // With RTCP the target needs the port after its own as well.
    std::unique_ptr<UdpSocket> target, targetRtcp;
    for (int tries = 0; tries < 20; ++tries) {
        target = std::make_unique<UdpSocket>();
        if (!rtcpToo) break;
        auto next = std::make_unique<UdpSocket>(target->port() + 1);
        if (next->bound()) {
            targetRtcp = std::move(next);
            break;
        }
    }
    if (rtcpToo && !targetRtcp) return {};
    std::vector<std::string> argv = {"python3", peerScript("udp_relay.py"), "--target",
                                     std::to_string(target->port()), "--max-lifetime", "60"};
    if (rtcpToo) argv.push_back("--rtcp");
    argv.insert(argv.end(), options.begin(), options.end());
    Subprocess child;
    std::string error, line;
    if (!child.start(argv, Subprocess::Output::CaptureWithErrors, &error)) return {};
    int rtp = 0, rtcp = 0;
    while (child.readLine(&line, 20s))
        if (std::sscanf(line.c_str(), "udp-relay rtp=%d rtcp=%d", &rtp, &rtcp) == 2) break;
    if (rtp == 0) return {};

    UdpSocket sender;
    for (int i = 0; i < count; ++i) {
        sender.sendTo(rtp, "packet " + std::to_string(i));
        if (i % 10 == 9) std::this_thread::sleep_for(1ms);  // the relay is a script
    }
    if (rtcpToo) sender.sendTo(rtcp, "control");
    std::vector<int> numbers;
    for (const std::string& p : target->drain(500ms)) numbers.push_back(std::atoi(p.c_str() + 7));
    if (rtcpToo) {
        std::vector<std::string> control = targetRtcp->drain(200ms);
        if (control.size() != 1 || control[0] != "control") numbers.push_back(-1);
    }
    kill(child.pid(), SIGTERM);
    std::string rest;
    child.finish(&rest, 10s);
    size_t at = rest.find("udp-relay stats");
    *stats = at == std::string::npos ? rest : rest.substr(at, rest.find('\n', at) - at);
    return numbers;
}

TEST(UdpRelay, WithoutImpairmentsForwardsEverythingInOrderWithRtcp) {
    std::string stats;
    std::vector<int> got = relay({}, 300, &stats, true);
    std::vector<int> want(300);
    for (int i = 0; i < 300; ++i) want[i] = i;
    EXPECT_EQ(got, want);
    EXPECT_EQ(stats, "udp-relay stats received=300 sent=300 dropped=0 duplicated=0 reordered=0 "
                     "edge-dropped=0");
}

TEST(UdpRelay, SeededImpairmentsDropDuplicateAndReorderTheSameWayEachRun) {
    const std::vector<std::string> options = {"--drop", "0.1", "--duplicate", "0.05",
                                              "--reorder", "0.1", "--seed", "7"};
    std::string stats, statsAgain;
    std::vector<int> got = relay(options, 300, &stats);
    std::vector<int> again = relay(options, 300, &statsAgain);

    std::map<int, int> times;
    for (int n : got) ++times[n];
    int missing = 0, duplicated = 0;
    for (int i = 0; i < 300; ++i) {
        missing += times[i] == 0;
        duplicated += times[i] > 1;
    }
    EXPECT_GT(missing, 0);
    EXPECT_GT(duplicated, 0);
    EXPECT_FALSE(std::is_sorted(got.begin(), got.end())) << "reordered";
    EXPECT_NE(stats.find("dropped=" + std::to_string(missing) + " "), std::string::npos) << stats;
    // Loss and duplication follow the seed alone; the order of held datagrams may depend on
    // pauses in the traffic.
    std::sort(got.begin(), got.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(got, again);
    EXPECT_EQ(stats, statsAgain);
}


// scripts/scan-logs over a build folder with planted logs: a secret in a test's output or in
// kept log callback text fails the scan, which names the test or the file and the secret
// but does not print the secret itself; clean logs pass.
TEST(LogScan, FindsEachSecretInTestOutputAndKeptLogTextAndNamesItsSource) {
    char folder[] = "/tmp/ks_scan_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string build = folder;
    ASSERT_EQ(runCommand({"mkdir", "-p", build + "/Testing/Temporary", build + "/Testing/logs"},
                         10s),
              0);
    const std::string scan = std::string(KS_PEERS_DIR) + "/../../scripts/scan-logs";
    auto writeLogs = [&](const std::string& testOutput, const std::string& kept) {
        std::ofstream(build + "/Testing/Temporary/LastTest.log")
            << "1/2 Testing: A.Quiet\n1/2 Test: A.Quiet\nOutput:\nnothing here\n"
            << "2/2 Testing: B.Loud\n2/2 Test: B.Loud\nOutput:\n" << testOutput << "\n";
        std::ofstream(build + "/Testing/logs/some_test.4242.log") << kept << "\n";
    };
    struct Case {
        const char* name;
        std::string testOutput, kept;
        std::vector<std::string> named;  // in the report; empty: the scan passes
    };
    const Case cases[] = {
        {"clean", "Opening rtsp://admin:****@127.0.0.1/h264v", "RecordingHandler: fine", {}},
        {"password in a test's output",
         std::string("Opening rtsp://admin:") + secrets::kRtspPassword + "@127.0.0.1/h264v",
         "RecordingHandler: fine",
         {"test B.Loud", "kRtspPassword", "LastTest.log:8"}},
        {"ticket in kept log text", "fine",
         std::string("KsPlayerFaultTest: init ticket=") + secrets::kStreamTicket,
         {"some_test.4242.log", "KsPlayerFaultTest", "kStreamTicket"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeLogs(c.testOutput, c.kept);
        std::string output;
        int rc = runCommand({"python3", scan, build}, 30s, &output);
        EXPECT_EQ(rc, c.named.empty() ? 0 : 1) << output;
        for (const std::string& part : c.named)
            EXPECT_NE(output.find(part), std::string::npos) << part << " in " << output;
        EXPECT_EQ(output.find(secrets::kRtspPassword), std::string::npos) << output;
        EXPECT_EQ(output.find(secrets::kStreamTicket), std::string::npos) << output;
    }
    runCommand({"rm", "-rf", build}, 10s);
}

}  // namespace
}  // namespace kestrova::peers
