// Every process that links the kit has the reactor thread before main and ends it cleanly at
// exit, also with a transfer in flight or results released just before.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "peers/FakeManagementServer.h"
#include "peers/Subprocess.h"

using kestrova::peers::FakeManagementServer;
using kestrova::peers::Subprocess;

namespace {

struct ProbeRun {
    bool finished = false;
    int exitCode = -1;
    std::string output;
    std::chrono::steady_clock::duration took{};
};

// hardLimit > 0: the probe starts with that hard (and soft) descriptor limit, as a container
// may set it.
ProbeRun runProbe(const std::vector<std::string>& arguments, int hardLimit = 0) {
    std::vector<std::string> argv = {KS_CLIENT_EXIT_PROBE};
    if (hardLimit > 0)
        argv = {"/bin/sh", "-c", "ulimit -Sn " + std::to_string(hardLimit) + " && ulimit -Hn " +
                                     std::to_string(hardLimit) + " && exec \"$0\" \"$@\"",
                KS_CLIENT_EXIT_PROBE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Subprocess probe;
    ProbeRun run;
    std::string error;
    auto start = std::chrono::steady_clock::now();
    if (!probe.start(argv, Subprocess::Output::CaptureWithErrors, &error)) {
        run.output = error;
        return run;
    }
    run.finished = probe.finish(&run.output, std::chrono::seconds(120));
    run.took = std::chrono::steady_clock::now() - start;
    run.exitCode = probe.exitCode();
    return run;
}

TEST(ClientStartupTest, ReactorThreadRunsBeforeMainAndEndsAtExit) {
    ProbeRun run = runProbe({});
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("reactor=1"), std::string::npos) << run.output;
}

// A low hard descriptor limit: the event loop fits it, the process runs, and a request works.
TEST(ClientStartupTest, AProcessWithALowDescriptorLimitStartsAndItsRequestsWork) {
    FakeManagementServer server;
    std::string error;
    ASSERT_TRUE(server.start(R"({"routes": [{"path": "/ok", "body": "{\"code\": 0}"}]})", &error)) << error;
    ProbeRun run = runProbe({"request", std::to_string(server.port())}, 256);
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("reactor=1"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("code=0 message=No error"), std::string::npos) << run.output;
}

// A socket numbered beyond what the event loop can watch fails its own transfer only; the next
// transfer of the process works.
TEST(ClientStartupTest, ASocketTheEventLoopCannotWatchFailsOnlyItsTransfer) {
    FakeManagementServer server;
    std::string error;
    ASSERT_TRUE(server.start(R"({"routes": [{"path": "/ok", "body": "{\"code\": 0}"}]})", &error)) << error;
    ProbeRun run = runProbe({"unwatchable", std::to_string(server.port())}, 256);
    ASSERT_TRUE(run.finished) << run.output;
    if (run.output.find("cannot raise the limit") != std::string::npos) GTEST_SKIP() << "needs CAP_SYS_RESOURCE";
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("first code=10100 message=The event loop cannot watch socket"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("second code=0 message=No error"), std::string::npos) << run.output;
}

TEST(ClientStartupTest, ASignalThatInterruptsTheReactorsWaitLeavesItRunning) {
    ProbeRun run = runProbe({"signal"});
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("after-signal reactor=1"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Interrupted system call"), std::string::npos) << run.output;
}

// The releases are handed to the reactor thread; its last turn at exit still runs them, so
// the outcomes are freed (a leak check at exit sees nothing left).
TEST(ClientStartupTest, ResultsReleasedJustBeforeExitAreFreed) {
    ProbeRun run = runProbe({"release"});
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("ready=64"), std::string::npos) << run.output;
    size_t released = 0;
    for (size_t at = run.output.find("released\n"); at != std::string::npos; at = run.output.find("released\n", at + 1))
        ++released;
    EXPECT_EQ(released, 64u) << run.output;
}

TEST(ClientStartupTest, ExitWithATransferInFlightEndsPromptly) {
    FakeManagementServer server;
    std::string error;
    ASSERT_TRUE(server.start(R"({"routes": [{"path": "/never", "mode": "never"}]})", &error)) << error;
    char folder[] = "/tmp/ks-exit-probe-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string proceed = std::string(folder) + "/proceed";
    Subprocess probe;
    ASSERT_TRUE(probe.start({KS_CLIENT_EXIT_PROBE, std::to_string(server.port()), proceed},
                            Subprocess::Output::CaptureWithErrors, &error))
        << error;
    // The probe exits once the server has its request.
    ASSERT_EQ(server.requests(1, std::chrono::seconds(60)).size(), 1u);
    auto start = std::chrono::steady_clock::now();
    { std::ofstream(proceed.c_str()).put('\n'); }
    std::string output;
    const bool finished = probe.finish(&output, std::chrono::seconds(120));
    const auto took = std::chrono::steady_clock::now() - start;
    unlink(proceed.c_str());
    rmdir(folder);
    ASSERT_TRUE(finished) << output;
    EXPECT_EQ(probe.exitCode(), 0) << output;
    EXPECT_NE(output.find("ready=0"), std::string::npos) << output;
    // The transfer has no time-out and the server never answers: an exit that waited for it
    // would never end.
    EXPECT_LT(took, std::chrono::seconds(60));
}

}  // namespace
