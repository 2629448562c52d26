#pragma once
// Shared pieces of the RTSP client tests: an environment that keeps what is
// logged, a fixture owning scheduler, environment and client, and builders
// for fake-server scripts. One test thread (the log is locked because a
// client may also be driven from a helper thread).

#include <gtest/gtest.h>
#include <json/json.h>

#include <mutex>
#include <string>
#include <vector>

#include "transport/eventloop/BasicUsageEnvironment.h"
#include "transport/eventloop/BasicTaskScheduler.h"
#include "transport/rtsp/RTSPClient.h"

class CapturingEnvironment : public BasicUsageEnvironment {
 public:
  static CapturingEnvironment* createNew(TaskScheduler& scheduler) {
    return new CapturingEnvironment(scheduler);
  }
  UsageEnvironment& operator<<(char const* str) override { return append(str ? str : "(null)"); }
  UsageEnvironment& operator<<(int i) override { return append(std::to_string(i)); }
  UsageEnvironment& operator<<(unsigned u) override { return append(std::to_string(u)); }
  UsageEnvironment& operator<<(double d) override { return append(std::to_string(d)); }
  UsageEnvironment& operator<<(void* p) override {
    return append(std::to_string(reinterpret_cast<uintptr_t>(p)));
  }
  std::string log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  explicit CapturingEnvironment(TaskScheduler& scheduler) : BasicUsageEnvironment(scheduler) {}
  UsageEnvironment& append(std::string const& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_ += text;
    return *this;
  }
  mutable std::mutex mutex_;
  std::string log_;
};

class RTSPClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    scheduler = BasicTaskScheduler::createNew();
    env = CapturingEnvironment::createNew(*scheduler);
    client = RTSPClient::createNew(*env, 0, "KS_MediaPlayer", 0);
  }
  void TearDown() override {
    if (client != nullptr) Medium::close(client);
    env->forceReclaim();
    delete scheduler;
  }
  std::string result() const { return env->getResultMsg(); }

  TaskScheduler* scheduler = nullptr;
  CapturingEnvironment* env = nullptr;
  RTSPClient* client = nullptr;
};

// Script builders for tests/peers/fake_rtsp_server.py.
namespace script {

inline Json::Value expect(char const* method) {
  Json::Value a;
  a["expect"] = method;
  return a;
}

inline Json::Value respond(std::string const& status, std::vector<std::string> const& headers = {},
                           std::string const& body = "") {
  Json::Value r;
  r["status"] = status;
  r["headers"] = Json::Value(Json::arrayValue);
  for (auto const& h : headers) r["headers"].append(h);
  r["body"] = body;
  Json::Value a;
  a["respond"] = r;
  return a;
}

// A response carrying the given CSeq instead of the last request's.
inline Json::Value respondWithCSeq(std::string const& status, unsigned cseq,
                                   std::string const& body = "") {
  Json::Value a = respond(status, {}, body);
  a["respond"]["cseq"] = cseq;
  return a;
}

inline Json::Value send(std::string const& text) {
  Json::Value a;
  a["send"] = text;
  return a;
}

inline Json::Value sendHex(std::string const& hex) {
  Json::Value a;
  a["send_hex"] = hex;
  return a;
}

inline Json::Value chunks(std::vector<std::string> const& pieces, int delayMs) {
  Json::Value a;
  a["chunks"] = Json::Value(Json::arrayValue);
  for (auto const& p : pieces) a["chunks"].append(p);
  a["delay_ms"] = delayMs;
  return a;
}

inline Json::Value close() {
  Json::Value a;
  a["close"] = true;
  return a;
}

inline Json::Value connection(std::vector<Json::Value> const& actions) {
  Json::Value c(Json::arrayValue);
  for (auto const& a : actions) c.append(a);
  return c;
}

inline std::string text(std::vector<Json::Value> const& connections) {
  Json::Value root;
  root["connections"] = Json::Value(Json::arrayValue);
  for (auto const& c : connections) root["connections"].append(c);
  Json::StreamWriterBuilder writer;
  return Json::writeString(writer, root);
}

}  // namespace script
