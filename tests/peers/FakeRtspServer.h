#pragma once
// Starts tests/peers/fake_rtsp_server.py with a script (JSON text, see the
// server's description) and reads back the requests it received.
// Used from one test thread.

#include <json/json.h>

#include "peers/JsonLines.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef KS_TEST_PEERS_DIR
#error "KS_TEST_PEERS_DIR must name the tests/peers folder"
#endif

class FakeRtspServer {
 public:
  struct Request {
    int connection = 0;
    std::string text;
    std::string expected;
    // Tunnel mode: the POST header around the request, and whether its path
    // and Content-length were right.
    std::string envelope;
    bool envelopeOk = false;
    std::string method() const { return text.substr(0, text.find(' ')); }
  };

  explicit FakeRtspServer(const std::string& script, double maxLifetimeSeconds = 60) {
    char dirTemplate[] = "/tmp/ks_fake_rtsp_XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dirTemplate;
    std::ofstream(dir_ + "/script.json") << script;
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::string lifetime = std::to_string(maxLifetimeSeconds);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::string server = std::string(KS_TEST_PEERS_DIR) + "/fake_rtsp_server.py";
      std::string scriptPath = dir_ + "/script.json", logPath = dir_ + "/log.jsonl";
      execl("/usr/bin/python3", "python3", server.c_str(), "--script", scriptPath.c_str(),
            "--log", logPath.c_str(), "--max-lifetime", lifetime.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* fromServer = fdopen(out[0], "r");
    char line[64] = {0};
    if (fromServer == nullptr || std::fgets(line, sizeof line, fromServer) == nullptr ||
        std::sscanf(line, "PORT %hu", &port_) != 1) {
      if (fromServer != nullptr) std::fclose(fromServer);
      stop();
      throw std::runtime_error("fake RTSP server did not start");
    }
    std::fclose(fromServer);
  }

  ~FakeRtspServer() {
    stop();
    std::remove((dir_ + "/script.json").c_str());
    std::remove((dir_ + "/log.jsonl").c_str());
    rmdir(dir_.c_str());
  }

  FakeRtspServer(const FakeRtspServer&) = delete;
  FakeRtspServer& operator=(const FakeRtspServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/stream") const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The requests logged so far, after waiting (up to timeout) until there
  // are at least count of them: requests whose answers are not awaited may
  // still be on their way, and a busy machine may take seconds to log them.
  std::vector<Request> requests(size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<Request> got = requests();
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = requests();
    }
    return got;
  }

  std::vector<Request> requests() const {
    std::vector<Request> result;
    for (Json::Value const& record : kestrova::peers::readJsonLines(dir_ + "/log.jsonl")) {
      Request r;
      r.connection = record["conn"].asInt();
      r.text = record["request"].asString();
      r.expected = record["expected"].asString();
      r.envelope = record["envelope"].asString();
      r.envelopeOk = record["envelope_ok"].asBool();
      result.push_back(r);
    }
    return result;
  }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::string dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};
