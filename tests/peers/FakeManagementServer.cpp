#include "peers/FakeManagementServer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "peers/JsonLines.h"

namespace kestrova::peers {

FakeManagementServer::~FakeManagementServer() {
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool FakeManagementServer::start(const std::string& script, const Options& options, std::string* error) {
    char dirTemplate[] = "/tmp/ks_fake_management_XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        if (error) *error = "mkdtemp failed";
        return false;
    }
    dir_ = dirTemplate;
    std::ofstream(dir_ + "/script.json") << script;
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(KS_PEERS_DIR) + "/fake_management_server.py",
                                     "--script", dir_ + "/script.json", "--log", dir_ + "/log.jsonl",
                                     "--max-lifetime", std::to_string(options.maxLifetimeSeconds)};
    if (!options.certFile.empty()) {
        argv.insert(argv.end(), {"--cert", options.certFile, "--key", options.keyFile});
    }
    if (!child_.start(argv, Subprocess::Output::Capture, error)) return false;
    std::string line;
    if (!child_.readLine(&line, kPeerStartLimit) || std::sscanf(line.c_str(), "PORT %d", &port_) != 1) {
        if (error) *error = "fake management server did not start: " + line;
        child_.stop();
        return false;
    }
    return true;
}

void FakeManagementServer::stop() { child_.stop(); }

std::vector<FakeManagementServer::Request> FakeManagementServer::requests(
    size_t count, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<Request> got = readLog();
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = readLog();
    }
    return got;
}

FakeManagementServer::Request FakeManagementServer::lastRequest(const std::string& prefix) const {
    Request last;
    for (const Request& r : readLog())
        if (r.target.compare(0, prefix.size(), prefix) == 0) last = r;
    return last;
}

std::vector<FakeManagementServer::Request> FakeManagementServer::readLog() const {
    std::vector<Request> result;
    for (const Json::Value& record : readJsonLines(dir_ + "/log.jsonl"))
        result.push_back({record["method"].asString(), record["target"].asString(), record["cookie"].asString(),
                          record["body"].asString(), record["content_type"].asString()});
    return result;
}

}  // namespace kestrova::peers
