/*
 * Runs the server as a child process for the lifetime of the object and exchanges data with it
 * through a private temporary folder: script.json goes in, log.jsonl comes out. The constructor
 * returns only once the child has reported its port, so a test can connect right away. requests()
 * reads the whole log again at each call and does not wait for requests still on their way.
 */
#pragma once
// Starts tests/peers/fake_xml_server.py with scripted answers (JSON text,
// see the server's description) and reads back the requests it received.
// Used from one test thread.

#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers/JsonLines.h"
#include "peers/PeerScripts.h"
#include "peers/Subprocess.h"

namespace kestrova::peers {

class FakeXmlServer {
 public:
  struct Request {
    std::string target;
    std::string cookie;  // the Cookie header, empty when none was sent
  };

  explicit FakeXmlServer(const std::string& script, double maxLifetimeSeconds = 60) {
    char dirTemplate[] = "/tmp/ks_fake_xml_XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dirTemplate;
    // The temporary stream is closed at the end of this statement, so the script is written out
    // before the child starts.
    std::ofstream(dir_ + "/script.json") << script;
    std::string error, line;
    // The order matters: start, read one line, parse it. "PORT 40001" sets port_ to 40001.
    if (!process_.start({kSystemPython, peerScript("fake_xml_server.py"), "--script",
                         dir_ + "/script.json", "--log", dir_ + "/log.jsonl", "--max-lifetime",
                         std::to_string(maxLifetimeSeconds)},
                        Subprocess::Output::Capture, &error) ||
        !process_.readLine(&line, kPeerStartLimit) ||
        std::sscanf(line.c_str(), "PORT %d", &port_) != 1)
      throw std::runtime_error("fake XML server did not start: " + error);
  }

  ~FakeXmlServer() {
    // The child goes first, as it writes to the log; rmdir then needs the folder to be empty.
    process_.stop();
    std::remove((dir_ + "/script.json").c_str());
    std::remove((dir_ + "/log.jsonl").c_str());
    rmdir(dir_.c_str());
  }

  int port() const { return port_; }

  std::vector<Request> requests() const {
    std::vector<Request> result;
    for (const Json::Value& record : readJsonLines(dir_ + "/log.jsonl")) {
      // A null cookie and a missing one both become "".
      result.push_back({record["target"].asString(),
                        record["cookie"].isNull() ? "" : record["cookie"].asString()});
    }
    return result;
  }

 private:
  std::string dir_;
  Subprocess process_;
  int port_ = 0;
};

}  // namespace kestrova::peers
