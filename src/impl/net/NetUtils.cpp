/*
 * TCP and HTTP/1.0 client helpers, with small text, URL and timestamp tools beside them.
 * connectTcp resolves a host and tries its addresses in turn; sendParts and readLine then move
 * bytes over a connected socket. httpGet chains connectTcp and sendAll, then reads status line,
 * headers and body through a stdio stream laid over the socket. Connecting and httpGet report
 * through an OperationResult, the byte-level calls through their return value and errno. The
 * network time-out is shared by the whole process and read afresh for each socket and each connect
 * wait.
 */
#include "impl/net/NetUtils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "impl/net/HttpSessionDefaults.h"
#include "impl/net/UrlParts.h"
#include "ks_player.h"
#include "transport/eventloop/MonotonicDeadline.h"

namespace kestrova {
namespace media {

namespace {

constexpr int kSendBufferBytes = 524288;
constexpr size_t kAnswerBufferBytes = 12000;
constexpr int kAnswerLineBytes = 1024;  // 1023 characters and the terminator
constexpr size_t kBodyBlockBytes = 1024;

// Relaxed order is enough for this value: no other data is published through it.
std::atomic<int> gNetTimeoutMs{20000};

void setFailure(OperationResult& result, int code, std::string message) {
    result.code = code;
    result.message = std::move(message);
}

// Receive and send time-outs and the send buffer on a new socket. False
// (result set) when a time-out cannot be set; a send-buffer failure is only
// recorded. Without the send time-out a peer that stops reading would block
// its sender for ever.
bool applySocketOptions(int fd, OperationResult& result) {
    int ms = netTimeoutMs();
    timeval limit{};
    // Split into whole seconds and the rest: 20500 ms becomes 20 s and 500000 us, which keeps
    // tv_usec below one million.
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        if (setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0) {
            int error = errno;
            setFailure(result, error, "setsockopt() error: " + errorText(error));
            return false;
        }
    }
    int bytes = kSendBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
        int error = errno;
        setFailure(result, error, "setsockopt() error: " + errorText(error));
    }
    return true;
}

// Waits for the non-blocking connect on fd to finish. 0 and *pending set
// when it did; otherwise the error number of the wait.
int waitForConnect(int fd, int* pending) {
    // Widened before the multiplication: as int, anything above 2147483 ms would overflow.
    const MonotonicDeadline deadline = MonotonicDeadline::after(int64_t(netTimeoutMs()) * 1000);
    int ready = deadline.waitForSocket(fd, POLLIN | POLLOUT);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    socklen_t length = sizeof *pending;
    // A ready socket only means that the attempt has ended; a refused connection wakes the wait
    // too. SO_ERROR holds the outcome, which goes to *pending, while the return value speaks of
    // the wait alone.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, pending, &length) != 0) return errno;
    return 0;
}

// One connect trial; 0 when connected, else the error number.
int connectOnce(int fd, const sockaddr_in& address) {
    int flags = fcntl(fd, F_GETFL, 0);
    // Non-blocking mode makes connect return at once, so that the wait is bounded by the network
    // time-out and not by the kernel's own connect limit.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    int pending = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        // These errors lead to the wait and not to a second connect call: after EINTR, for one,
        // the attempt goes on in the background.
        if (error != EINPROGRESS && error != ETIMEDOUT && error != EAGAIN && error != EINTR) {
            fprintf(stderr, "Error: %d (%d)\n", error, error);
            return error;
        }
        error = waitForConnect(fd, &pending);
        if (error != 0) return error;
    }
    // The old flags return so that later sends and receives block again, under the time-outs set
    // on the socket. pending is still 0 when connect succeeded at once.
    if (fcntl(fd, F_SETFL, flags) != 0) return errno;
    return pending;
}

// Writes characters into a fixed buffer, dropping those past its size - 1.
class BoundedText {
public:
    BoundedText(char* buffer, int size) : buffer_(buffer), size_(size) {
        if (buffer_ && size_ > 0) buffer_[0] = '\0';
    }
    void put(char c) {
        // One place is kept for the terminator: a size of 4 holds 3 characters. A null buffer or a
        // size of 0 swallows everything.
        if (buffer_ && length_ + 1 < size_) {
            buffer_[length_++] = c;
            buffer_[length_] = '\0';
        }
    }
    void putAll(const std::string& text) {
        for (char c : text) put(c);
    }

private:
    char* buffer_;
    int size_;
    int length_ = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string withoutControlCharacters(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would otherwise
    // be negative and be dropped as control characters.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) kept += c;
    return kept;
}

// Formats into a stack buffer first and formats again on the heap only when the text did not fit.
// maxLength cuts the result on both paths: a text of 1500 characters with a maxLength of 1100 is
// written in full, then resized to 1100.
std::string formatText(size_t maxLength, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return std::string();
    size_t length = std::min(static_cast<size_t>(n), maxLength);
    // n is the length of the full text even if it was cut. At n = 1024 the last character was
    // already lost to the terminator, hence the strict comparison.
    if (static_cast<size_t>(n) < sizeof text) return std::string(text, length);
    std::string longer(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started again.
    va_start(args, format);
    vsnprintf(&longer[0], longer.size(), format, args);
    va_end(args);
    longer.resize(length);
    return longer;
}

// Sends everything, however many calls it takes, and returns the total, or -1 on failure even if
// some bytes have gone out. The parts array is changed along the way, so a caller cannot reuse it
// for a second send.
ssize_t sendParts(int socket, iovec* parts, int count) {
    ssize_t total = 0;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        // With MSG_NOSIGNAL a connection closed by the peer shows up as EPIPE; without it SIGPIPE
        // would by default end the process.
        ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            // A return of 0 sets no errno, so it is cleared to keep an older error from being
            // reported as the cause.
            if (sent == 0) errno = 0;
            return -1;
        }
        total += sent;
        // Skips the parts sent in full, empty ones included, then moves into the one that was cut.
        // With parts of 10 and 20 bytes and 15 sent, the first is passed and the second resumes at
        // byte 5 with 15 left.
        while (count > 0 && static_cast<size_t>(sent) >= parts->iov_len) {
            sent -= static_cast<ssize_t>(parts->iov_len);
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + sent;
            parts->iov_len -= static_cast<size_t>(sent);
        }
    }
    return total;
}

bool sendAll(int socket, const std::string& data) {
    // Sending nothing counts as success here; sendParts would see a send of 0 bytes and return -1.
    if (data.empty()) return true;
    iovec part{const_cast<char*>(data.data()), data.size()};
    return sendParts(socket, &part, 1) > 0;
}

std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

int getLastErrno() { return errno; }

void setLastErrno(int value) { errno = value; }

// Counts the configured processors, which may be more than those online.
long processorCount() { return sysconf(_SC_NPROCESSORS_CONF); }

std::string errorText(int error) {
    char text[256];
    // The GNU strerror_r returns the text, not always in the given buffer.
    return strerror_r(error, text, sizeof text);
}

int netTimeoutMs() { return gNetTimeoutMs.load(std::memory_order_relaxed); }

void setNetTimeoutMs(int milliseconds) {
    // The value stays at 1 or more because a zero timeval in SO_RCVTIMEO or SO_SNDTIMEO means
    // waiting without limit.
    gNetTimeoutMs.store(milliseconds > 0 ? milliseconds : 1, std::memory_order_relaxed);
}

// Returns -1 on error or time-out, 0 when the peer closed before any byte, and the length for a
// line ending in a newline. A line cut by the close or by the buffer gives its length plus one:
// "ab\n" returns 3 with three characters stored, "ab" and a close returns 3 with two. Except in a
// buffer under 3 bytes, whatever arrived is left terminated in the buffer.
int readLine(int socket, char* buffer, int size, const MonotonicDeadline* deadline) {
    if (size < 3) {
        if (buffer && size > 0) buffer[0] = '\0';
        return 1;
    }
    int stored = 0;
    int result = 0;
    for (;;) {
        if (deadline != nullptr) {
            // The same deadline is used for every byte, so a peer that sends slowly cannot stretch
            // the line beyond it, as it could with the receive time-out, which starts anew at each
            // recv.
            int ready = deadline->waitForSocket(socket, POLLIN);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                if (ready == 0) errno = ETIMEDOUT;
                result = -1;
                break;
            }
        }
        char c;
        // Reading single bytes leaves whatever follows the newline in the socket for the next
        // reader.
        ssize_t n = recv(socket, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = -1;
            break;
        }
        if (n == 0) {
            result = stored == 0 ? 0 : stored + 1;
            break;
        }
        buffer[stored++] = c;
        if (c == '\n') {
            result = stored;
            break;
        }
        // The newline test comes first, so with size 10 a newline as the 8th character still
        // completes the line and returns 8, while any other 8th character returns 9.
        if (stored >= size - 2) {
            result = stored + 1;
            break;
        }
    }
    buffer[stored] = '\0';
    return result;
}

int connectTcp(OperationResult& result, const std::string& host, int port) {
    return connectTcp(result, host, port, nullptr);
}

// onSocket gets each socket just before its connect, and -1 before a socket whose connect failed
// is closed. If it answers false the whole attempt ends with ECANCELED. On success the caller owns
// the returned descriptor; otherwise the result is -1.
int connectTcp(OperationResult& result, const std::string& host, int port,
               const std::function<bool(int socket)>& onSocket) {
    result = OperationResult();
    // Every socket that failed is withdrawn from onSocket before it closes.
    auto drop = [&onSocket](int fd) {
        if (onSocket) onSocket(-1);
        close(fd);
    };
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int error = errno;
        setFailure(result, error, "socket() error: " + errorText(error));
        return -1;
    }
    if (!applySocketOptions(fd, result)) {
        fputs("Closed\n", stderr);
        close(fd);
        return -1;
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    int resolved = getaddrinfo(host.c_str(), nullptr, &hints, &addresses);
    if (resolved != 0 || addresses == nullptr) {
        // A lookup that succeeds with an empty list still needs a non-zero failure code.
        int code = resolved == 0 ? EAI_NONAME : resolved;
        std::string reason = gai_strerror(code);
        // EAI_SYSTEM only says that the cause is in errno, so code and text are taken from there,
        // with EIO if errno is 0.
        if (resolved == EAI_SYSTEM) {
            code = errno != 0 ? errno : EIO;
            reason = errorText(code);
        }
        setFailure(result, code,
                   formatText(kNoLengthLimit, "Could not resolve host '%s': %s", host.c_str(), reason.c_str()));
        if (addresses) freeaddrinfo(addresses);
        fputs("Closed\n", stderr);
        close(fd);
        return -1;
    }

    for (addrinfo* entry = addresses; entry != nullptr; entry = entry->ai_next) {
        // The first address uses the socket opened before the lookup; each later one gets a new
        // socket, because one whose connect failed cannot be relied on for another try.
        if (fd < 0) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                int error = errno;
                setFailure(result, error, "socket() error: " + errorText(error));
                break;
            }
            if (!applySocketOptions(fd, result)) {
                close(fd);
                fd = -1;
                continue;
            }
        }
        const auto* given = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        char dotted[INET_ADDRSTRLEN];
        // Built anew from the resolved IP: the lookup was given no service name, so its entries
        // carry no port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_ntop(AF_INET, &given->sin_addr, dotted, sizeof dotted) == nullptr ||
            inet_pton(AF_INET, dotted, &address.sin_addr) != 1) {
            int error = errno;
            setFailure(result, error, "inet_ntop() error: " + errorText(error));
            break;
        }
        if (onSocket && !onSocket(fd)) {
            close(fd);
            fd = -1;
            setFailure(result, ECANCELED, "Connect abandoned: the stream was closed");
            break;
        }
        int error = connectOnce(fd, address);
        if (error == 0) {
            freeaddrinfo(addresses);
            // Clears failures recorded on the way, such as those of earlier addresses or of the
            // send-buffer option.
            result = OperationResult();
            fputs("Connected\n", stderr);
            return fd;
        }
        drop(fd);
        fd = -1;
        // Each failed address overwrites the one before, so the caller sees the error of the last
        // one tried.
        setFailure(result, error,
                   formatText(kNoLengthLimit, "Could not connect to '%s:%d': %s", host.c_str(), port,
                              errorText(error).c_str()));
    }
    freeaddrinfo(addresses);
    fputs("Closed\n", stderr);
    // A socket is still open here only if the address conversion ended the loop.
    if (fd >= 0) close(fd);
    return -1;
}

std::string buildHttpGetRequest(const std::string& host, const std::string& path,
                                const std::map<std::string, std::string>* extraHeaders,
                                const std::string& cookie) {
    // Asking with HTTP/1.0 means the answer is not sent in chunks, and httpGet can read the body
    // up to the end of the stream.
    std::string request = "GET " + path + " HTTP/1.0\r\n";
    request += "Host: " + host + "\r\n";
    if (!cookie.empty()) request += "Cookie: PHPSESSID=" + cookie + "; path=/\r\n";
    if (extraHeaders) {
        for (const auto& header : *extraHeaders) {
            request += header.first + ": " + header.second + "\r\n";
        }
    }
    request += "\r\n";
    return request;
}

bool isHttpOkStatus(std::string_view line) {
    // substr on a shorter view returns what there is, so a short line simply compares unequal.
    return line.substr(0, 12) == "HTTP/1.0 200" || line.substr(0, 12) == "HTTP/1.1 200";
}

bool readSessionCookie(std::string_view line, std::string* cookie) {
    static constexpr std::string_view kMarker = "Set-Cookie: PHPSESSID=";
    size_t at = line.find(kMarker);
    if (at == std::string_view::npos) return false;
    // "Set-Cookie: PHPSESSID=abc; path=/" gives "abc". Without a semicolon the value runs to the
    // end of the line, and the loop below takes the line end off.
    std::string_view value = line.substr(at + kMarker.size());
    size_t end = value.find(';');
    if (end != std::string_view::npos) value = value.substr(0, end);
    // A line end kept in the value would end the Cookie header it is sent
    // back in and turn the rest into a header line of its own.
    std::string clean;
    for (char c : value) {
        if (c != '\r' && c != '\n') clean += c;
    }
    if (cookie) *cookie = clean;
    return true;
}

void httpGet(OperationResult& result, const std::string& host, int port, const std::string& path,
             const std::map<std::string, std::string>* extraHeaders, std::string* cookie,
             std::string* body) {
    result = OperationResult();
    if (body) body->clear();
    HttpSessionDefaults* session = HttpSessionDefaults::installed();
    // A null cookie borrows the session's own string, which is then both sent with the request and
    // overwritten by a cookie in the answer.
    if (cookie == nullptr && session != nullptr) cookie = session->cookie();
    if (port == 0 && session != nullptr) port = session->port();

    const std::string request =
        buildHttpGetRequest(host, path, extraHeaders, cookie ? *cookie : std::string());
    int fd = connectTcp(result, host, port);
    if (fd < 0) return;
    if (!sendAll(fd, request)) {
        int error = errno;
        setFailure(result, error, "Failed to write into socket: " + errorText(error));
        close(fd);
        return;
    }

    // Declared before the stream because stdio uses this memory until fclose; each return after
    // setvbuf closes the stream first. From fdopen on, fclose also closes the socket, so close(fd)
    // is right only while there is no stream.
    std::vector<char> streamBuffer(kAnswerBufferBytes);
    FILE* answer = fdopen(fd, "r");
    if (answer == nullptr) {
        int error = errno;
        setFailure(result, KS_RESULT_FAILURE,
                   formatText(kNoLengthLimit, "Request for '%s' failed: %s", host.c_str(),
                              errorText(error).c_str()));
        close(fd);
        return;
    }
    setvbuf(answer, streamBuffer.data(), _IOFBF, streamBuffer.size());

    char line[kAnswerLineBytes];
    // End of stream sets no errno, so an older value must not linger; a close before the first
    // byte is then reported as "Connection closed".
    errno = 0;
    if (fgets(line, sizeof line, answer) == nullptr) {
        int error = errno;
        std::string reason = ferror(answer) && error != 0 ? errorText(error) : "Connection closed";
        setFailure(result, KS_RESULT_FAILURE,
                   formatText(kNoLengthLimit, "Request for '%s' failed: %s", host.c_str(), reason.c_str()));
        fclose(answer);
        return;
    }
    if (!isHttpOkStatus(line)) {
        setFailure(result, KS_RESULT_FAILURE,
                   "Request failed. Server response: " + withoutLineEnd(line));
        fclose(answer);
        return;
    }

    // A line longer than the line buffer comes in pieces; only a piece that
    // starts a line can be the blank line ending the headers.
    bool atLineStart = strchr(line, '\n') != nullptr;
    while (fgets(line, sizeof line, answer) != nullptr) {
        bool startsLine = atLineStart;
        size_t length = strlen(line);
        atLineStart = length > 0 && line[length - 1] == '\n';
        if (startsLine && strcmp(line, "\r\n") == 0) break;
        std::string value;
        // With several matching headers the last one wins.
        if (cookie != nullptr && readSessionCookie(line, &value)) *cookie = value;
    }
    if (body != nullptr && !ferror(answer)) {
        char block[kBodyBlockBytes];
        size_t got;
        while ((got = fread(block, 1, sizeof block, answer)) > 0) {
            // Tested before appending, so the body never grows past kMaxAnswerBytes; an answer of
            // exactly that size is accepted. A larger one is dropped whole and its memory given
            // back.
            if (body->size() + got > kMaxAnswerBytes) {
                body->clear();
                body->shrink_to_fit();
                setFailure(result, KS_RESULT_FAILURE,
                           formatText(kNoLengthLimit, "Request for '%s' failed: the answer is larger than %zu bytes",
                                      host.c_str(), kMaxAnswerBytes));
                fclose(answer);
                return;
            }
            body->append(block, got);
        }
    }
    // The part of the body received so far stays in place, so a caller has to check the result
    // before using it.
    if (ferror(answer)) {
        // A receive that failed or timed out cut the answer short.
        int error = errno;
        setFailure(result, KS_RESULT_FAILURE,
                   formatText(kNoLengthLimit, "Request for '%s' failed: %s", host.c_str(),
                              errorText(error).c_str()));
    }
    fclose(answer);
}

void splitUrl(char* protocol, int protocolSize, char* user, int userSize, char* host,
              int hostSize, int* port, char* path, int pathSize, const char* url) {
    const UrlParts parts = UrlParts::split(url != nullptr ? url : "");
    // Each part is cut to its buffer and terminated, and a null buffer skips that part. A null url
    // is split as an empty text.
    BoundedText(protocol, protocolSize).putAll(parts.protocol);
    BoundedText(user, userSize).putAll(parts.user);
    BoundedText(host, hostSize).putAll(parts.host);
    BoundedText(path, pathSize).putAll(parts.path);
    if (port) *port = parts.port;
}

int parseTimestamp(const char* text, Timestamp* out) {
    if (text == nullptr || out == nullptr) return -1;
    const char* dot = strchr(text, '.');
    int64_t microseconds = 0;
    if (dot != nullptr) {
        // The digits are the microseconds as they stand (".5" is 5 us); more
        // than six would make a count past the second, which a sender may
        // use to push frame times to the end of the integer range.
        int digits = 0;
        for (const char* p = dot + 1; isDigit(*p) && digits < kFractionDigits; ++p, ++digits)
            microseconds = microseconds * 10 + (*p - '0');
    }
    // Stored before the date is checked: if the date then fails to parse, -1 is returned with
    // microseconds already changed and seconds untouched.
    out->microseconds = microseconds;

    tm fields{};
    // strptime stops after the seconds and leaves the fraction unread. timegm takes the fields as
    // UTC whatever the local zone: "19700102000000.5" gives 86400 seconds and 5 microseconds.
    if (strptime(text, "%Y%m%d%H%M%S", &fields) == nullptr) return -1;
    out->seconds = static_cast<int64_t>(timegm(&fields));
    return 0;
}

// Writes the date part that parseTimestamp reads, also in UTC: 86400 gives "19700102000000". A
// time whose year does not fit in tm gives an empty string.
std::string formatTimestamp(int64_t seconds) {
    time_t when = static_cast<time_t>(seconds);
    tm fields{};
    if (gmtime_r(&when, &fields) == nullptr) return std::string();
    char text[64];
    size_t n = strftime(text, sizeof text, "%Y%m%d%H%M%S", &fields);
    return std::string(text, n);
}

void tokenize(const std::string& text, const std::string& delimiters,
              std::vector<std::string>& out) {
    // Runs of delimiters count as one and those at the ends are skipped, so "a,,b," split at ","
    // adds "a" and "b" and no empty token. Tokens are appended to what out already holds.
    size_t start = text.find_first_not_of(delimiters);
    while (start != std::string::npos) {
        size_t end = text.find_first_of(delimiters, start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(delimiters, end);
    }
}

}  // namespace media
}  // namespace kestrova
