// XRecordSender against the fake receiver: the handshake's outcomes, the
// block framing (header order, empty blocks, partial writes) and what a
// receiver that goes away leaves behind.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "client/XRecordSender.h"
#include "peers/FakeXRecordReceiver.h"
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

TEST(XRecordSenderHandshake, OutcomesOfTheAnswer) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int code;  // -1: any non-zero error number other than the failure code
        std::string message;
    };
    const std::vector<Case> cases = {
        {"200 with a header", {"--header", "Server: fake"}, 0, ""},
        {"404", {"--status", "RTSP/1.0 404 Not Found"}, KS_RESULT_FAILURE,
         "Could not connect to receiver: RTSP/1.0 404 Not Found\r\n"},
        {"closed before the answer", {"--close-before-answer"}, KS_RESULT_FAILURE,
         "Failed to write into socket: Connection closed by the receiver"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeXRecordReceiver receiver;
        std::string error;
        ASSERT_TRUE(receiver.start(c.options, &error)) << error;
        XRecordSender sender;
        OperationResult result;
        sender.connect(result, receiver.url());
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, c.message);
        auto lines = receiver.linesUntil("request");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "request ok " + receiver.url());
    }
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
    EXPECT_EQ(XRecordSender::maskedUrl("rtsp://user:secret@host:554/push?authorizationid=42&dev=1"),
              "rtsp://user:****@host:554/push?authorizationid=***&dev=***");
    EXPECT_EQ(XRecordSender::maskedUrl("rtsp://token@host:554/push"), "rtsp://****@host:554/push");
    EXPECT_EQ(XRecordSender::maskedUrl("rtsp://host:554/push"), "rtsp://host:554/push");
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
