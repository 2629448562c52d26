/*
 * Tests the client's side of a WebSocket upgrade: the text of the request, the verdict on the
 * server's answer, the masking of outgoing frames and the code that answers a close. The answer
 * tests build a handshake from a fixed key and feed it text through readAll, in one piece, in two
 * or byte by byte. A read returns a status and sets how many bytes of its piece it took, and the
 * handshake keeps its progress between reads, so each answer gets a fresh object. The request,
 * frame and close tests call static functions and need no object.
 */
#include "impl/net/WebSocketHandshake.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using kestrova::media::WebSocketHandshake;
using Status = WebSocketHandshake::Status;

namespace {

// The example of RFC 6455, section 1.3.
const char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
// The accept value that belongs to kKey. A handshake made with another key would refuse the
// answers built from it.
const char kAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Hands one piece to the handshake in a single read. `used` counts bytes of this piece alone, not
// of the pieces before it.
Status readAll(WebSocketHandshake& handshake, const std::string& text, size_t& used) {
    return handshake.read(reinterpret_cast<const uint8_t*>(text.data()), text.size(), used);
}

}  // namespace

TEST(WebSocketHandshake, RequestCarriesTheNameAndAFreshKey) {
    // Compared as one string, so the order of the headers, the CRLF line ends and the closing
    // blank line are all checked.
    EXPECT_EQ(WebSocketHandshake::request("cam.example", "cam.example", "/", kKey),
              "GET / HTTP/1.1\r\n"
              "Pragma: no-cache\r\n"
              "Cache-Control: no-cache\r\n"
              "Host: cam.example\r\n"
              "Origin: http://cam.example\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "\r\n");
    EXPECT_EQ(WebSocketHandshake::acceptFor(kKey), kAccept);
    std::string key = WebSocketHandshake::newKey();
    // Base64 writes 4 characters for each started group of 3 bytes: 16 bytes make 6 groups, so 24
    // characters.
    EXPECT_EQ(key.size(), 24u);  // 16 bytes
    EXPECT_NE(key, WebSocketHandshake::newKey());
}

TEST(WebSocketHandshake, AnswerTable) {
    // Ends its own line, so a case adds either one more CRLF to close the head or another header
    // first.
    const std::string accept = std::string("Sec-WebSocket-Accept: ") + kAccept + "\r\n";
    const std::string good = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\n" + accept + "\r\n";
    struct Case {
        const char* name;
        std::string answer;
        Status status;
        const char* reason;  // its start
    };
    // The last case is a status line of 17 bytes followed by kMaxAnswerBytes of filler, so it
    // passes the limit without a blank line and must be refused instead of waiting for more.
    const Case cases[] = {
        {"accepted", good, Status::Accepted, ""},
        {"any case, a list in Connection",
         "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
         "sec-websocket-accept:  " + std::string(kAccept) + " \r\n\r\n",
         Status::Accepted, ""},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", Status::Refused,
         "the server refused the upgrade: HTTP/1.1 404 Not Found"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", Status::Refused, "the server refused the upgrade"},
        {"no Upgrade", "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n" + accept + "\r\n",
         Status::Refused, "the server's answer lacks \"Upgrade: websocket\""},
        {"no Connection", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n" + accept + "\r\n",
         Status::Refused, "the server's answer lacks \"Connection: Upgrade\""},
        {"wrong accept",
         "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: AAAA\r\n\r\n",
         Status::Refused, "the server's Sec-WebSocket-Accept does not match the key"},
        {"no accept", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         Status::Refused, "the server's Sec-WebSocket-Accept does not match the key"},
        {"status 1010 is not 101",
         "HTTP/1.1 1010 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
             accept + "\r\n",
         Status::Refused, "the server refused the upgrade: HTTP/1.1 1010"},
        {"status 101 without a reason phrase",
         "HTTP/1.1 101\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n",
         Status::Accepted, ""},
        {"extension not asked for",
         "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept +
             "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         Status::Refused,
         "the server chose an extension the client did not ask for: permessage-deflate"},
        {"subprotocol not asked for",
         "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept +
             "sec-websocket-protocol: chat\r\n\r\n",
         Status::Refused, "the server chose a subprotocol the client did not ask for: chat"},
        {"head not ended", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n", Status::NeedMore, ""},
        {"endless head", "HTTP/1.1 101 OK\r\n" + std::string(WebSocketHandshake::kMaxAnswerBytes, 'x'),
         Status::Refused, "the server's answer to the upgrade is longer than 16384 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketHandshake handshake(kKey);
        size_t used = 0;
        EXPECT_EQ(readAll(handshake, c.answer, used), c.status);
        // rfind with position 0 tests for a prefix. An empty expected reason matches any text, so
        // the accepted and unfinished cases check the status only.
        EXPECT_EQ(handshake.reason().rfind(c.reason, 0), 0u) << handshake.reason();
        // The same answer a byte at a time.
        WebSocketHandshake slow(kKey);
        Status status = Status::NeedMore;
        // Stops at the first verdict, which may come before the last byte: the endless head is
        // refused once it passes the limit. An unfinished head runs through to the end and stays
        // at NeedMore.
        for (size_t i = 0; i < c.answer.size() && status == Status::NeedMore; ++i)
            status = readAll(slow, c.answer.substr(i, 1), used);
        EXPECT_EQ(status, c.status);
    }
}

// The frames that follow the answer in the same piece are not its.
TEST(WebSocketHandshake, BytesAfterTheAnswerAreLeft) {
    const std::string answer = std::string("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n"
                                           "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                               kAccept + "\r\n\r\n";
    WebSocketHandshake handshake(kKey);
    size_t used = 0;
    // The blank line straddles the pieces.
    std::string first = answer.substr(0, answer.size() - 3);
    // The first piece ends after the first CR of the closing CRLF CRLF, so the end of the head is
    // only found if the search reaches back over the border between reads.
    EXPECT_EQ(readAll(handshake, first, used), Status::NeedMore);
    EXPECT_EQ(used, first.size());
    // Three bytes finish the head, then comes a small binary frame: final-frame bit with opcode 2,
    // length 1, payload Z. Z is no hex digit, so it ends the escape before it.
    EXPECT_EQ(readAll(handshake, answer.substr(answer.size() - 3) + "\x82\x01Z", used),
              Status::Accepted);
    // Only the rest of the head is taken out of the six bytes; the caller must start reading
    // frames at this offset.
    EXPECT_EQ(used, 3u);
}

TEST(WebSocketHandshake, ClientFramesAreMaskedWithTheShortestLength) {
    const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    struct Case {
        size_t length;
        std::string header;  // before the mask
    };
    // 0x81 is a final text frame, and the top bit of the second byte marks a mask. Lengths up to
    // 125 fit in that byte (5 gives 0x85), 126 needs the 16-bit form behind 0xfe, and 70000 =
    // 0x11170 the 64-bit form behind 0xff. The string sizes are spelled out because a zero byte
    // would end the literal early.
    const Case cases[] = {
        {5, std::string("\x81\x85", 2)},
        {125, std::string("\x81\xfd", 2)},
        {126, std::string("\x81\xfe\x00\x7e", 4)},
        {70000, std::string("\x81\xff\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string payload(c.length, '\0');
        for (size_t i = 0; i < c.length; ++i) payload[i] = static_cast<char>('a' + i % 26);
        // Four bytes already in the buffer show that the frame is appended; they are the leading 4
        // in the offsets below.
        std::string out = "room";
        WebSocketHandshake::appendFrame(out, 1, payload.data(), payload.size(), mask);
        ASSERT_EQ(out.size(), 4 + c.header.size() + 4 + c.length);
        EXPECT_EQ(out.substr(4, c.header.size()), c.header);
        EXPECT_EQ(out.substr(4 + c.header.size(), 4), std::string("\x11\x22\x33\x44", 4));
        std::string body = out.substr(4 + c.header.size() + 4);
        // XOR with the same mask byte undoes the masking. The mask repeats every 4 bytes, counted
        // from the start of the payload.
        for (size_t i = 0; i < c.length; ++i) body[i] = static_cast<char>(body[i] ^ mask[i & 3]);
        EXPECT_EQ(body, payload);
    }
}

// A client answers a close with a code it may send: the reporting codes and
// those out of the defined ranges become 1000.
TEST(WebSocketHandshake, CloseAnswerCodes) {
    // Pairs sit on both sides of the range borders: 2999 becomes 1000 while 3000 passes, and 4999
    // passes while 5000 becomes 1000.
    const struct {
        int received;
        int answered;
    } cases[] = {
        {1000, 1000}, {1001, 1001}, {1003, 1003}, {1004, 1000}, {1005, 1000}, {1006, 1000},
        {1007, 1007}, {1011, 1011}, {1015, 1000}, {999, 1000},  {2999, 1000}, {3000, 3000},
        {4999, 4999}, {5000, 1000}, {0, 1000},    {65535, 1000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WebSocketHandshake::closeAnswerCode(c.received), c.answered) << c.received;
}
