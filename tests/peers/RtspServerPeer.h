#pragma once
// The GStreamer RTSP server (tests/peers/rtsp_server.py) as a child process of a test:
// three servers on 127.0.0.1 (open, Basic, Digest) on ports the system picks. The child exits
// by itself when the test process dies; the destructor stops it by its PID.
//
//   kestrova::peers::RtspServerPeer& server = kestrova::peers::sharedRtspServer();
//   std::string url = server.url(kestrova::peers::mounts::kH264Aac);
//   std::string basic = server.url(mounts::kH264, RtspServerPeer::Auth::Basic);
//
// Called from test threads; start() and the destructor from one thread.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "peers/RtspMounts.h"
#include "peers/Subprocess.h"

namespace kestrova::peers {

class RtspServerPeer {
public:
    enum class Auth { None, Basic, Digest };

    struct Options {
        std::string filePath;         // served at /file when not empty
        std::string bframesPath;      // H.264 clip with B-frames served at /bframes when not empty
        int maxLifetimeSeconds = 300;  // the child's own limit
        int rtcpIntervalMs = 1000;     // sender reports about this often; 0: GStreamer's 5 s
        // udp_relay.py options (e.g. "--drop 0.05 --seed 3"): RTP to each UDP client then goes
        // through a lossy relay, and the server reports what the relays and clients saw
        // (see nextLine).
        std::string relayOptions;
        std::chrono::milliseconds startTimeout{kPeerStartLimit};
    };

    // The one account of the protected servers.
    static const char* user();
    static const char* password();

    RtspServerPeer() = default;
    ~RtspServerPeer() { stop(); }
    RtspServerPeer(const RtspServerPeer&) = delete;
    RtspServerPeer& operator=(const RtspServerPeer&) = delete;

    // Starts the server and waits for its ports. False and a reason on failure or time-out.
    bool start(const Options& options, std::string* error);
    void stop();

    int port(Auth auth) const;
    pid_t pid() const { return child_.pid(); }

    // The server's next line of standard output after its ports ("relay ...",
    // "receiver-report ...", "udp-relay ..." with relayOptions). False on time-out.
    bool nextLine(std::string* line, std::chrono::milliseconds timeout) {
        return child_.readLine(line, timeout);
    }

    // "rtsp://127.0.0.1:<port><mount>"; with credentials in the URL for the protected servers
    // unless withCredentials is false.
    std::string url(const char* mount, Auth auth = Auth::None, bool withCredentials = true) const;
    // The same, with the given account in the URL (for wrong-credential cases).
    std::string urlWithAccount(const char* mount, Auth auth, const std::string& user,
                               const std::string& password) const;

private:
    Subprocess child_;
    int ports_[3] = {0, 0, 0};
};

// One server for the whole test executable, started on first use with the H.264 + AAC clip at
// /file, stopped at exit. Throws std::runtime_error when it cannot start.
RtspServerPeer& sharedRtspServer();

// Base for test suites that talk to the shared server.
class RtspServerTest : public ::testing::Test {
protected:
    static RtspServerPeer& server() { return sharedRtspServer(); }
};

}  // namespace kestrova::peers
