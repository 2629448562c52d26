/*
 * Tests the network helpers from plain text work up to whole HTTP exchanges: URL splitting, time
 * texts, tokens, reading a line, connecting with a time limit and the GET client built on these.
 * Socket tests stay on the local machine, using socket pairs, loopback listeners or a
 * ScriptedHttpPeer that answers one request from its own thread. The time limit and the installed
 * session outlive a single call, so the tests that change them put them back. Result objects and
 * output strings are often preset to odd values, to show whether a call wrote them.
 */
#include "impl/net/NetUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "impl/net/HttpSessionDefaults.h"
#include "impl/net/LoopbackListener.h"

namespace kestrova::media {
namespace {

using test::openLoopbackSocket;
using test::ScriptedHttpPeer;

// ---- splitUrl ----

struct SplitCase {
    const char* url;
    const char* protocol;
    const char* user;
    const char* host;
    // -1 when the URL names no port, 0 when a colon is there but no digits follow it.
    int port;
    const char* path;
};

TEST(SplitUrlTest, SplitsEachKindOfUrl) {
    const SplitCase cases[] = {
        {"rtsp://h:554/x?y", "rtsp", "", "h", 554, "/x?y"},
        {"rtsp://admin:s3cr:t@h:554/x?y", "rtsp", "admin:s3cr:t", "h", 554, "/x?y"},
        {"ws://h/p?q=1", "ws", "", "h", -1, "/p?q=1"},
        {"ws://h?q=a@b", "ws", "h", "", -1, "?q=a@b"},
        {"ws://h/p?mail=a@b", "ws", "", "h", -1, "/p?mail=a@b"},
        {"no-colon/here", "", "", "", -1, "no-colon/here"},
        {"http:/h:80/a", "http", "", "h", 80, "/a"},
        {"http:h/a", "http", "", "h", -1, "/a"},
        {"http://h:/a", "http", "", "h", 0, "/a"},
        {"http://u:p@cam.local", "http", "u:p", "cam.local", -1, ""},
        {"", "", "", "", -1, ""},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.url);
        char protocol[16], user[64], host[64], path[64];
        // No case expects 12345, so a port left unwritten shows up.
        int port = 12345;
        splitUrl(protocol, sizeof protocol, user, sizeof user, host, sizeof host, &port, path,
                 sizeof path, c.url);
        EXPECT_STREQ(protocol, c.protocol);
        EXPECT_STREQ(user, c.user);
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_STREQ(path, c.path);
    }
}

// Each size includes the terminator: protocol[3] keeps "rt". Cutting a field must not move the
// parse position, so the port is still 8554 although the host is cut to "long".
TEST(SplitUrlTest, CutsEachFieldAndGoesOnPastIt) {
    char protocol[3], user[4], host[5], path[6];
    int port = 0;
    splitUrl(protocol, sizeof protocol, user, sizeof user, host, sizeof host, &port, path,
             sizeof path, "rtsp://username:pw@longhostname:8554/a/long/path?x=1");
    EXPECT_STREQ(protocol, "rt");
    EXPECT_STREQ(user, "use");
    EXPECT_STREQ(host, "long");
    EXPECT_EQ(port, 8554);
    EXPECT_STREQ(path, "/a/lo");
}

// A caller interested in one part passes null and size 0 for the others; the host must still be
// found behind the skipped protocol.
TEST(SplitUrlTest, ToleratesMissingOutputs) {
    char host[16];
    splitUrl(nullptr, 0, nullptr, 0, host, sizeof host, nullptr, nullptr, 0, "http://cam:81/x");
    EXPECT_STREQ(host, "cam");
}

// ---- time texts ----

TEST(TimestampTest, ReadsTimeTexts) {
    struct Case {
        const char* text;
        // 0 when all fourteen digits of the date and time could be read, -1 otherwise.
        int result;
        int64_t seconds;  // expected; kUnchanged: left as it was
        // The digits behind the point taken as a whole number: ".5" means 5 microseconds, not half
        // a second.
        int64_t microseconds;
    };
    constexpr int64_t kUnchanged = -777;
    const Case cases[] = {
        {"20240229123456", 0, 1709210096, 0},
        {"20240229123456.5", 0, 1709210096, 5},
        {"20240229123456.123456", 0, 1709210096, 123456},
        // At most six digits are read: a microsecond count stays below a second.
        {"20240229123456.1234567", 0, 1709210096, 123456},
        {"20260101120000.9223372036854775807", 0, 1767268800, 922337},
        {"2024.99999999999999999999999", -1, kUnchanged, 999999},
        {"20240229123456.", 0, 1709210096, 0},
        {"19700101000000", 0, 0, 0},
        {"2024", -1, kUnchanged, 0},
        {"2024.25", -1, kUnchanged, 25},
        {"", -1, kUnchanged, 0},
        {"not a time", -1, kUnchanged, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Timestamp out;
        // A failed parse leaves the seconds alone but still writes the microseconds: "2024.25"
        // returns -1, keeps -777 and stores 25. Presetting both fields makes the difference
        // visible.
        out.seconds = kUnchanged;
        out.microseconds = -1;
        EXPECT_EQ(parseTimestamp(c.text, &out), c.result);
        EXPECT_EQ(out.seconds, c.seconds);
        EXPECT_EQ(out.microseconds, c.microseconds);
    }
}

// 2100 is divisible by 100 but not by 400, so it has no 29 February, and the second after
// 21000228235959 is 21000301000000.
TEST(TimestampTest, FormatsUtcAndReadsBack) {
    EXPECT_EQ(formatTimestamp(0), "19700101000000");
    EXPECT_EQ(formatTimestamp(1709210096), "20240229123456");
    // Beyond 2038 and across the non-leap 2100.
    for (int64_t seconds : {INT64_C(4107542399), INT64_C(4107542400), INT64_C(4107628800)}) {
        std::string text = formatTimestamp(seconds);
        ASSERT_EQ(text.size(), 14u) << text;
        Timestamp out;
        ASSERT_EQ(parseTimestamp(text.c_str(), &out), 0);
        EXPECT_EQ(out.seconds, seconds) << text;
    }
    // The fixed texts are needed besides the round trip, where the same calendar mistake in both
    // directions would cancel out.
    EXPECT_EQ(formatTimestamp(INT64_C(4107542399)), "21000228235959");
    EXPECT_EQ(formatTimestamp(INT64_C(4107542400)), "21000301000000");
}

// ---- tokenize ----

TEST(TokenizeTest, SplitsAtAnyDelimiterWithoutEmptyTokens) {
    // Each character of the delimiter text separates on its own, so "&;" cuts at either sign.
    // Delimiters at the ends or in a row give no empty tokens, and without delimiters the text is
    // one token.
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"&a=1&&b=2&", "&", {"a=1", "b=2"}},
        {"&&&", "&", {}},
        {"", "&", {}},
        {"a=1", "&", {"a=1"}},
        {"k1=v1;k2=v2&k3", "&;", {"k1=v1", "k2=v2", "k3"}},
        {"whole", "", {"whole"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> out;
        tokenize(c.text, c.delimiters, out);
        EXPECT_EQ(out, c.tokens);
    }
}

// The list is not cleared first, so a caller can collect several texts in one list.
TEST(TokenizeTest, AppendsToAList) {
    std::vector<std::string> out{"kept"};
    tokenize("x y", " ", out);
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "x", "y"}));
}

// ---- readLine ----

TEST(ReadLineTest, ResultsOverASocketPair) {
    // A line that ends in a line feed returns its length, the line feed included. When the stream
    // ends or the buffer is full first, the result is one more than the text: "OK" gives 3, and
    // size 6 gives "ABCD" and 5. Closing before any byte gives 0.
    struct Case {
        const char* name;
        std::string sent;
        bool closeAfter;
        // The size told to readLine, not that of the real buffer; the text holds at most size - 2
        // characters.
        int size;
        int result;
        const char* text;
    };
    const Case cases[] = {
        {"line with CRLF", "OK\r\nnext", false, 64, 4, "OK\r\n"},
        {"end of stream", "OK", true, 64, 3, "OK"},
        {"size limit", "ABCDEFGH\n", false, 6, 5, "ABCD"},
        {"size 2 reads nothing", "OK\r\n", false, 2, 1, ""},
        {"closed first", "", true, 64, 0, ""},
        {"bare line feed", "\n", false, 64, 1, "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // The short text waits in the socket's buffer, so sending and reading can follow each
        // other on one thread.
        ASSERT_EQ(send(pair[1], c.sent.data(), c.sent.size(), 0),
                  static_cast<ssize_t>(c.sent.size()));
        // Bytes already sent stay readable after the close; the reader meets the end of the stream
        // behind them. Where the pair stays open, a readLine that wanted more than its line would
        // block.
        if (c.closeAfter) close(pair[1]);
        char buffer[64];
        // Without zeros in the buffer, the terminator has to come from readLine.
        memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(readLine(pair[0], buffer, c.size), c.result);
        EXPECT_STREQ(buffer, c.text);
        close(pair[0]);
        if (!c.closeAfter) close(pair[1]);
    }
}

TEST(ReadLineTest, FailedReceiveIsMinusOne) {
    char buffer[16];
    EXPECT_EQ(readLine(-1, buffer, sizeof buffer), -1);
}

// readLine has nowhere to keep surplus bytes between calls, so it must take nothing beyond the
// line feed. The second call would otherwise miss the start of "second".
TEST(ReadLineTest, LeavesTheRestOfTheStreamUnread) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const char text[] = "first\nsecond\n";
    ASSERT_EQ(send(pair[1], text, strlen(text), 0), static_cast<ssize_t>(strlen(text)));
    char buffer[32];
    EXPECT_EQ(readLine(pair[0], buffer, sizeof buffer), 6);
    EXPECT_EQ(readLine(pair[0], buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "second\n");
    close(pair[0]);
    close(pair[1]);
}

// ---- connectTcp ----

// Limits short enough that a fault shows within seconds, long enough for a
// busy machine; the time-out tests shorten them further.
class ShortNetTimeout : public ::testing::Test {
protected:
    // The old limit is saved before it is changed. A test may shorten the limit again, since
    // TearDown goes back to the saved value and not to 5000.
    void SetUp() override {
        saved_ = netTimeoutMs();
        setNetTimeoutMs(5000);
    }
    void TearDown() override { setNetTimeoutMs(saved_); }

private:
    int saved_ = 0;
};

using ConnectTcpTest = ShortNetTimeout;

// The kernel completes the handshake from the listen queue, so the connect succeeds though nothing
// calls accept.
TEST_F(ConnectTcpTest, ConnectsToALoopbackListenerWithItsOptions) {
    int port = 0;
    int listener = openLoopbackSocket(4, true, &port);
    ASSERT_GE(listener, 0);
    // Success has to clear both fields, not merely leave them alone.
    OperationResult result{99, "old"};
    int fd = connectTcp(result, "127.0.0.1", port);
    ASSERT_GE(fd, 0) << result.message;
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.message, "");

    // The net time limit must also be the socket's receive limit: 5 s and 0 us make 5 * 1000 + 0 =
    // 5000 ms.
    timeval limit{};
    socklen_t length = sizeof limit;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, &length), 0);
    EXPECT_EQ(limit.tv_sec * 1000 + limit.tv_usec / 1000, 5000);
    int sendBuffer = 0;
    // getsockopt overwrites the length, so it is set again for the smaller type.
    length = sizeof sendBuffer;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length), 0);
    EXPECT_GE(sendBuffer, 524288);  // the kernel doubles what it is asked for
    // Later reads count on a blocking socket whose receive limit ends the wait; in non-blocking
    // mode they would fail at once when no data is there.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking mode restored";
    close(fd);
    close(listener);
}

// The listener has only the IPv4 loopback address, so the connect has to reach that one whatever
// else the name resolves to.
TEST_F(ConnectTcpTest, ResolvesLocalhost) {
    int port = 0;
    int listener = openLoopbackSocket(4, true, &port);
    ASSERT_GE(listener, 0);
    OperationResult result;
    int fd = connectTcp(result, "localhost", port);
    EXPECT_GE(fd, 0) << result.message;
    if (fd >= 0) close(fd);
    close(listener);
}

// A port that is bound but not listening refuses connections, and while it is held no other
// program can start listening on it.
TEST_F(ConnectTcpTest, RefusedPortGivesErrnoAndText) {
    int port = 0;
    int bound = openLoopbackSocket(0, false, &port);  // holds the port, listens not
    ASSERT_GE(bound, 0);
    OperationResult result;
    EXPECT_EQ(connectTcp(result, "127.0.0.1", port), -1);
    EXPECT_EQ(result.code, ECONNREFUSED);
    EXPECT_EQ(result.message, "Could not connect to '127.0.0.1:" + std::to_string(port) +
                                  "': " + strerror(ECONNREFUSED));
    close(bound);
}

TEST_F(ConnectTcpTest, SilentPeerTimesOutWith110) {
    setNetTimeoutMs(300);
    int port = 0;
    // With a backlog of 0 Linux keeps room for one finished connection; once that is taken,
    // further handshakes get no answer, which is the silence this test needs.
    int listener = openLoopbackSocket(0, true, &port);
    ASSERT_GE(listener, 0);
    // Fill the accept queue; nothing is ever accepted.
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, because the second filler may never finish its handshake and would hold up
        // the test.
        int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(filler);
    }
    // Full once a filler's handshake is done: wait for that rather than a
    // while (a busy machine may take longer to finish it).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool full = false;
    while (!full && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> watch;
        for (int filler : fillers) watch.push_back({filler, POLLOUT, 0});
        if (poll(watch.data(), watch.size(), 100) <= 0) continue;
        for (const pollfd& w : watch) {
            // POLLOUT also reports a failed connect; only a socket error of 0 proves that the
            // handshake was completed.
            int error = -1;
            socklen_t length = sizeof error;
            if ((w.revents & POLLOUT) != 0 &&
                getsockopt(w.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                full = true;
        }
    }
    ASSERT_TRUE(full) << "no filler connected";
    OperationResult result;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connectTcp(result, "127.0.0.1", port), -1);
    auto waited = std::chrono::steady_clock::now() - start;
    // 110 is ETIMEDOUT on Linux, which is why the message ends in that error's text.
    EXPECT_EQ(result.code, 110);
    EXPECT_EQ(result.message, "Could not connect to '127.0.0.1:" + std::to_string(port) +
                                  "': " + strerror(ETIMEDOUT));
    // Shows that the limit was really waited out rather than some quick failure reported; 250
    // instead of 300 leaves slack for timer rounding.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    for (int filler : fillers) close(filler);
    close(listener);
}

TEST_F(ConnectTcpTest, UnresolvableNameFailsWithTheResolverError) {
    // An empty label fails inside the resolver: no query leaves the machine.
    OperationResult result;
    EXPECT_EQ(connectTcp(result, "host..name", 80), -1);
    EXPECT_NE(result.code, 0);
    // rfind with position 0 tests for a prefix. The resolver's own wording follows it and may
    // differ between systems, so below it is only required to be there.
    EXPECT_EQ(result.message.rfind("Could not resolve host 'host..name': ", 0), 0u)
        << result.message;
    EXPECT_GT(result.message.size(), strlen("Could not resolve host 'host..name': "));
}

// An fd_set holds descriptors up to 1023 only, so waiting with select would break here, while poll
// has no such bound.
TEST_F(ConnectTcpTest, WorksWithDescriptorsAbove1023) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    // A process may raise its soft limit up to the hard one without privileges, so only a low hard
    // limit makes the test impossible.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200) {
        GTEST_SKIP() << "descriptor limit too low";
    }
    if (limit.rlim_cur < 1200) {
        limit.rlim_cur = 1200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    // Take every descriptor up to 1100, so the helper's socket lies above.
    std::vector<int> taken;
    // open returns the lowest free number, so when it reaches 1100 every number below is in use
    // and the sockets that follow get higher ones.
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        taken.push_back(fd);
        if (fd >= 1100) break;
    }
    int port = 0;
    int listener = openLoopbackSocket(4, true, &port);
    ASSERT_GE(listener, 1024);
    OperationResult result;
    int fd = connectTcp(result, "127.0.0.1", port);
    EXPECT_GT(fd, 1023) << result.message;
    if (fd >= 0) close(fd);
    close(listener);
    for (int t : taken) close(t);
    // Put back at the end, as the limit holds for the whole process and later tests run in it.
    setrlimit(RLIMIT_NOFILE, &saved);
}

// Two workers of 20 connects each must reach 40. Nothing accepts them, so the queue of 128 has to
// hold them all; one name needs resolving and the other is a plain address, so both ways overlap.
TEST_F(ConnectTcpTest, TwoThreadsResolveAndConnectAtOnce) {
    int port = 0;
    int listener = openLoopbackSocket(128, true, &port);  // holds every connection
    ASSERT_GE(listener, 0);
    std::atomic<int> connected{0};
    auto worker = [&](const char* host) {
        for (int i = 0; i < 20; ++i) {
            OperationResult result;
            int fd = connectTcp(result, host, port);
            if (fd >= 0) {
                ++connected;
                close(fd);
            }
        }
    };
    std::thread a(worker, "localhost");
    std::thread b(worker, "127.0.0.1");
    a.join();
    b.join();
    EXPECT_EQ(connected.load(), 40);
    close(listener);
}

// ---- httpGet ----

using HttpGetTest = ShortNetTimeout;

// The map sorts its keys, so Accept comes before X-Zeta whatever order they were given in. Null
// headers and an empty cookie leave their lines out altogether.
TEST(HttpGetRequestTest, LinesInOrderWithCookieAndSortedHeaders) {
    std::map<std::string, std::string> headers{{"X-Zeta", "z"}, {"Accept", "*/*"}};
    EXPECT_EQ(buildHttpGetRequest("srv", "/a?b=1", &headers, "abc"),
              "GET /a?b=1 HTTP/1.0\r\n"
              "Host: srv\r\n"
              "Cookie: PHPSESSID=abc; path=/\r\n"
              "Accept: */*\r\n"
              "X-Zeta: z\r\n"
              "\r\n");
    EXPECT_EQ(buildHttpGetRequest("srv", "/", nullptr, ""), "GET / HTTP/1.0\r\nHost: srv\r\n\r\n");
}

// Only the version and the code count, not the words behind them. The cookie value ends at a
// semicolon, and line breaks inside it are dropped: "a\rb\nc" becomes "abc".
TEST(HttpGetRequestTest, StatusAndCookieLines) {
    EXPECT_TRUE(isHttpOkStatus("HTTP/1.0 200 OK\r\n"));
    EXPECT_TRUE(isHttpOkStatus("HTTP/1.1 200 Whatever"));
    EXPECT_FALSE(isHttpOkStatus("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_FALSE(isHttpOkStatus("HTTP/2 200\r\n"));
    EXPECT_FALSE(isHttpOkStatus(""));

    struct Case {
        const char* line;
        bool found;
        const char* cookie;
    };
    const Case cases[] = {
        {"Set-Cookie: PHPSESSID=abc123; path=/\r\n", true, "abc123"},
        {"Set-Cookie: PHPSESSID=abc123\r\n", true, "abc123"},
        {"Set-Cookie: PHPSESSID=a\rb\nc", true, "abc"},
        {"Set-Cookie: PHPSESSID=\r\n", true, ""},
        {"Set-Cookie: OTHER=1\r\n", false, "kept"},
        {"Content-Type: text/xml\r\n", false, "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A line without the session cookie leaves the value as it was, while a cookie line with
        // an empty value does clear it.
        std::string cookie = "kept";
        EXPECT_EQ(readSessionCookie(c.line, &cookie), c.found);
        EXPECT_EQ(cookie, c.cookie);
    }
}

TEST_F(HttpGetTest, SendsTheRequestAndReadsTheBody) {
    std::string body(5000, 'b');
    // The line break inside the body must come through unchanged, as body bytes are no longer read
    // as header lines.
    body += "\r\nend";
    ScriptedHttpPeer peer("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body);
    std::map<std::string, std::string> headers{{"X-B", "2"}, {"A", "1"}};
    std::string cookie = "sess1";
    std::string got = "stale";
    OperationResult result;
    httpGet(result, "127.0.0.1", peer.port(), "/xml/list?x=1", &headers, &cookie, &got);
    EXPECT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(got, body);
    EXPECT_EQ(cookie, "sess1");
    // Ask for the request only after httpGet: request() tells the peer to stop waiting for a
    // connection and joins its thread, and the join makes the text complete.
    EXPECT_EQ(peer.request(),
              "GET /xml/list?x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n"
              "Cookie: PHPSESSID=sess1; path=/\r\nA: 1\r\nX-B: 2\r\n\r\n");
}

// A status other than 200 or a missing status line gives 10100 and an empty body. An answer that
// ends inside its headers still counts as a success with an empty body. The long header line has 3
// + 1020 + 2 = 1025 characters, and no piece of it may be taken for the blank line or end up in
// the body.
TEST_F(HttpGetTest, AnswerOutcomes) {
    struct Case {
        const char* name;
        std::string answer;
        int code;
        std::string message;  // for the 10100 cases: the expected start
        std::string body;
        std::string cookie;
    };
    const Case cases[] = {
        {"not found", "HTTP/1.0 404 Not Found\r\n\r\nnope", 10100,
         "Request failed. Server response: HTTP/1.0 404 Not Found", "", "in"},
        {"closed before the status line", "", 10100, "Request for '127.0.0.1' failed: ", "",
         "in"},
        {"cookie with ;", "HTTP/1.1 200 OK\r\nSet-Cookie: PHPSESSID=new1; path=/\r\n\r\nB", 0,
         "", "B", "new1"},
        {"cookie without ;", "HTTP/1.0 200 OK\r\nSet-Cookie: PHPSESSID=new2\r\n\r\nB", 0, "",
         "B", "new2"},
        {"no blank line", "HTTP/1.0 200 OK\r\nX: 1\r\n", 0, "", "", "in"},
        {"bare line feeds", "HTTP/1.0 200 OK\nSet-Cookie: PHPSESSID=lf\n", 0, "", "", "lf"},
        {"long header line", "HTTP/1.0 200 OK\r\nX: " + std::string(1020, 'x') + "\r\n\r\nB", 0,
         "", "B", "in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpPeer peer(c.answer);
        std::string cookie = "in";
        std::string body;
        OperationResult result;
        httpGet(result, "127.0.0.1", peer.port(), "/", nullptr, &cookie, &body);
        EXPECT_EQ(result.code, c.code);
        // Only the start is compared, because the failure text goes on with wording the table
        // leaves open.
        EXPECT_EQ(result.message.substr(0, c.message.size()), c.message) << result.message;
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(cookie, c.cookie);
    }
}

// The cookie of one answer goes out with the next request. It must be stored without its line end,
// or the break would split the Cookie line in two.
TEST_F(HttpGetTest, CookieWithLineBreaksCannotInjectAHeader) {
    std::string cookie;
    {
        ScriptedHttpPeer first("HTTP/1.0 200 OK\r\nSet-Cookie: PHPSESSID=abc\r\n\r\n");
        OperationResult result;
        // A null body means the caller does not want the text; the headers are still read for the
        // cookie.
        httpGet(result, "127.0.0.1", first.port(), "/", nullptr, &cookie, nullptr);
        ASSERT_EQ(result.code, 0) << result.message;
    }
    EXPECT_EQ(cookie, "abc");
    ScriptedHttpPeer second("HTTP/1.0 200 OK\r\n\r\n");
    OperationResult result;
    httpGet(result, "127.0.0.1", second.port(), "/", nullptr, &cookie, nullptr);
    EXPECT_EQ(second.request(),
              "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=abc; path=/\r\n\r\n");
}

TEST_F(HttpGetTest, StalledBodyIsAFailureNotASuccess) {
    setNetTimeoutMs(300);
    // The answer gives no length, so only the end of the stream marks a whole body. Holding the
    // connection open makes the read run into the 300 ms limit instead, reported as EAGAIN.
    ScriptedHttpPeer peer("HTTP/1.0 200 OK\r\n\r\npartial", ScriptedHttpPeer::After::Hold);
    std::string body;
    std::string cookie;
    OperationResult result;
    httpGet(result, "127.0.0.1", peer.port(), "/", nullptr, &cookie, &body);
    EXPECT_EQ(result.code, 10100);
    EXPECT_EQ(result.message, "Request for '127.0.0.1' failed: " + std::string(strerror(EAGAIN)));
    // Ends the peer's hold, which would otherwise last until its own deadline.
    peer.request();
}

// The errno and message of connectTcp are passed on instead of 10100, and the body is emptied even
// though no request was sent.
TEST_F(HttpGetTest, ConnectFailureKeepsConnectsResult) {
    int port = 0;
    int bound = openLoopbackSocket(0, false, &port);
    ASSERT_GE(bound, 0);
    std::string body = "stale";
    std::string cookie;
    OperationResult result;
    httpGet(result, "127.0.0.1", port, "/", nullptr, &cookie, &body);
    EXPECT_EQ(result.code, ECONNREFUSED);
    EXPECT_EQ(result.message.rfind("Could not connect to '127.0.0.1:", 0), 0u);
    EXPECT_EQ(body, "");
    close(bound);
}

// The header value is 3 << 20 = 3145728 bytes, so one send may not take it all and the sending
// must go on until nothing is left. The peer answers only after the blank line, so the whole
// request has to arrive first.
TEST_F(HttpGetTest, LargeRequestArrivesWhole) {
    ScriptedHttpPeer peer("HTTP/1.0 200 OK\r\n\r\nok");
    std::map<std::string, std::string> headers{{"X-Big", std::string(3 << 20, 'h')}};
    std::string cookie;
    std::string body;
    OperationResult result;
    httpGet(result, "127.0.0.1", peer.port(), "/big", &headers, &cookie, &body);
    EXPECT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(body, "ok");
    std::string request = peer.request();
    EXPECT_EQ(request.size(), buildHttpGetRequest("127.0.0.1", "/big", &headers, "").size());
}

class FakeSession : public HttpSessionDefaults {
public:
    int port() override { return port_; }
    // Hands out the field itself, so a cookie from an answer is written straight into the session.
    std::string* cookie() override { return &cookie_; }
    int port_ = 0;
    std::string cookie_;
};

// Port 0 and a null cookie pointer stand for "take the session's". The request carries the old
// value, "current", and the answer's "fresh" then replaces it in the session.
TEST_F(HttpGetTest, WithoutCookiePlaceOrPortUsesTheSession) {
    ScriptedHttpPeer peer("HTTP/1.0 200 OK\r\nSet-Cookie: PHPSESSID=fresh; path=/\r\n\r\nhi");
    FakeSession session;
    session.port_ = peer.port();
    session.cookie_ = "current";
    HttpSessionDefaults::install(&session);
    std::string body;
    OperationResult result;
    httpGet(result, "127.0.0.1", 0, "/s", nullptr, nullptr, &body);
    // The session is a local object, so it is taken out before it goes away and a later test could
    // reach it.
    HttpSessionDefaults::install(nullptr);
    EXPECT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(body, "hi");
    EXPECT_EQ(session.cookie_, "fresh");
    EXPECT_EQ(peer.request(),
              "GET /s HTTP/1.0\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=current; path=/\r\n\r\n");
}

TEST(ErrnoTest, ReadsAndSetsTheThreadsErrno) {
    setLastErrno(EPIPE);
    EXPECT_EQ(getLastErrno(), EPIPE);
    // Compared with errno directly as well, since a setter and getter with storage of their own
    // would agree with each other.
    EXPECT_EQ(errno, EPIPE);
    EXPECT_GE(processorCount(), 1);
}

}  // namespace
}  // namespace kestrova::media
