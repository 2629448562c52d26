#include "client/XRecordSender.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client/ClientSession.h"
#include "impl/net/NetUtils.h"
#include "ks_player.h"

namespace kestrova {
namespace client {

using media::connectTcp;
using media::errorText;
using media::getLastErrno;
using media::readLine;
using media::sendParts;
using media::splitUrl;

namespace {

const size_t kMessageSize = 1024;

void setMessage(OperationResult& result, const char* format, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    result.message = text;
}

// A failure's code: the thread's error number, or the kit's failure code
// when the system gave none (an end of connection is no success).
int failureCode(int error) { return error != 0 ? error : KS_RESULT_FAILURE; }

}  // namespace

XRecordSender::XRecordSender() = default;

XRecordSender::~XRecordSender() { closeSocket(); }

void XRecordSender::closeSocket() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

std::string XRecordSender::handshakeRequest(const std::string& url) {
    return "XRECORD " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
}

std::string XRecordSender::maskedUrl(const std::string& url) {
    std::string out = url;
    size_t scheme = out.find("://");
    size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    size_t pathStart = out.find_first_of("/?", hostStart);
    size_t at = out.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
    if (at != std::string::npos && at >= hostStart) {
        size_t colon = out.find(':', hostStart);
        size_t secretStart = colon != std::string::npos && colon < at ? colon + 1 : hostStart;
        out.replace(secretStart, at - secretStart, "****");
    }
    size_t query = out.find('?');
    if (query == std::string::npos) return out;
    std::string masked = out.substr(0, query + 1);
    size_t pos = query + 1;
    while (pos <= out.size()) {
        size_t end = out.find('&', pos);
        std::string field = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t eq = field.find('=');
        masked += eq == std::string::npos ? field : field.substr(0, eq + 1) + "***";
        if (end == std::string::npos) break;
        masked += '&';
        pos = end + 1;
    }
    return masked;
}

std::string XRecordSender::blockHeader(int length, const Headers* headers) {
    std::string header = "Content-Length: " + std::to_string(length) + "\r\n";
    if (headers != nullptr) {
        for (const auto& entry : *headers) header += entry.first + ": " + entry.second + "\r\n";
    }
    header += "\r\n";
    return header;
}

void XRecordSender::connect(OperationResult& result, const std::string& url) {
    closeSocket();
    char protocol[16];
    char user[128];
    char host[128];
    char path[128];
    int port = -1;
    splitUrl(protocol, sizeof protocol, user, sizeof user, host, sizeof host, &port, path, sizeof path,
             url.c_str());
    if (port <= 0) {
        result.code = KS_RESULT_FAILURE;
        setMessage(result, "No port in the receiver URL: %s", maskedUrl(url).c_str());
        return;
    }
    result.code = 0;
    result.message.clear();
    int socket = connectTcp(result, host, port);
    if (socket < 0 || result.code != 0) {
        if (socket >= 0) ::close(socket);
        if (result.code == 0) result.code = KS_RESULT_FAILURE;
        return;
    }
    socket_ = socket;

    const std::string request = handshakeRequest(url);
    std::fprintf(stderr, "Request: %s", handshakeRequest(maskedUrl(url)).c_str());
    iovec part{const_cast<char*>(request.data()), request.size()};
    ssize_t sent = sendParts(socket_, &part, 1);
    if (sent <= 0) {
        int error = getLastErrno();
        result.code = failureCode(error);
        setMessage(result, "Failed to write into socket (%d): %s", static_cast<int>(sent),
                   error != 0 ? errorText(error).c_str() : "Connection closed by the receiver");
        return;
    }

    char status[255];
    int got = readLine(socket_, status, sizeof status);
    if (got <= 0) {
        int error = got < 0 ? getLastErrno() : 0;
        result.code = failureCode(error);
        setMessage(result, "Failed to write into socket: %s",
                   error != 0 ? errorText(error).c_str() : "Connection closed by the receiver");
        return;
    }
    if (std::strstr(status, "RTSP/1.0 200") == nullptr) {
        result.code = KS_RESULT_FAILURE;
        setMessage(result, "Could not connect to receiver: %s", status);
        return;
    }
    char line[256];
    while (readLine(socket_, line, sizeof line) > 0 && std::strcmp(line, "\r\n") != 0) {
    }
    result.code = 0;
    result.message.clear();
}

void XRecordSender::sendBlock(OperationResult& result, const uint8_t* data, int length, const Headers* headers) {
    const std::string header = blockHeader(length, headers);
    result.code = 0;
    iovec parts[2] = {{const_cast<char*>(header.data()), header.size()},
                      {const_cast<uint8_t*>(data), length > 0 ? static_cast<size_t>(length) : 0}};
    if (sendParts(socket_, parts, length > 0 ? 2 : 1) <= 0) {
        int error = getLastErrno();
        result.code = failureCode(error);
        setMessage(result, "Failed to write into socket: %s",
                   error != 0 ? errorText(error).c_str() : "Connection closed by the receiver");
        closeSocket();
    }
}

void XRecordSender::connectToCamera(OperationResult& result, const std::string& cameraId) {
    cameraId_ = cameraId;
    ClientSession* session = ClientSession::instance();
    if (session->state().client == nullptr) {
        result.code = KS_RESULT_FAILURE;
        result.message = "User is not authenticated";
        return;
    }
    result.code = 0;
    std::string url;
    session->getMediaUrl(result, url, cameraId, false, 0, 0);
    if (result.code == 0) connect(result, url);
}

}  // namespace client
}  // namespace kestrova
