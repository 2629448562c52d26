#pragma once
// Loopback TCP listeners for the socket helper tests, on 127.0.0.1 and a
// port the system picks. ScriptedHttpPeer accepts one connection, keeps the
// request bytes up to the blank line, answers with a fixed text and closes
// (or holds the connection open); it gives up by itself after a minute.
// Used from one test thread; the peer runs on a thread of its own.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kestrova::media::test {

// A listening (or only bound) socket on 127.0.0.1.
inline int openLoopbackSocket(int backlog, bool listening, int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && listen(fd, backlog) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

class ScriptedHttpPeer {
public:
    enum class After { Close, Hold };

    explicit ScriptedHttpPeer(std::string answer, After after = After::Close)
        : answer_(std::move(answer)), after_(after) {
        listener_ = openLoopbackSocket(4, true, &port_);
        if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
    }

    ~ScriptedHttpPeer() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }

    int port() const { return port_; }

    // The request as received; waits for the peer to finish.
    std::string request() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    static constexpr auto kLifetime = std::chrono::seconds(60);

    bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
        while (!done_ || fd != listener_) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd watch{fd, POLLIN, 0};
            if (poll(&watch, 1, 20) > 0) return true;
        }
        return false;
    }

    void serve() {
        const auto deadline = std::chrono::steady_clock::now() + kLifetime;
        if (!waitReadable(listener_, deadline)) return;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        while (request_.find("\r\n\r\n") == std::string::npos && waitReadable(fd, deadline)) {
            char chunk[65536];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            request_.append(chunk, static_cast<size_t>(n));
        }
        size_t sent = 0;
        while (sent < answer_.size()) {
            ssize_t n = send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        if (after_ == After::Hold) {
            while (!done_ && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        close(fd);
    }

    std::string answer_;
    After after_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::string request_;
    std::thread thread_;
};

}  // namespace kestrova::media::test
