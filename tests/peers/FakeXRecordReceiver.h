#pragma once
// Starts tests/peers/fake_xrecord_receiver.py with the given options and
// reads its report lines. One test thread at a time.
#include <chrono>
#include <string>
#include <vector>

#include "peers/Subprocess.h"

namespace kestrova::peers {

class FakeXRecordReceiver {
public:
    // False when the receiver did not start; *error says why.
    bool start(const std::vector<std::string>& options, std::string* error) {
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(KS_PEERS_DIR) + "/fake_xrecord_receiver.py"};
        argv.insert(argv.end(), options.begin(), options.end());
        if (!process_.start(argv, Subprocess::Output::Capture, error)) return false;
        std::string line;
        if (!process_.readLine(&line, kPeerStartLimit) || line.rfind("PORT ", 0) != 0) {
            *error = "no PORT line: " + line;
            return false;
        }
        port_ = std::stoi(line.substr(5));
        return true;
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/push?camera=7") const {
        return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Report lines up to and including the first that starts with `last`.
    std::vector<std::string> linesUntil(const std::string& last,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::vector<std::string> lines;
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline &&
               process_.readLine(&line, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now()))) {
            lines.push_back(line);
            if (line.rfind(last, 0) == 0) break;
        }
        return lines;
    }

    void stop() { process_.stop(); }

private:
    Subprocess process_;
    int port_ = 0;
};

}  // namespace kestrova::peers
