#pragma once
// What the C++ benchmarks measure, written once: wall time on the steady clock, CPU seconds of
// this process, its children, the calling thread or another process, the machine's load, and
// the median and percentiles of a run's samples.
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace kestrova::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
inline double secondsSince(Clock::time_point start) { return seconds(Clock::now() - start); }
inline double millisSince(Clock::time_point start) { return millis(Clock::now() - start); }

// Microseconds of the steady clock since its epoch, for timelines kept as integers.
inline int64_t clockMicros(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// User+system seconds of a resource usage record.
double cpuSeconds(const struct rusage& usage);
// User+system seconds this process has used (RUSAGE_SELF), or the children it waited for
// (RUSAGE_CHILDREN).
double processCpuSeconds(int who = RUSAGE_SELF);
// CPU seconds of the calling thread.
double threadCpuSeconds();
// User+system seconds another process has used so far; 0 when it cannot be read.
double cpuSecondsOf(pid_t pid);

// The 1, 5 and 15 minute load averages as one text; empty when unreadable.
std::string loadAverage();

// The middle sample, or the mean of the two middle ones; 0 for none.
double median(std::vector<double> values);

// The sample at rank p (0..1) of the sorted samples, rounded to the nearest rank; 0 for none.
template <typename T>
T percentile(std::vector<T> values, double p) {
    if (values.empty()) return T{};
    std::sort(values.begin(), values.end());
    const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace kestrova::bench
