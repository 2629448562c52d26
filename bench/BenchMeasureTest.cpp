// The benchmarks' measuring helpers: the median and percentile rules, and CPU and load figures
// read from the system.
#include "BenchMeasure.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace bench = kestrova::bench;

namespace {

// Burns at least the given CPU seconds on the calling thread.
void burn(double seconds) {
    const double until = bench::threadCpuSeconds() + seconds;
    volatile uint64_t sink = 0;
    while (bench::threadCpuSeconds() < until)
        for (int i = 0; i < 10000; ++i) sink = sink + static_cast<uint64_t>(i);
}

TEST(BenchMeasure, MedianAndPercentilesOfUnsortedSamples) {
    struct Case {
        std::vector<double> samples;
        double median, p0, p50, p99, p100;
    };
    const Case cases[] = {
        {{}, 0, 0, 0, 0, 0},
        {{7}, 7, 7, 7, 7, 7},
        // An even count: the median is the mean of the middle two, the 50th percentile the
        // upper one of them (rank 1.5 rounds up).
        {{4, 1, 3, 2}, 2.5, 1, 3, 4, 4},
        {{5, 1, 4, 2, 3}, 3, 1, 3, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples.size());
        EXPECT_DOUBLE_EQ(bench::median(c.samples), c.median);
        EXPECT_DOUBLE_EQ(bench::percentile(c.samples, 0.5), c.p50);
        EXPECT_DOUBLE_EQ(bench::percentile(c.samples, 0.99), c.p99);
        EXPECT_DOUBLE_EQ(bench::percentile(c.samples, 1.0), c.p100);
        EXPECT_DOUBLE_EQ(bench::percentile(c.samples, 0.0), c.p0);
    }
    std::vector<int64_t> ranks(100);
    for (int64_t i = 0; i < 100; ++i) ranks[static_cast<size_t>(99 - i)] = i;
    EXPECT_EQ(bench::percentile(ranks, 0.99), 98);  // rank 98.01 rounds to 98
    EXPECT_EQ(bench::percentile(ranks, 0.995), 99);
}

TEST(BenchMeasure, CpuFiguresFollowTheWorkDone) {
    const double process = bench::processCpuSeconds();
    const double thread = bench::threadCpuSeconds();
    const double fromProc = bench::cpuSecondsOf(getpid());
    burn(0.2);
    EXPECT_GE(bench::threadCpuSeconds() - thread, 0.2);
    EXPECT_GE(bench::processCpuSeconds() - process, 0.2);
    // /proc counts in clock ticks: allow one tick either way.
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_GE(bench::cpuSecondsOf(getpid()) - fromProc, 0.2 - 2 * tick);
    EXPECT_LE(bench::cpuSecondsOf(getpid()), bench::processCpuSeconds() + 2 * tick);
    EXPECT_EQ(bench::cpuSecondsOf(-1), 0.0);

    // The children's figure counts a child once it has been waited for.
    const double children = bench::processCpuSeconds(RUSAGE_CHILDREN);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        burn(0.1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_GE(bench::processCpuSeconds(RUSAGE_CHILDREN) - children, 0.1);
}

TEST(BenchMeasure, WallTimeAndLoadAverage) {
    const auto start = bench::Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(bench::millisSince(start), 50.0);
    EXPECT_GE(bench::secondsSince(start), 0.05);
    EXPECT_DOUBLE_EQ(bench::micros(std::chrono::milliseconds(3)), 3000.0);
    EXPECT_DOUBLE_EQ(bench::millis(std::chrono::microseconds(1500)), 1.5);
    EXPECT_EQ(bench::clockMicros(bench::Clock::time_point(std::chrono::milliseconds(2))), 2000);

    // "0.52 0.58 0.59": three figures, nothing after them.
    const std::string load = bench::loadAverage();
    double one = -1, five = -1, fifteen = -1;
    char rest[8] = "";
    EXPECT_EQ(std::sscanf(load.c_str(), "%lf %lf %lf%7s", &one, &five, &fifteen, rest), 3) << load;
    EXPECT_GE(one, 0.0);
}

}  // namespace
