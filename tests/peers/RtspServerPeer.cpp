#include "peers/RtspServerPeer.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "peers/MediaFixtures.h"
#include "peers/PeerScripts.h"
#include "peers/TestSecrets.h"

namespace kestrova::peers {

const char* RtspServerPeer::user() { return "admin"; }
const char* RtspServerPeer::password() { return secrets::kRtspPassword; }

bool RtspServerPeer::start(const Options& options, std::string* error) {
    std::vector<std::string> argv = {kSystemPython, peerScript("rtsp_server.py"),
                                     "--user", user(), "--password", password(),
                                     "--max-lifetime", std::to_string(options.maxLifetimeSeconds),
                                     "--rtcp-interval-ms", std::to_string(options.rtcpIntervalMs),
                                     "--parent-pid", std::to_string(getpid())};
    if (!options.filePath.empty()) {
        argv.push_back("--file");
        argv.push_back(options.filePath);
    }
    if (!options.bframesPath.empty()) {
        argv.push_back("--bframes");
        argv.push_back(options.bframesPath);
    }
    if (!options.relayOptions.empty()) {
        argv.push_back("--relay");
        argv.push_back(options.relayOptions);
    }
    // Standard error stays the test's, so GStreamer's complaints show in the test log.
    if (!child_.start(argv, Subprocess::Output::Capture, error)) return false;
    std::string line;
    while (child_.readLine(&line, options.startTimeout)) {
        int open = 0, basic = 0, digest = 0;
        if (std::sscanf(line.c_str(), "rtsp-ports open=%d basic=%d digest=%d", &open, &basic,
                        &digest) == 3) {
            ports_[0] = open;
            ports_[1] = basic;
            ports_[2] = digest;
            return true;
        }
    }
    child_.stop();
    if (error) *error = "the RTSP test server printed no ports within the time-out";
    return false;
}

void RtspServerPeer::stop() {
    child_.stop();
    ports_[0] = ports_[1] = ports_[2] = 0;
}

int RtspServerPeer::port(Auth auth) const { return ports_[static_cast<int>(auth)]; }

std::string RtspServerPeer::url(const char* mount, Auth auth, bool withCredentials) const {
    if (auth == Auth::None || !withCredentials)
        return "rtsp://127.0.0.1:" + std::to_string(port(auth)) + mount;
    return urlWithAccount(mount, auth, user(), password());
}

std::string RtspServerPeer::urlWithAccount(const char* mount, Auth auth, const std::string& user,
                                           const std::string& password) const {
    return "rtsp://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port(auth)) + mount;
}

RtspServerPeer& sharedRtspServer() {
    static std::mutex lock;
    static std::unique_ptr<RtspServerPeer> server;
    std::lock_guard<std::mutex> guard(lock);
    if (!server) {
        auto started = std::make_unique<RtspServerPeer>();
        RtspServerPeer::Options options;
        options.filePath = mediaFixture(MediaKind::H264AacMov);
        std::string error;
        if (!started->start(options, &error)) throw std::runtime_error(error);
        server = std::move(started);
    }
    return *server;
}

}  // namespace kestrova::peers
