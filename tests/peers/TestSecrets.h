#pragma once
// The passwords, tokens and tickets the tests hand to the kit, in one place. After the suite
// scripts/scan-logs looks for each value below in every log the run kept (CTest's output of
// every test, which holds the peers' standard error, and the text that reached the tests' log
// callbacks, see keepLogText); a value found there is a secret the kit logged. So every
// value is distinctive: it occurs in nothing else. The scan reads the quoted values between
// the two marker lines; keep one per line.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrova::peers::secrets {

// secrets-begin
inline constexpr const char kRtspPassword[] = "rtsp-Pw7qXz";      // tests/peers/rtsp_server.py
inline constexpr const char kCameraPassword[] = "cam:Pw4kJd";     // mjpeg_server.py --auth
inline constexpr const char kStreamTicket[] = "tkt-9RvMw2";      // WebSocket stream URLs
inline constexpr const char kLoginPassword[] = "login-Pw3nHs";   // management server logins
inline constexpr const char kSessionToken[] = "tok-6YbQe8";      // tokens those logins hand out
// secrets-end

// Appends one piece of text that reached a test's log callback to this process's file in
// the folder KS_TEST_LOG_DIR names (CTest sets it), so the scan sees it; `source` names the
// callback. Without the variable (a test run by hand) nothing is kept.
inline void keepLogText(const char* source, const char* text) {
    static FILE* file = []() -> FILE* {
        const char* folder = std::getenv("KS_TEST_LOG_DIR");
        if (folder == nullptr || *folder == '\0') return nullptr;
        std::string dir = folder;
        mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0755);  // Testing/, before CTest made it
        mkdir(dir.c_str(), 0755);
        char exe[256] = {0};
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string name = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "test";
        name = name.substr(name.rfind('/') + 1);
        std::string path = dir + "/" + name + "." + std::to_string(getpid()) + ".log";
        return std::fopen(path.c_str(), "a");
    }();
    if (file == nullptr || text == nullptr) return;
    std::fprintf(file, "%s: %s\n", source, text);
    std::fflush(file);
}

}  // namespace kestrova::peers::secrets
