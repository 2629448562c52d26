#pragma once
// Socket, HTTP and time helpers shared by the producers, the client session
// and the XRECORD sender. Free functions that keep no state of their own,
// callable from any thread; the socket ones block the calling thread.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <map>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "impl/OperationResult.h"

class MonotonicDeadline;

namespace kestrova {
namespace media {

// The largest answer body any HTTP request of the kit reads (REST answers, httpGet's body): a
// longer one fails its request instead of growing memory without end.
constexpr size_t kMaxAnswerBytes = size_t(64) << 20;

// printf into a text of at most maxLength characters (the rest is cut); the one formatting
// helper of the client's messages. kNoLengthLimit keeps the whole text.
constexpr size_t kNoLengthLimit = size_t(-1);
std::string formatText(size_t maxLength, const char* format, ...) __attribute__((format(printf, 2, 3)));

// text without its control characters (line ends, tabs, escapes, DEL): a peer's text as it may
// go to the host.
std::string withoutControlCharacters(std::string_view text);

int getLastErrno();
void setLastErrno(int value);

// Configured processors of the machine.
long processorCount();

// Reads one line from a socket a byte at a time into buffer (always
// terminated). -1: a receive failed; 0: the stream ended before the first
// character; otherwise the characters stored when the line ended with its
// line feed, one more than that when it ended at the size limit
// (size - 2 characters) or at the end of the stream. A size below 3 reads
// nothing and returns 1. With a deadline, each byte is waited for no later
// than it; a wait that ends first fails with -1 and errno ETIMEDOUT.
int readLine(int socket, char* buffer, int size, const MonotonicDeadline* deadline = nullptr);

// Connects an IPv4 stream socket with the receive and send time-outs and the
// large send buffer set (a send that the peer does not take within the time-out
// fails with EAGAIN), trying each address the host name resolves to. Returns
// the blocking socket, or -1 with the reason in result.
int connectTcp(OperationResult& result, const std::string& host, int port);
// The same, telling `onSocket` of each socket before its connect starts (a
// false answer abandons the connect) and calling it with -1 before closing
// one that failed: another thread may shut the published socket down,
// which ends its connect at once.
int connectTcp(OperationResult& result, const std::string& host, int port,
               const std::function<bool(int socket)>& onSocket);

// HTTP/1.0 GET of path from host. cookie (in and out) carries the session
// cookie; without a place the client session's is used, and port 0 takes
// the session's port. extraHeaders and body may be null. A body longer than
// kMaxAnswerBytes fails the request (10100) and is not kept.
void httpGet(OperationResult& result, const std::string& host, int port, const std::string& path,
             const std::map<std::string, std::string>* extraHeaders, std::string* cookie,
             std::string* body);

// The request text httpGet sends.
std::string buildHttpGetRequest(const std::string& host, const std::string& path,
                                const std::map<std::string, std::string>* extraHeaders,
                                const std::string& cookie);

// True for a status line of "HTTP/1.0 200" or "HTTP/1.1 200".
bool isHttpOkStatus(std::string_view line);

// When the header line sets the PHP session cookie, its value (up to the
// first ";", line end removed) goes to *cookie and the result is true.
bool readSessionCookie(std::string_view line, std::string* cookie);

// The parts of UrlParts::split in fixed buffers, for callers that keep
// them there: each output is cut at its size - 1 characters and always
// terminated. port: the number after a ":" (0 when none follows), -1
// without ":"; may be null.
void splitUrl(char* protocol, int protocolSize, char* user, int userSize, char* host,
              int hostSize, int* port, char* path, int pathSize, const char* url);

struct Timestamp {
    int64_t seconds = 0;
    int64_t microseconds = 0;
};

// Reads a UTC time text "YYYYMMDDhhmmss[.digits]". The seconds are set only
// when the text begins with a time (result 0, else -1); the microseconds are
// the first kFractionDigits digits after the first "." as they stand (".5"
// is 5; any further digits are ignored), else 0: always 0 to 999999.
constexpr int kFractionDigits = 6;
int parseTimestamp(const char* text, Timestamp* out);

// Seconds since the epoch as the UTC time text "YYYYMMDDhhmmss".
std::string formatTimestamp(int64_t seconds);

// Appends every run of characters outside delimiters to out; no empty tokens.
void tokenize(const std::string& text, const std::string& delimiters,
              std::vector<std::string>& out);

// Sends every byte of the parts in order, going on after short sends and
// interruptions; never raises SIGPIPE. Returns the bytes sent, or -1 with
// errno set (0 when the peer took none). The parts are advanced as they go.
ssize_t sendParts(int socket, iovec* parts, int count);

// Sends all of data as sendParts does; false when the socket fails first.
bool sendAll(int socket, const std::string& data);

// The text without the carriage returns and line feeds that end it.
std::string withoutLineEnd(std::string text);

// The system's text for an error number.
std::string errorText(int error);

// Limit of each connect attempt and of every later receive on a socket of
// connectTcp, in milliseconds (20 s). Tests shorten it.
int netTimeoutMs();
void setNetTimeoutMs(int milliseconds);

}  // namespace media
}  // namespace kestrova
