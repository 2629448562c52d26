#pragma once
// Helpers of the REST client's tests: configurations for the fake management server, blocking
// on results, and a port that nothing listens on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ks_client.h"

namespace kestrova::clienttest {

inline ks_client_config_t configFor(int port, int timeoutSeconds = 10, bool https = false,
                                    const char* host = "127.0.0.1") {
    ks_client_config_t config;
    std::memset(&config, 0, sizeof config);
    std::strncpy(config.host, host, sizeof config.host - 1);
    config.port = port;
    config.use_https = https ? 1 : 0;
    config.timeout_s = timeoutSeconds;
    return config;
}

// The outcome of a result as copies, after waiting up to the given time; code -1 on time-out.
struct Outcome {
    int code = -1;
    std::string message;
    bool hasData = false;
};

inline Outcome waitFor(ks_asynch_result_t* result, int milliseconds = 10000) {
    Outcome outcome;
    ks_result_t* value = ks_asynch_result_wait(result, milliseconds);
    if (value == nullptr) return outcome;
    outcome.code = value->code;
    outcome.message = value->message;
    outcome.hasData = value->data != nullptr;
    return outcome;
}

// A loopback port that was free a moment ago (bound, read back, closed).
inline int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace kestrova::clienttest
