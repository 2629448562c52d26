/*
 * Opens a push to a receiver and sends media blocks over it. Connecting splits the URL, makes the
 * TCP connection, sends the request, checks the status line and reads off the answer's headers;
 * after that each block goes out as a text header followed by its data. The camera variant first
 * gets the URL from the client session and then takes the same path. Outcomes are reported through
 * the result's code and message. The socket number and the interrupted flag are shared with the
 * thread that interrupts, and the mutex orders closing, publishing and shutting down the socket.
 */
#include "client/XRecordSender.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/ClientSession.h"
#include "client/UrlMask.h"
#include "impl/net/NetUtils.h"
#include "ks_player.h"
#include "transport/eventloop/MonotonicDeadline.h"

namespace kestrova {
namespace client {

using media::connectTcp;
using media::errorText;
using media::getLastErrno;
using media::sendParts;
using media::splitUrl;
using media::withoutControlCharacters;

using media::formatText;

namespace {

// Messages are at most this many characters.
const size_t kMessageLength = 1023;

// The receiver's handshake answer: at most this many header lines, all of it within the
// network time-out (a receiver that trickles lines cannot hold the connect up for ever).
const int kMaxHandshakeHeaders = 64;

// The empty line that ends the headers: "\r\n", or a bare "\n" from a receiver that ends its
// lines so.
bool isEmptyLine(const char* line) { return std::strcmp(line, "\r\n") == 0 || std::strcmp(line, "\n") == 0; }

// A failure's code: the thread's error number, or the kit's failure code
// when the system gave none (an end of connection is no success).
int failureCode(int error) { return error != 0 ? error : KS_RESULT_FAILURE; }

const char kStoppedByHost[] = "Stopped by the host during the handshake";

// The returned view points into the caller's buffer, so that buffer must outlive it.
std::string_view withoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

XRecordSender::XRecordSender() = default;

XRecordSender::~XRecordSender() { closeSocket(); }

void XRecordSender::closeSocket() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    // Taking the number out and closing it under the lock keeps interrupt() from shutting down a
    // descriptor that the system has already given to something else. A second call finds -1 and
    // does nothing.
    int socket = socket_.exchange(-1);
    if (socket >= 0) ::close(socket);
}

void XRecordSender::interrupt() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    // The flag is set under the same lock in which connect() publishes its socket. Either the
    // socket is seen here and shut down, or connect() sees the flag and does it, so no stop is
    // lost between the two. Nothing clears the flag again.
    interrupted_ = true;
    int socket = socket_.load();
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

std::string XRecordSender::handshakeRequest(const std::string& url) {
    return "XRECORD " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
}

bool XRecordSender::parseStatusLine(std::string_view line, StatusLine* status) {
    size_t space = line.find(' ');
    // No space, or a line that starts with one, leaves no version to read.
    if (space == std::string_view::npos || space == 0) return false;
    std::string_view version = line.substr(0, space);
    std::string_view rest = line.substr(space + 1);
    // Exactly three digits must stand alone: "200" and "200 OK" pass, "2000" fails on its fourth
    // character.
    if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return false;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return false;
        code = code * 10 + (rest[i] - '0');
    }
    status->version = std::string(version);
    status->code = code;
    // In "200 OK" the text begins at index 4, after the digits and the space. The output is
    // written only once the whole line has passed.
    status->text = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
    return true;
}

std::string XRecordSender::blockHeader(int length, const Headers* headers) {
    // A length of 5 with one header X of value 1 gives "Content-Length: 5", "X: 1" and an empty
    // line, each ended by CR LF. A null map leaves just the length and the empty line.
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
    // Stays unusable unless the URL supplies a port; no default is assumed.
    int port = -1;
    splitUrl(protocol, sizeof protocol, user, sizeof user, host, sizeof host, &port, path, sizeof path,
             url.c_str());
    if (port <= 0) {
        result.code = KS_RESULT_FAILURE;
        result.message = formatText(kMessageLength, "No port in the receiver URL: %s", maskedUrl(url).c_str());
        return;
    }
    // Cleared first, because the code is tested after the call to tell whether connecting failed.
    result.code = 0;
    result.message.clear();
    int socket = connectTcp(result, host, port);
    if (socket < 0 || result.code != 0) {
        // The socket is not yet in socket_, so closeSocket() would miss it; it has to be closed
        // here.
        if (socket >= 0) ::close(socket);
        if (result.code == 0) result.code = KS_RESULT_FAILURE;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        socket_ = socket;
        if (interrupted_) ::shutdown(socket, SHUT_RDWR);  // stopped while the connect ran
    }

    const std::string request = handshakeRequest(url);
    // The receiver gets the real URL, while the log gets the same request built from the masked
    // one.
    std::fprintf(stderr, "Request: %s", handshakeRequest(maskedUrl(url)).c_str());
    // iovec has no const form; the cast is only to fit its type, as sending reads the bytes.
    iovec part{const_cast<char*>(request.data()), request.size()};
    ssize_t sent = sendParts(socket_, &part, 1);
    // Tested before the general failure, since a shutdown by interrupt() also ends the send and
    // would otherwise be reported as a network error.
    if (sent <= 0 && interrupted_) {
        result.code = KS_RESULT_FAILURE;
        result.message = kStoppedByHost;
        return;
    }
    if (sent <= 0) {
        int error = getLastErrno();
        result.code = failureCode(error);
        result.message = formatText(kMessageLength, "Failed to write into socket (%d): %s", static_cast<int>(sent),
                   error != 0 ? errorText(error).c_str() : "Connection closed by the receiver");
        return;
    }

    // One deadline covers the status line and all header lines together; a new one for each line
    // would let a slow receiver stretch the wait.
    const MonotonicDeadline deadline = MonotonicDeadline::after(int64_t(media::netTimeoutMs()) * 1000);
    char status[255];
    int got = media::readLine(socket_, status, sizeof status, &deadline);
    if (got <= 0 && interrupted_) {
        result.code = KS_RESULT_FAILURE;
        result.message = kStoppedByHost;
        return;
    }
    if (got <= 0) {
        // 0 means the receiver closed the connection. That sets no error number, so an old one
        // must not be reported; failureCode() then supplies the general failure.
        int error = got < 0 ? getLastErrno() : 0;
        result.code = failureCode(error);
        result.message = formatText(kMessageLength, "Failed to read from socket: %s",
                   error != 0 ? errorText(error).c_str() : "Connection closed by the receiver");
        return;
    }
    // Only "RTSP/1.0 200" opens the push; the line is the receiver's text, shown without its
    // control characters.
    const std::string_view statusText = withoutLineEnd(status);
    StatusLine parsed;
    // The version is compared as well as the code, so "HTTP/1.1 200 OK" is refused.
    if (!parseStatusLine(statusText, &parsed) || parsed.version != "RTSP/1.0" || parsed.code != 200) {
        result.code = KS_RESULT_FAILURE;
        result.message = formatText(kMessageLength, "Could not connect to receiver: %s",
                                    withoutControlCharacters(statusText).c_str());
        return;
    }
    char line[256];
    int headers = 0;
    // The header lines are read and dropped; the loop is there to find where the answer ends.
    for (;;) {
        int length = media::readLine(socket_, line, sizeof line, &deadline);
        // A time-out is told apart from the other read failures, which would end the loop below
        // and count as an open push.
        if (length < 0 && getLastErrno() == ETIMEDOUT) {
            result.code = ETIMEDOUT;
            result.message = formatText(kMessageLength, "The receiver's answer did not end in time: %s",
                                        errorText(ETIMEDOUT).c_str());
            closeSocket();
            return;
        }
        if (length <= 0 && interrupted_) {
            result.code = KS_RESULT_FAILURE;
            result.message = kStoppedByHost;
            closeSocket();
            return;
        }
        if (length <= 0) break;  // the first block's send tells whether the receiver is still there
        if (isEmptyLine(line)) break;
        // The 64th header line is still accepted and the 65th fails.
        if (++headers > kMaxHandshakeHeaders) {
            result.code = KS_RESULT_FAILURE;
            result.message = formatText(kMessageLength, "The receiver's answer has more than %d header lines",
                                        kMaxHandshakeHeaders);
            closeSocket();
            return;
        }
    }
    result.code = 0;
    result.message.clear();
}

void XRecordSender::sendBlock(OperationResult& result, const uint8_t* data, int length, const Headers* headers) {
    // Must stay alive until the send returns, because the first part points into it.
    const std::string header = blockHeader(length, headers);
    result.code = 0;
    // Header and data go to one send call, so the block need not be copied into a single buffer.
    // With a length of 0 just the header is sent.
    iovec parts[2] = {{const_cast<char*>(header.data()), header.size()},
                      {const_cast<uint8_t*>(data), length > 0 ? static_cast<size_t>(length) : 0}};
    if (sendParts(socket_, parts, length > 0 ? 2 : 1) <= 0) {
        // Read before closeSocket(), whose system call may change the error number.
        int error = getLastErrno();
        result.code = failureCode(error);
        result.message = formatText(kMessageLength, "Failed to write into socket: %s",
                   error != 0 ? errorText(error).c_str() : "Connection closed by the receiver");
        closeSocket();
    }
}

void XRecordSender::connectToCamera(OperationResult& result, const std::string& cameraId) {
    // Stored before any check, so cameraId() gives the camera last asked for even when connecting
    // fails.
    cameraId_ = cameraId;
    ClientSession* session = ClientSession::instance();
    if (session->state().client == nullptr) {
        result.code = KS_RESULT_FAILURE;
        result.message = "User is not authenticated";
        return;
    }
    // Cleared so that the test after the URL request sees that request's outcome and not an older
    // failure.
    result.code = 0;
    std::string url;
    session->getMediaUrl(result, url, cameraId, false, 0, 0);
    if (result.code == 0) connect(result, url);
}

}  // namespace client
}  // namespace kestrova
