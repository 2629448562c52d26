#pragma once
// mjpeg_server.py (a motion-JPEG camera over HTTP/1.0 on 127.0.0.1) as a
// child process: started with its switches, its port read back, stopped
// with the object. Its pictures are kept under the fixture folder, so a
// build makes each kind once. Used from one test thread.
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "peers/MediaFixtures.h"
#include "peers/PeerScripts.h"
#include "peers/Subprocess.h"

namespace kestrova::peers {

// The pictures the camera sends, and how fast.
struct MjpegPictures {
    std::string size = "320x240";
    int frames = 25;
    int quality = 5;  // ffmpeg -q:v; 2 gives large pictures
    double rate = 25.0;
};

class MjpegServerPeer {
public:
    using Pictures = MjpegPictures;

    // switches: mjpeg_server.py's own (--auth, --length, --close-after ...).
    explicit MjpegServerPeer(const std::vector<std::string>& switches = {},
                             const MjpegPictures& pictures = MjpegPictures()) {
        log_ = mediaFixtureDir() + "/mjpeg_log." + std::to_string(getpid()) + "." +
               std::to_string(counter()++) + ".jsonl";
        std::string cache = mediaFixtureDir() + "/mjpeg_" + pictures.size + "_" +
                            std::to_string(pictures.frames) + "_q" +
                            std::to_string(pictures.quality) + ".jpegs";
        std::vector<std::string> argv = {"python3",
                                         peerScript("mjpeg_server.py"),
                                         "--size",
                                         pictures.size,
                                         "--frames",
                                         std::to_string(pictures.frames),
                                         "--quality",
                                         std::to_string(pictures.quality),
                                         "--rate",
                                         std::to_string(pictures.rate),
                                         "--cache",
                                         cache,
                                         "--log",
                                         log_,
                                         "--max-lifetime",
                                         "300"};
        argv.insert(argv.end(), switches.begin(), switches.end());
        std::string error;
        if (!process_.start(argv, Subprocess::Output::Capture, &error))
            throw std::runtime_error("mjpeg_server.py: " + error);
        std::string line;
        // Making the pictures the first time may take a while on a busy machine.
        if (!process_.readLine(&line, kPeerStartLimit) ||
            line.compare(0, 5, "PORT ") != 0) {
            process_.stop();
            throw std::runtime_error("mjpeg_server.py did not start: " + line);
        }
        port_ = std::stoi(line.substr(5));
    }

    ~MjpegServerPeer() {
        process_.stop();
        unlink(log_.c_str());
    }

    MjpegServerPeer(const MjpegServerPeer&) = delete;
    MjpegServerPeer& operator=(const MjpegServerPeer&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    // userPart: "name:password" or empty.
    std::string url(const std::string& userPart = "", const std::string& path = "/video.mjpg") const {
        return "http://" + (userPart.empty() ? "" : userPart + "@") + "127.0.0.1:" +
               std::to_string(port_) + path;
    }
    // The request log: one JSON line {"conn": n, "request": text} per request.
    std::string logPath() const { return log_; }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }

    Subprocess process_;
    std::string log_;
    int port_ = 0;
};

}  // namespace kestrova::peers
