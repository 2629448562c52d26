// strobin as a process: usage and exit codes, no iteration, a URL that
// fails, and, linked with the scripted producer, the recording, the record
// loop and fast play.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StrobinOptions.h"

namespace {

struct ProcessRun {
    int status = -1;  // exit status, or -1 when killed for taking too long
    std::string out;
    std::string err;
    double seconds = 0;
};

// Runs the program with a time limit; the child dies with this test too. Given killWhenOut, it
// is also killed as soon as its standard output holds that text. The limit only ends a run that
// would not end: a sanitizer build on a busy machine may take many times its playback time.
ProcessRun run(const char* program, std::vector<std::string> args, int limitSeconds = 120,
               const std::string& killWhenOut = "") {
    ProcessRun result;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return result;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program));
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(program, argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        auto elapsed = std::chrono::steady_clock::now() - start;
        const bool seen = !killWhenOut.empty() && result.out.find(killWhenOut) != std::string::npos;
        if (!killed && (seen || elapsed > std::chrono::seconds(limitSeconds))) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (poll(fds, 2, 200) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(StrobinProcess, UsageAndExitStatus) {
    const std::string usage = strobinUsage(STROBIN_PATH);
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 1},
        {{"-h"}, 0},
        {{"--help"}, 0},
        {{"-u", ""}, 1},
        {{"-u", "rtsp://127.0.0.1:1/x", "-n", "0"}, 1},
        {{"-u", "rtsp://127.0.0.1:1/x", "-n", "300"}, 1},
        {{"-u", "rtsp://127.0.0.1:1/x", "-t", "-1"}, 1},
        {{"-u", "rtsp://127.0.0.1:1/x", "-i", "x"}, 1},
        {{"-u", "rtsp://127.0.0.1:1/x", "-z"}, 1},
        {{"-u", "rtsp://127.0.0.1:1/x", "-r"}, 1},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        ProcessRun r = run(STROBIN_PATH, c.args);
        EXPECT_EQ(r.status, c.status) << shown;
        ASSERT_GE(r.err.size(), usage.size()) << shown;
        // getopt's own complaint may come first.
        EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
}

TEST(StrobinProcess, NoIterationSleepsAndExits) {
    ProcessRun r = run(STROBIN_PATH, {"-u", "rtsp://127.0.0.1:1/x", "-i", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_GE(r.seconds, 2.9);
}

TEST(StrobinProcess, WithoutAnIterationCountRunsUntilKilled) {
    // Killed at its second iteration (a slow start-up under a sanitizer can take seconds).
    ProcessRun r = run(STROBIN_PATH, {"-u", "rtsp://127.0.0.1:1/x", "-t", "1"}, 120, "Iteration: 2\n");
    EXPECT_EQ(r.status, -1);  // still running when it was killed
    EXPECT_NE(r.out.find("Iteration: 2\n"), std::string::npos) << r.out;
}

TEST(StrobinProcess, UrlThatFailsRunsItsIterationsAndExits) {
    ProcessRun r = run(STROBIN_PATH, {"-u", "rtsp://127.0.0.1:1/nothing", "-n", "2", "-t", "1", "-i",
                               "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Iteration: 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Iteration: 2\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Got "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("PLAY_FROM_SERVER"), std::string::npos) << r.out;
}

// The scripted stream sends a frame every 2 ms; the playback times below leave a busy machine,
// whose sleeps overshoot many times over, room for the frames and events the tests count.
TEST(StrobinProcess, PlaysAndRecordsEachPlayerIntoItsOwnFile) {
    ProcessRun r = run(STROBIN_SCRIPTED_PATH, {"-u", "scripted:loop", "-n", "2", "-t", "6", "-i", "1",
                                        "-f", "/tmp/strobin-rec.mov", "-r", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Iteration: 1\n"), std::string::npos) << r.out;
    for (const char* player : {"[0]", "[1]"}) {
        std::string p = player;
        EXPECT_NE(r.out.find(p + " "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("State_changed: OPENING (4). result: (0)\n"), std::string::npos);
        EXPECT_NE(r.out.find("State_changed: OPENED (6). result: (0)\n"), std::string::npos);
        EXPECT_NE(r.out.find("State_changed: PLAY_FROM_SERVER (1). result: (0)\n"),
                  std::string::npos);
        EXPECT_NE(r.out.find(p + " Got 100 frames (16x16)\n"), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("Recording status: STARTED. Error: file /tmp/strobin-rec0.mov.tmp\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Recording status: STARTED. Error: file /tmp/strobin-rec1.mov.tmp\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(count(r.out, "Recording status: ENDED. Error: file /tmp/strobin-rec"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "Recording status: STARTED."), 2u) << r.out;
}

TEST(StrobinProcess, RecordLoopRecordsAgainWhileTheStreamPlays) {
    ProcessRun r = run(STROBIN_SCRIPTED_PATH, {"-u", "scripted:loop", "-t", "8", "-i", "1", "-f",
                                        "/tmp/strobin-loop.mov", "-r", "1", "-l", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(count(r.out, "Recording status: STARTED. Error: file /tmp/strobin-loop.mov.tmp"),
              2u)
        << r.out;
}

TEST(StrobinProcess, FastPlayPlaysAgainAfterTheEndOfAChunk) {
    const char* const endOfChunk = "State_changed: IDLE (0). result: (10004)\n";
    ProcessRun plain = run(STROBIN_SCRIPTED_PATH, {"-u", "scripted:chunks", "-t", "3", "-i", "1"});
    ProcessRun fast = run(STROBIN_SCRIPTED_PATH, {"-u", "scripted:chunks", "-t", "3", "-i", "1", "-y"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(fast.status, 0);
    size_t plainEnd = plain.out.find(endOfChunk);
    size_t fastEnd = fast.out.find(endOfChunk);
    ASSERT_NE(plainEnd, std::string::npos) << plain.out;
    ASSERT_NE(fastEnd, std::string::npos) << fast.out;
    EXPECT_EQ(plain.out.find("PLAY_FROM_SERVER", plainEnd), std::string::npos) << plain.out;
    EXPECT_NE(fast.out.find("PLAY_FROM_SERVER", fastEnd), std::string::npos) << fast.out;
}

TEST(StrobinProcess, VerboseShowsEachFrame) {
    ProcessRun r = run(STROBIN_SCRIPTED_PATH, {"-u", "scripted:loop", "-t", "3", "-i", "1", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" Got frame (video). Time: "), std::string::npos) << r.out.substr(0, 2000);
}

}  // namespace
