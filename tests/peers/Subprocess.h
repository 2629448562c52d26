#pragma once
// A child process for tests: started without a shell, optionally with its standard output
// (and error) captured through a pipe, stopped by its PID. Used from one test thread at a time.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrova::peers {

// How long a test peer may take to start and print its ports: a Python fake, a GStreamer
// server or one that first makes its media, on a busy machine beside sanitizer builds.
inline constexpr std::chrono::seconds kPeerStartLimit{120};

class Subprocess {
public:
    enum class Output { Inherit, Capture, CaptureWithErrors, Discard };

    Subprocess() = default;
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    // Starts argv[0] (searched in PATH) with the given arguments. False and a reason on failure.
    bool start(const std::vector<std::string>& argv, Output output, std::string* error);

    // Next line of captured output (without the newline); false on time-out or end of output.
    bool readLine(std::string* line, std::chrono::milliseconds timeout);

    // Reads captured output until the child closes it, then reaps the child. False when the
    // time-out passes first (the child is then killed). exitStatus() holds the wait status.
    bool finish(std::string* output, std::chrono::milliseconds timeout);

    // SIGTERM, a short grace period, then SIGKILL; reaps the child. Safe to call twice.
    void stop();

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // Exit code of a child that exited normally, else -1.
    int exitCode() const;

private:
    bool waitFor(std::chrono::milliseconds timeout);
    void closeOutput();

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string pending_;  // read but not yet returned by readLine
};

// Runs a command to its end and returns its exit code (-1 when it could not run or timed out);
// captured standard output and error go to *output when given.
int runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
               std::string* output = nullptr);

}  // namespace kestrova::peers
