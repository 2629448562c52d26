// strobin as a process against the project's WebSocket stream server: a
// ws:// and a wss:// stream (test CA trusted through SSL_CERT_FILE) played
// with decoding on; both run at the same time.

#include <gtest/gtest.h>
#include <json/json.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "peers/FakeWsStreamServer.h"
#include "peers/MediaFixtures.h"
#include "peers/Subprocess.h"

using kestrova::peers::FakeWsStreamServer;
using kestrova::peers::Subprocess;
using kestrova::peers::TestCertificates;

namespace {

TEST(StrobinWebSocket, PlaysWsAndWssStreamsWithDecodedFrames) {
    TestCertificates certificates;
    certificates.server("server", "IP:127.0.0.1,DNS:127.0.0.1");
    const std::string script = kestrova::peers::loopingVideoScript(
        kestrova::peers::mediaFixture(kestrova::peers::MediaKind::H264AacMov));
    FakeWsStreamServer plain(script);
    FakeWsStreamServer tls(script, certificates.pem("server"), certificates.key("server"));
    // strobin's OpenSSL reads the test CA from here.
    setenv("SSL_CERT_FILE", certificates.pem("ca").c_str(), 1);

    const std::string urls[] = {plain.url("objid=1&streamnum=0"), tls.url("objid=1&streamnum=0")};
    std::vector<std::unique_ptr<Subprocess>> runs;
    for (const std::string& url : urls) {
        // 100 frames of 15 fps video take about seven seconds.
        std::vector<std::string> argv = {STROBIN_PATH, "-u", url, "-n", "2", "-t", "9", "-i", "1"};
        runs.push_back(std::make_unique<Subprocess>());
        std::string error;
        ASSERT_TRUE(runs.back()->start(argv, Subprocess::Output::Capture, &error)) << error;
    }
    unsetenv("SSL_CERT_FILE");
    const std::string size = "(" + std::to_string(kestrova::peers::kFixtureWidth) + "x" +
                             std::to_string(kestrova::peers::kFixtureHeight) + ")";
    for (size_t i = 0; i < runs.size(); ++i) {
        std::string output;
        ASSERT_TRUE(runs[i]->finish(&output, std::chrono::seconds(60))) << urls[i];
        EXPECT_EQ(runs[i]->exitCode(), 0) << urls[i];
        EXPECT_EQ(output.find("STOPPED"), std::string::npos) << urls[i] << "\n" << output;
        for (const char* player : {"[0] Got 100 frames ", "[1] Got 100 frames "}) {
            EXPECT_NE(output.find(player + size), std::string::npos)
                << urls[i] << " " << player << "\n" << output;
        }
    }
}

}  // namespace
