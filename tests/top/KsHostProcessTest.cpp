// The kit inside a host's process, run as small C hosts of the shipped library: a plugin host
// that loads and unloads it (without use, and twenty times with the REST client or the
// renderer) must exit cleanly, with nothing of the kit's left behind in libraries that stay
// loaded; a server that forks must have children that get an answer from the REST client, get
// a ws:// player by host name past OPENING, and exit.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "impl/renderer/RendererFixture.h"
#include "peers/FakeManagementServer.h"
#include "peers/Subprocess.h"

namespace {

using kestrova::peers::FakeManagementServer;
using kestrova::peers::Subprocess;

struct HostRun {
    bool finished = false;
    int exitCode = -1;
    std::string output;
};

HostRun runHost(const std::vector<std::string>& argv) {
    Subprocess host;
    HostRun run;
    std::string error;
    if (!host.start(argv, Subprocess::Output::CaptureWithErrors, &error)) {
        run.output = error;
        return run;
    }
    run.finished = host.finish(&run.output, std::chrono::minutes(5));
    run.exitCode = host.exitCode();
    return run;
}

// The output's lines that begin with prefix.
std::vector<std::string> linesStartingWith(const std::string& output, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

const char kServerInfoScript[] = R"({"routes": [{"path": "/api/call/getVersionControlInformation",
    "body": "{\"code\": 0, \"section\": {\"info\": {\"version\": \"1.0\"}}}"}]})";

class HostProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.start(kServerInfoScript, &error)) << error;
    }
    FakeManagementServer server_;
};

struct UnloadCase {
    const char* name;
    int cycles;
    bool rest;
    bool renderer;
};

// Each cycle must end with the library unmapped, and the host's exit (ACE's exit processing
// runs then, ACE having stayed loaded) must be clean; the renderer's host drains its user
// events before each unload, as the header asks, and afterwards finds none that calls.
TEST_F(HostProcessTest, APluginHostLoadsAndUnloadsTheKitAndExitsCleanly) {
    const UnloadCase cases[] = {
        {"without use", 1, false, false},
        {"REST client", 20, true, false},
        {"renderer", 20, false, true},
    };
    kestrova::renderer_test::XvfbServer xvfb;
    std::string error;
    ASSERT_TRUE(xvfb.start(320, 240, &error)) << error;
    for (const UnloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"env",  "DISPLAY=" + xvfb.display(), "SDL_VIDEODRIVER=x11",
                                         KS_UNLOAD_HOST, KS_KIT_LIBRARY, std::to_string(c.cycles)};
        if (c.rest) argv.insert(argv.end(), {"rest", std::to_string(server_.port())});
        if (c.renderer) argv.push_back("renderer");
        HostRun run = runHost(argv);
        ASSERT_TRUE(run.finished) << run.output;
        EXPECT_EQ(run.exitCode, 0) << run.output;
        std::vector<std::string> cycles = linesStartingWith(run.output, "cycle ");
        ASSERT_EQ(cycles.size(), static_cast<size_t>(c.cycles)) << run.output;
        for (const std::string& line : cycles) {
            EXPECT_NE(line.find(" unloaded=1"), std::string::npos) << line;
            if (c.rest) {
                EXPECT_NE(line.find(" rest code=0"), std::string::npos) << line;
            }
            if (c.renderer) {
                EXPECT_NE(line.find(" paint=0"), std::string::npos) << line;
                EXPECT_NE(line.find(" ran-after-unload=0"), std::string::npos) << line;
            }
        }
        EXPECT_EQ(linesStartingWith(run.output, "fork exited 0").size(), 1u) << run.output;
        EXPECT_EQ(linesStartingWith(run.output, "done").size(), 1u) << run.output;
    }
}

// The parent has used the REST client and a ws:// player by host name (so the reactor thread
// and the lookup pool both ran) before each fork.
TEST_F(HostProcessTest, ForkedChildrenGetAnswersAndExit) {
    const int children = 3;
    HostRun run = runHost({KS_FORK_HOST, std::to_string(server_.port()), std::to_string(children)});
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(linesStartingWith(run.output, "parent rest code=0 ").size(), 1u) << run.output;
    EXPECT_EQ(linesStartingWith(run.output, "parent ws state=STOPPED reason=Unable to connect").size(), 1u)
        << run.output;
    for (int i = 1; i <= children; ++i) {
        const std::string child = "child " + std::to_string(i);
        SCOPED_TRACE(child);
        EXPECT_EQ(linesStartingWith(run.output, child + " exited 0").size(), 1u) << run.output;
        // The child has no reactor thread: an error result, at once.
        const std::string refused = " rest code=10100 message=The client's event loop is not running";
        EXPECT_EQ(linesStartingWith(run.output, child + refused).size(), 1u) << run.output;
        // The name is looked up in the child as in the parent, and the refusal reported.
        EXPECT_EQ(linesStartingWith(run.output, child + " ws state=STOPPED reason=Unable to connect").size(), 1u)
            << run.output;
    }
}

}  // namespace
