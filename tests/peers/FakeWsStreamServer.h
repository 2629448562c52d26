#pragma once
// Starts tests/peers/fake_ws_stream_server.py (the WebSocket stream
// protocol's scripted server, see its description) and reads back the
// messages it received; TestCertificates makes a test CA and server
// certificates with the openssl CLI for its TLS mode. Used from one test
// thread.

#include <json/json.h>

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

#include "peers/PeerScripts.h"
#include "peers/Subprocess.h"

namespace kestrova::peers {

// A temporary folder removed with everything in it.
class TempDir {
public:
    TempDir() {
        char dirTemplate[] = "/tmp/ks_ws_XXXXXX";
        if (mkdtemp(dirTemplate) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = dirTemplate;
    }
    ~TempDir() { runCommand({"rm", "-rf", path_}, std::chrono::seconds(10)); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A CA and certificates it signed, made at test time.
class TestCertificates {
public:
    TestCertificates() {
        ca("ca");
    }
    // A server certificate for the names (subjectAltName entries such as
    // "IP:127.0.0.1" or "DNS:localhost"), signed by the CA `by`, valid for
    // `days` from now (a negative count: expired since).
    void server(const std::string& name, const std::string& altNames, const std::string& by = "ca",
                int days = 2) {
        std::string key = dir_.file(name + ".key"), csr = dir_.file(name + ".csr");
        std::string ext = dir_.file(name + ".ext");
        std::ofstream(ext) << "subjectAltName=" << altNames << "\n";
        run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
             "-subj", "/CN=" + name});
        run({"openssl", "x509", "-req", "-in", csr, "-CA", dir_.file(by + ".pem"), "-CAkey",
             dir_.file(by + ".key"), "-CAcreateserial", "-out", dir_.file(name + ".pem"), "-days",
             std::to_string(days), "-extfile", ext});
    }
    // Another self-signed CA, trusted by nobody unless named.
    void ca(const std::string& name) {
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             dir_.file(name + ".key"), "-out", dir_.file(name + ".pem"), "-days", "2", "-subj",
             "/CN=" + name});
    }
    // A self-signed server certificate for the names, signed by no CA.
    void selfSigned(const std::string& name, const std::string& altNames) {
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             dir_.file(name + ".key"), "-out", dir_.file(name + ".pem"), "-days", "2", "-subj",
             "/CN=" + name, "-addext", "subjectAltName=" + altNames});
    }
    std::string pem(const std::string& name) const { return dir_.file(name + ".pem"); }
    std::string key(const std::string& name) const { return dir_.file(name + ".key"); }

private:
    void run(const std::vector<std::string>& argv) {
        std::string output;
        if (runCommand(argv, std::chrono::seconds(30), &output) != 0)
            throw std::runtime_error("openssl failed: " + output);
    }
    TempDir dir_;
};

class FakeWsStreamServer {
public:
    struct Message {
        int connection = 0;
        double time = 0;  // seconds since the server started
        std::string text;
        Json::Value json() const {
            Json::Value value;
            Json::CharReaderBuilder builder;
            std::string errors;
            std::istringstream in(text);
            Json::parseFromStream(builder, in, &value, &errors);
            return value;
        }
    };

    // script: the JSON text of the server's script. certificate/key: PEM
    // files for TLS, empty for plain WebSocket. holdMs: each connection is
    // accepted and left unread that long before its handshake goes on (< 0:
    // until the client leaves).
    explicit FakeWsStreamServer(const std::string& script, const std::string& certificate = "",
                                const std::string& key = "", double maxLifetimeSeconds = 60,
                                int holdMs = 0) {
        std::ofstream(dir_.file("script.json")) << script;
        std::vector<std::string> argv = {kSystemPython, peerScript("fake_ws_stream_server.py"),
                                         "--script", dir_.file("script.json"), "--log",
                                         dir_.file("log.jsonl"), "--max-lifetime",
                                         std::to_string(maxLifetimeSeconds)};
        if (!certificate.empty()) {
            argv.insert(argv.end(), {"--cert", certificate, "--key", key});
        }
        if (holdMs != 0) argv.insert(argv.end(), {"--hold-ms", std::to_string(holdMs)});
        std::string error;
        if (!server_.start(argv, Subprocess::Output::Capture, &error))
            throw std::runtime_error("fake WebSocket server: " + error);
        std::string line;
        // The first server of a clip cuts it with ffmpeg before it listens.
        if (!server_.readLine(&line, kPeerStartLimit) ||
            std::sscanf(line.c_str(), "PORT %hu", &port_) != 1) {
            server_.stop();
            throw std::runtime_error("fake WebSocket server did not start: " + line);
        }
        tls_ = !certificate.empty();
    }
    ~FakeWsStreamServer() { server_.stop(); }
    FakeWsStreamServer(const FakeWsStreamServer&) = delete;
    FakeWsStreamServer& operator=(const FakeWsStreamServer&) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return server_.pid(); }
    // The stream URL with the given query on host (default 127.0.0.1).
    std::string url(const std::string& query, const std::string& host = "127.0.0.1") const {
        return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_) +
               "/stream?" + query;
    }

    std::vector<Message> messages() const {
        std::vector<Message> result;
        std::ifstream log(dir_.file("log.jsonl"));
        std::string line;
        while (std::getline(log, line)) {
            Json::Value record;
            std::istringstream in(line);
            Json::CharReaderBuilder builder;
            std::string errors;
            if (!Json::parseFromStream(builder, in, &record, &errors)) continue;
            Message m;
            m.connection = record["conn"].asInt();
            m.time = record["t"].asDouble();
            m.text = record["text"].asString();
            result.push_back(m);
        }
        return result;
    }
    // Waits (up to timeout, for a busy machine) until at least count messages were logged.
    std::vector<Message> messages(size_t count,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<Message> got = messages();
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            got = messages();
        }
        return got;
    }
    // The "cmd" of each message, in order.
    std::vector<std::string> commands() const {
        std::vector<std::string> names;
        for (const Message& m : messages()) names.push_back(m.json()["cmd"].asString());
        return names;
    }

private:
    TempDir dir_;
    Subprocess server_;
    uint16_t port_ = 0;
    bool tls_ = false;
};

// A script whose every connection answers "init", then streams the H.264
// video of the given clip in a loop at its frame rate once it gets "play".
inline std::string loopingVideoScript(const std::string& clip) {
    Json::Value s;
    s["media"]["file"] = clip;
    s["media"]["video"] = "h264";
    s["media"]["audio"] = false;
    Json::Value actions(Json::arrayValue);
    Json::Value a;
    a["expect"] = "init";
    actions.append(a);
    a = Json::Value();
    a["answer"] = Json::Value(Json::objectValue);
    actions.append(a);
    a = Json::Value();
    a["expect"] = "play";
    actions.append(a);
    a = Json::Value();
    a["stream"]["loop"] = true;
    a["stream"]["realtime"] = true;
    actions.append(a);
    s["connections"].append(actions);
    return Json::writeString(Json::StreamWriterBuilder(), s);
}

}  // namespace kestrova::peers
