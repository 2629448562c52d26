#include "peers/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace kestrova::peers {

using Clock = std::chrono::steady_clock;

Subprocess::~Subprocess() { stop(); }

bool Subprocess::start(const std::vector<std::string>& argv, Output output, std::string* error) {
    if (argv.empty() || running()) {
        if (error) *error = "nothing to start";
        return false;
    }
    int pipeFds[2] = {-1, -1};
    bool capture = output == Output::Capture || output == Output::CaptureWithErrors;
    if (capture && pipe2(pipeFds, O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        if (output == Output::CaptureWithErrors)
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    } else if (output == Output::Discard) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) close(pipeFds[1]);
    if (rc != 0) {
        if (capture) close(pipeFds[0]);
        if (error) *error = "cannot start " + argv[0] + ": " + strerror(rc);
        return false;
    }
    pid_ = pid;
    out_ = capture ? pipeFds[0] : -1;
    status_ = -1;
    pending_.clear();
    return true;
}

bool Subprocess::readLine(std::string* line, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            *line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        if (out_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char buf[4096];
        ssize_t got = read(out_, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            closeOutput();
            continue;  // return what is left only when it ends in a newline
        }
        pending_.append(buf, static_cast<size_t>(got));
    }
}

bool Subprocess::finish(std::string* output, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string all = std::move(pending_);
    pending_.clear();
    while (out_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{out_, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[4096];
        ssize_t got = read(out_, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            closeOutput();
            break;
        }
        all.append(buf, static_cast<size_t>(got));
    }
    if (output) *output = std::move(all);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (out_ >= 0 || !waitFor(std::max(left, std::chrono::milliseconds(0)))) {
        stop();
        status_ = -1;
        return false;
    }
    return true;
}

bool Subprocess::waitFor(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return true;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            status_ = r == pid_ ? status : -1;
            pid_ = -1;
            return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Subprocess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!waitFor(std::chrono::milliseconds(2000))) {
            kill(pid_, SIGKILL);
            waitFor(std::chrono::milliseconds(5000));
        }
    }
    closeOutput();
}

void Subprocess::closeOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
}

int Subprocess::exitCode() const {
    return status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
               std::string* output) {
    Subprocess child;
    std::string error;
    if (!child.start(argv, Subprocess::Output::CaptureWithErrors, &error)) {
        if (output) *output = error;
        return -1;
    }
    std::string text;
    bool done = child.finish(&text, timeout);
    if (output) *output = done ? text : text + "\n(timed out)";
    return done ? child.exitCode() : -1;
}

}  // namespace kestrova::peers
