// XRecordSender against the fake receiver: the handshake's outcomes, the
// block framing (header order, empty blocks, partial writes) and what a
// receiver that goes away leaves behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "client/UrlMask.h"
#include "client/XRecordSender.h"
#include "peers/FakeXRecordReceiver.h"
#include "impl/net/NetUtils.h"
#include "ks_player.h"

namespace {

using kestrova::media::OperationResult;
using kestrova::client::XRecordSender;
using kestrova::peers::FakeXRecordReceiver;

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The time limits of the network helpers, set for one test.
class NetTimeout {
public:
    explicit NetTimeout(int milliseconds) : saved_(kestrova::media::netTimeoutMs()) {
        kestrova::media::setNetTimeoutMs(milliseconds);
    }
    ~NetTimeout() { kestrova::media::setNetTimeoutMs(saved_); }

private:
    int saved_;
};

// A limit no correct run comes near, even on a busy machine, and a wrong one is
// kept waiting for: a read or send that waited for its time-out would take two minutes.
constexpr int kLongNetTimeoutMs = 120000;
constexpr auto kWellBelowTheLongTimeout = std::chrono::seconds(60);

TEST(XRecordSenderHandshake, OutcomesOfTheAnswer) {
    NetTimeout limit(kLongNetTimeoutMs);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int code;  // -1: any non-zero error number other than the failure code
        std::string message;
    };
    const std::vector<Case> cases = {
        {"200 with a header", {"--header", "Server: fake"}, 0, ""},
        {"200 with bare line feeds", {"--line-end", "lf", "--header", "Server: fake"}, 0, ""},
        // The status line is read field by field: only the code 200 of RTSP/1.0 opens the push,
        // and the receiver's text reaches the message without its line end or control characters.
        {"404", {"--status", "RTSP/1.0 404 Not Found"}, KS_RESULT_FAILURE,
         "Could not connect to receiver: RTSP/1.0 404 Not Found"},
        {"404 whose text holds a 200", {"--status", "RTSP/1.0 404 Not Found (RTSP/1.0 200 was expected)"},
         KS_RESULT_FAILURE, "Could not connect to receiver: RTSP/1.0 404 Not Found (RTSP/1.0 200 was expected)"},
        {"200 of another version", {"--status", "RTSP/2.0 200 OK"}, KS_RESULT_FAILURE,
         "Could not connect to receiver: RTSP/2.0 200 OK"},
        {"code of four digits", {"--status", "RTSP/1.0 2001 OK"}, KS_RESULT_FAILURE,
         "Could not connect to receiver: RTSP/1.0 2001 OK"},
        {"control characters in the text", {"--status", "RTSP/1.0 503 Busy\x1b]0;owned\x07\tnow"}, KS_RESULT_FAILURE,
         "Could not connect to receiver: RTSP/1.0 503 Busy]0;ownednow"},
        {"200 without a text", {"--status", "RTSP/1.0 200"}, 0, ""},
        // A read that fails is named as a read.
        {"closed before the answer", {"--close-before-answer"}, KS_RESULT_FAILURE,
         "Failed to read from socket: Connection closed by the receiver"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeXRecordReceiver receiver;
        std::string error;
        ASSERT_TRUE(receiver.start(c.options, &error)) << error;
        XRecordSender sender;
        OperationResult result;
        auto start = std::chrono::steady_clock::now();
        sender.connect(result, receiver.url());
        // Each answer is whole at once: no wait for the receive limit (the receiver keeps the
        // connection open after a 200).
        EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBelowTheLongTimeout);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, c.message);
        auto lines = receiver.linesUntil("request");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "request ok " + receiver.url());
    }
}

// A receiver that keeps sending header lines never ends its answer: the handshake as a whole
// is bounded by the network time-out (it used to go on as long as the lines came).
TEST(XRecordSenderHandshake, AnAnswerThatNeverEndsFailsWithinTheTimeLimit) {
    NetTimeout limit(1500);
    FakeXRecordReceiver receiver;
    std::string error;
    ASSERT_TRUE(receiver.start({"--trickle-headers"}, &error)) << error;
    XRecordSender sender;
    OperationResult result;
    auto start = std::chrono::steady_clock::now();
    sender.connect(result, receiver.url());
    // The lines come for the receiver's two-minute life; the limit is 1.5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBelowTheLongTimeout);
    EXPECT_EQ(result.code, ETIMEDOUT) << result.message;
    EXPECT_FALSE(sender.connected());
}

// A receiver that stops reading: a block that does not fit fails at the send time-out, and an
// interrupt from another thread ends a blocked send at once.
TEST(XRecordSenderBlocks, AReceiverThatStopsReadingFailsTheSendAndAnInterruptEndsIt) {
    std::vector<uint8_t> block(4 << 20, 0x5a);  // far more than the socket buffers hold
    {
        NetTimeout limit(2000);  // the handshake's answer comes within it too
        FakeXRecordReceiver receiver;
        std::string error;
        ASSERT_TRUE(receiver.start({"--stop-reading"}, &error)) << error;
        XRecordSender sender;
        OperationResult result;
        sender.connect(result, receiver.url());
        ASSERT_EQ(result.code, 0) << result.message;
        auto start = std::chrono::steady_clock::now();
        sender.sendBlock(result, block.data(), static_cast<int>(block.size()), nullptr);
        // Without the send time-out the send waits for the receiver's two-minute life.
        EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBelowTheLongTimeout);
        EXPECT_EQ(result.code, EAGAIN) << result.message;
        EXPECT_FALSE(sender.connected());
    }
    NetTimeout limit(kLongNetTimeoutMs);
    FakeXRecordReceiver receiver;
    std::string error;
    ASSERT_TRUE(receiver.start({"--stop-reading"}, &error)) << error;
    XRecordSender sender;
    OperationResult result;
    sender.connect(result, receiver.url());
    ASSERT_EQ(result.code, 0) << result.message;
    ASSERT_FALSE(receiver.linesUntil("stopped reading").empty());
    OperationResult sent;
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        sender.sendBlock(sent, block.data(), static_cast<int>(block.size()), nullptr);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());  // blocked: the receiver takes nothing
    auto start = std::chrono::steady_clock::now();
    sender.interrupt();
    pusher.join();
    // Not interrupted, the send would wait for its two-minute time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBelowTheLongTimeout);
    EXPECT_NE(sent.code, 0);
}

// A host that stops the push while the receiver has not answered yet ends the handshake at
// once, and the failure says so (it once read as the receiver closing the connection).
TEST(XRecordSenderHandshake, AStopDuringTheHandshakeIsNamedAsTheHostsStop) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/push";

    XRecordSender sender;
    OperationResult result;
    std::thread connecting([&] { sender.connect(result, url); });
    // The receiver takes the request and never answers.
    int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const std::string request = XRecordSender::handshakeRequest(url);
    std::string received;
    char buffer[256];
    while (received.size() < request.size()) {
        ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(received, request);
    sender.interrupt();
    connecting.join();
    EXPECT_EQ(result.code, KS_RESULT_FAILURE);
    EXPECT_EQ(result.message, "Stopped by the host during the handshake");
    ::close(peer);
    ::close(listener);
}

TEST(XRecordSenderHandshake, UrlWithoutPortOrReceiverFails) {
    XRecordSender sender;
    OperationResult result;
    sender.connect(result, "rtsp://127.0.0.1/push");
    EXPECT_EQ(result.code, KS_RESULT_FAILURE);
    EXPECT_FALSE(sender.connected());
    EXPECT_EQ(result.message, "No port in the receiver URL: rtsp://127.0.0.1/push");
}

TEST(XRecordSenderHandshake, CameraNeedsAnAuthenticatedSession) {
    XRecordSender sender;
    OperationResult result;
    sender.connectToCamera(result, "42");
    EXPECT_EQ(result.code, KS_RESULT_FAILURE);
    EXPECT_EQ(result.message, "User is not authenticated");
    EXPECT_EQ(sender.cameraId(), "42");
    EXPECT_FALSE(sender.connected());
}

TEST(XRecordSenderText, RequestAndMaskedUrl) {
    EXPECT_EQ(XRecordSender::handshakeRequest("rtsp://h:5/x?a=1"), "XRECORD rtsp://h:5/x?a=1 RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    using kestrova::client::maskedUrl;
    const std::pair<const char*, const char*> urls[] = {
        {"rtsp://user:secret@host:554/push?authorizationid=42&dev=1",
         "rtsp://user:****@host:554/push?authorizationid=***&dev=***"},
        {"rtsp://token@host:554/push", "rtsp://****@host:554/push"},
        {"rtsp://host:554/push", "rtsp://host:554/push"},
        {"http://h/a?type=role&token=abc", "http://h/a?type=***&token=***"},
        {"http://h/a?", "http://h/a?"},
        {"http://h/a?flag&x=1", "http://h/a?flag&x=***"},
    };
    for (const auto& [url, shown] : urls) EXPECT_EQ(maskedUrl(url), shown) << url;
    // REST requests keep what they asked for and hide the session token.
    const std::pair<const char*, const char*> requests[] = {
        {"http://h/a?token=abc", "http://h/a?token=***"},
        {"http://h/a?type=role&token=abc", "http://h/a?type=role&token=***"},
        {"http://h/a?token=abc&x=1", "http://h/a?token=***&x=1"},
        {"http://h/a?mytoken=abc", "http://h/a?mytoken=abc"},
        {"http://u:pw@h/a", "http://u:****@h/a"},
    };
    for (const auto& [url, shown] : requests)
        EXPECT_EQ(maskedUrl(url, kestrova::client::QueryValues::TokenOnly), shown) << url;
    XRecordSender::Headers headers{{"Timestamp", "12.40000"}, {"Content-Type", "video/h264"}};
    EXPECT_EQ(XRecordSender::blockHeader(5120, &headers),
              "Content-Length: 5120\r\nContent-Type: video/h264\r\nTimestamp: 12.40000\r\n\r\n");
    EXPECT_EQ(XRecordSender::blockHeader(0, nullptr), "Content-Length: 0\r\n\r\n");
}

TEST(XRecordSenderBlocks, FramingHoldsForEmptyOrderedAndLargeBlocks) {
    FakeXRecordReceiver receiver;
    std::string error;
    ASSERT_TRUE(receiver.start({"--slow"}, &error)) << error;
    XRecordSender sender;
    OperationResult result;
    sender.connect(result, receiver.url());
    ASSERT_EQ(result.code, 0) << result.message;

    sender.sendBlock(result, nullptr, 0, nullptr);
    EXPECT_EQ(result.code, 0);
    XRecordSender::Headers headers{{"Timestamp", "3.5"}, {"Content-Type", "video/h264"}};
    std::vector<uint8_t> small(5120, 0x11);
    sender.sendBlock(result, small.data(), static_cast<int>(small.size()), &headers);
    EXPECT_EQ(result.code, 0);
    // Far beyond the socket buffers of a slow reader: written in parts.
    std::vector<uint8_t> large(1024 * 1024, 0x22);
    sender.sendBlock(result, large.data(), static_cast<int>(large.size()), &headers);
    EXPECT_EQ(result.code, 0) << result.message;
    sender.sendBlock(result, small.data(), 1, nullptr);
    EXPECT_EQ(result.code, 0);
    receiver.linesUntil("request");
    // Closing makes the receiver report the end.
    sender.connect(result, "rtsp://127.0.0.1/none");
    auto lines = receiver.linesUntil("end");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "block - 0 - order Content-Length");
    EXPECT_EQ(lines[1], "block video/h264 5120 3.5 order Content-Length,Content-Type,Timestamp");
    EXPECT_EQ(lines[2], "block video/h264 1048576 3.5 order Content-Length,Content-Type,Timestamp");
    EXPECT_EQ(lines[3], "block - 1 - order Content-Length");
    EXPECT_EQ(lines[4], "end blocks=4 bytes=" + std::to_string(5120 + 1024 * 1024 + 1));
}

TEST(XRecordSenderBlocks, ReceiverThatClosesFailsLaterBlocksWithoutSignalOrOtherDescriptors) {
    // SIGPIPE at its default: a send into a closed connection must not raise it.
    struct sigaction previous {};
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fallback, &previous);

    FakeXRecordReceiver receiver;
    std::string error;
    ASSERT_TRUE(receiver.start({"--close-after-blocks", "1"}, &error)) << error;
    XRecordSender sender;
    OperationResult result;
    sender.connect(result, receiver.url());
    ASSERT_EQ(result.code, 0) << result.message;
    std::vector<uint8_t> data(64 * 1024, 0x33);
    sender.sendBlock(result, data.data(), static_cast<int>(data.size()), nullptr);
    ASSERT_EQ(result.code, 0);
    EXPECT_TRUE(contains(receiver.linesUntil("end"), "end blocks=1"));

    for (int i = 0; i < 50 && result.code == 0; ++i)
        sender.sendBlock(result, data.data(), static_cast<int>(data.size()), nullptr);
    ASSERT_NE(result.code, 0);
    EXPECT_FALSE(sender.connected());
    EXPECT_EQ(result.message.rfind("Failed to write into socket: ", 0), 0u) << result.message;
    // The descriptor the sender had is not touched again: a pipe made now
    // takes its number, and later blocks fail without writing into it.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    ASSERT_EQ(fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK), 0);
    for (int i = 0; i < 2; ++i) {
        sender.sendBlock(result, data.data(), 16, nullptr);
        EXPECT_EQ(result.code, EBADF);
    }
    char probe[64];
    EXPECT_EQ(read(pipeEnds[0], probe, sizeof probe), -1);  // nothing arrived
    EXPECT_EQ(write(pipeEnds[1], "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(read(pipeEnds[0], &byte, 1), 1);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
