/*
 * Reads CPU and load figures from the kernel as plain seconds or text, and reduces samples to a
 * median. The caller's own figures come from getrusage and the thread clock, while another
 * process's are parsed out of /proc, where a failed open or parse gives 0 or an empty text rather
 * than an error. No state is shared, so an interval is measured by reading twice and subtracting.
 */
#include "BenchMeasure.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace kestrova::bench {

double cpuSeconds(const struct rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds(int who) {
    struct rusage usage {};
    getrusage(who, &usage);
    return cpuSeconds(usage);
}

double threadCpuSeconds() {
    struct timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double cpuSecondsOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    char text[2048] = "";
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // Searching from the end also copes with a name that holds ')' itself.
    const char* p = std::strrchr(text, ')');  // the name may hold spaces
    if (p == nullptr) return 0;
    unsigned long utime = 0, stime = 0;
    // After ")": state, then fields 4..13, then utime (14) and stime (15).
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    // Both counts are in clock ticks: at 100 ticks per second, 150 + 50 ticks give 2.0 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string loadAverage() {
    char text[128] = "";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fgets(text, sizeof text, f) == nullptr) text[0] = 0;
        std::fclose(f);
    }
    std::string s(text);
    size_t third = 0;
    // Each search starts one past the last space, so "0.52 0.58 0.59 1/234 5678" is cut at index
    // 14. With fewer than three spaces third becomes npos and substr keeps the whole text.
    for (int i = 0; i < 3 && third != std::string::npos; ++i) third = s.find(' ', third + 1);
    return s.substr(0, third);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

}  // namespace kestrova::bench
