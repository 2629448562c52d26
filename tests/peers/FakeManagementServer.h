#pragma once
// The fake management server (tests/peers/fake_management_server.py) as a child process: HTTP,
// or HTTPS with a certificate the test made (peers/TestCertificates.h). The script is the
// server's JSON text (see the server's description); requests() reads back what it received.
// The child stops with this object, when the test process dies, or after its lifetime.
// Used from one test thread.
#include <chrono>
#include <string>
#include <vector>

#include "peers/Subprocess.h"

namespace kestrova::peers {

class FakeManagementServer {
public:
    struct Request {
        std::string method;
        std::string target;  // path and query
        std::string cookie;  // the Cookie header, "" without one
        std::string body;
        std::string contentType;
    };

    struct Options {
        std::string certFile;  // with keyFile: HTTPS
        std::string keyFile;
        int maxLifetimeSeconds = 120;
    };

    FakeManagementServer() = default;
    ~FakeManagementServer();
    FakeManagementServer(const FakeManagementServer&) = delete;
    FakeManagementServer& operator=(const FakeManagementServer&) = delete;

    // Starts the server with the script; false and a reason on failure.
    bool start(const std::string& script, const Options& options, std::string* error);
    bool start(const std::string& script, std::string* error) { return start(script, Options(), error); }
    void stop();

    int port() const { return port_; }

    // The requests logged so far, after waiting (up to timeout) until there are at least count.
    std::vector<Request> requests(size_t count = 0,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    // The last logged request whose target starts with prefix (all empty when there is none).
    Request lastRequest(const std::string& prefix) const;

private:
    std::vector<Request> readLog() const;

    Subprocess child_;
    std::string dir_;
    int port_ = 0;
};

}  // namespace kestrova::peers
