/*
 * Builds WebSocket frames byte by byte and checks the events that the parser makes of them. Small
 * helpers make frames, join them or cut them short, and read() feeds the result to a new parser in
 * pieces, copying each event into a Seen that can be compared with the expected list. The table
 * test runs every case through read() with different cuts. The last two tests call the parser
 * directly, because they look at where the data lies and at what the parser remembers after an
 * error, which read() does not show.
 */
#include "impl/net/WebSocketFrameParser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using kestrova::media::WebSocketFrameParser;
using Kind = WebSocketFrameParser::Kind;

namespace {

typedef std::vector<uint8_t> Bytes;

// Lets a test ask for a wider length field than the payload needs. A payload over 65535 bytes gets
// the 64-bit field whatever is asked.
enum LengthForm { kShortest, kSixteen, kSixtyFour };

// One frame as a server sends it (unmasked unless asked).
Bytes frame(bool fin, int opcode, const std::string& payload, LengthForm form = kShortest,
            bool masked = false, uint8_t reserved = 0) {
    Bytes out;
    // The top bit marks the last frame of a message, the next three are reserved and the low four
    // are the opcode. A whole text frame starts with 0x81; a binary one with reserved 0x40 starts
    // with 0xC2.
    out.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | reserved | opcode));
    uint8_t mask = masked ? 0x80 : 0;
    uint64_t length = payload.size();
    // The second byte has seven bits for the length, of which 126 and 127 announce a wider field,
    // so 125 is the most it can state itself.
    if (form == kShortest && length < 126) {
        out.push_back(static_cast<uint8_t>(mask | length));
    } else if (form != kSixtyFour && length <= 0xFFFF) {
        out.push_back(mask | 126);
        // The high byte goes first: 300 is 0x012C and is written as 01 2C.
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
    } else {
        out.push_back(mask | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
    }
    // The four-byte masking key stands between the length and the payload.
    if (masked) out.insert(out.end(), {0, 0, 0, 0});
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A header alone that declares length bytes with the 64-bit form.
Bytes header64(int opcode, uint64_t length) {
    // No payload follows, so a test can declare a huge length without needing the memory. 2^40 is
    // written as 00 00 01 00 00 00 00 00.
    Bytes out = {static_cast<uint8_t>(0x80 | opcode), 127};
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
    return out;
}

// The input must not be empty, as pop_back needs a byte to remove.
Bytes truncated(Bytes bytes) {
    bytes.pop_back();
    return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// What one event said, copied out of the parser.
struct Seen {
    Kind kind;
    bool text;
    std::string payload;  // Message, Ping, Pong, Close reason
    uint64_t length;      // Dropped
    int code;             // Close
    std::string error;

    // All fields count, also those that a kind does not use. The helpers below and read() must
    // therefore leave the same zero or empty value in them.
    bool operator==(const Seen& other) const {
        return kind == other.kind && text == other.text && payload == other.payload &&
               length == other.length && code == other.code && error == other.error;
    }
};

// Used by the test framework to print a mismatch. It gives the payload's size and not its bytes,
// which can be 70000.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "{kind " << static_cast<int>(s.kind) << ", text " << s.text << ", "
               << s.payload.size() << " bytes, length " << s.length << ", code " << s.code
               << ", error '" << s.error << "'}";
}

Seen message(const std::string& payload, bool text = false) {
    return {Kind::Message, text, payload, 0, 0, ""};
}
Seen control(Kind kind, const std::string& payload, int code = 0) {
    return {kind, false, payload, 0, code, ""};
}
Seen dropped(uint64_t length) { return {Kind::Dropped, false, "", length, 0, ""}; }
Seen error(const char* why) { return {Kind::Error, false, "", 0, 0, why}; }

// Feeds the input in pieces cut at the given offsets; stops at an error.
std::vector<Seen> read(const Bytes& input, const std::vector<size_t>& cuts, size_t limit) {
    // One parser reads all the pieces, so whatever spans a cut depends on the state it keeps
    // between calls.
    WebSocketFrameParser parser(limit);
    std::vector<Seen> seen;
    size_t start = 0;
    // The cuts must ascend and lie within the input. Its size is added as the last end, so no cuts
    // at all means one single piece.
    std::vector<size_t> ends = cuts;
    ends.push_back(input.size());
    for (size_t end : ends) {
        // Each piece is a copy that is gone before the next one is read. A message spread over
        // several must therefore come from storage of the parser's own.
        Bytes piece(input.begin() + start, input.begin() + end);
        start = end;
        const uint8_t* data = piece.data();
        size_t length = piece.size();
        for (;;) {
            // next() moves data forward and lowers length by what it has used, so calling it again
            // continues with the rest. One piece can give several events.
            WebSocketFrameParser::Event e = parser.next(data, length);
            if (e.kind == Kind::NeedMore) break;
            // error is null for events without one, and a std::string must not be made from null.
            Seen s{e.kind, e.text, "", 0, 0, e.error != nullptr ? e.error : ""};
            if (e.kind == Kind::Dropped) s.length = e.length;
            // For a Close, data holds only the reason; the code before it comes separately in
            // closeCode.
            if (e.kind == Kind::Message || e.kind == Kind::Ping || e.kind == Kind::Pong ||
                e.kind == Kind::Close)
                s.payload.assign(reinterpret_cast<const char*>(e.data), e.length);
            if (e.kind == Kind::Close) s.code = e.closeCode;
            seen.push_back(s);
            // Returns before the length check below, since an error may leave bytes unread.
            if (e.kind == Kind::Error) return seen;
        }
        // NeedMore means that the piece is used up: the parser keeps a partial frame itself and
        // the caller never has to offer it again. This holds for bytes after a Close too.
        EXPECT_EQ(length, 0u);
    }
    return seen;
}

}  // namespace

// Every case read in one piece, byte by byte, and cut in two at every
// offset (a few offsets for the long ones) gives the same events.
TEST(WebSocketFrameParser, FramesTable) {
    // 70000 does not fit in 16 bits and so takes the 64-bit length, while 300 takes the 16-bit
    // one.
    const std::string big(70000, 'b');
    const std::string mid(300, 'm');
    struct Case {
        const char* name;
        Bytes input;
        // Empty where the input stops before any frame is complete: the parser then just waits,
        // without an error.
        std::vector<Seen> expected;
        size_t limit;
    };
    const size_t kLimit = WebSocketFrameParser::kDefaultMessageLimit;
    // The limit counts a message's payload over all its fragments. With a limit of 10, fragments
    // of 6 and 6 bytes each fit alone but make 12, reported as one Dropped after the last; the
    // ping between them comes out first. In a close frame the first two bytes are the code, so 03
    // E8 is 1000, and an empty one is reported as 1005.
    const Case cases[] = {
        {"text", frame(true, 1, "hello"), {message("hello", true)}, kLimit},
        {"binary with a 16-bit length", frame(true, 2, mid), {message(mid)}, kLimit},
        {"binary with a 64-bit length", frame(true, 2, big), {message(big)}, kLimit},
        {"short payload in the 64-bit form", frame(true, 2, "abc", kSixtyFour), {message("abc")},
         kLimit},
        {"empty message", frame(true, 2, ""), {message("")}, kLimit},
        {"two messages in a row", join({frame(true, 1, "{}"), frame(true, 2, "xy")}),
         {message("{}", true), message("xy")}, kLimit},
        {"fragmented with continuations",
         join({frame(false, 1, "ab"), frame(false, 0, "cd"), frame(true, 0, "ef")}),
         {message("abcdef", true)}, kLimit},
        {"fragments with empty ends",
         join({frame(false, 2, ""), frame(false, 0, mid), frame(true, 0, "")}), {message(mid)},
         kLimit},
        {"control frames inside a fragmented message",
         join({frame(false, 2, "12"), frame(true, 9, "p"), frame(false, 0, "34"),
               frame(true, 10, "q"), frame(true, 0, "56")}),
         {control(Kind::Ping, "p"), control(Kind::Pong, "q"), message("123456")}, kLimit},
        {"ping and pong", join({frame(true, 9, "are you there"), frame(true, 10, "")}),
         {control(Kind::Ping, "are you there"), control(Kind::Pong, "")}, kLimit},
        {"close with code and reason, later bytes ignored",
         join({frame(true, 8, std::string("\x03\xe8", 2) + "bye"), frame(true, 2, "late")}),
         {control(Kind::Close, "bye", 1000)}, kLimit},
        {"close without a code", frame(true, 8, ""), {control(Kind::Close, "", 1005)}, kLimit},
        {"message at the limit", frame(true, 2, std::string(10, 'x')),
         {message(std::string(10, 'x'))}, 10},
        {"message past the limit is dropped, reading goes on",
         join({frame(true, 2, std::string(11, 'x')), frame(true, 1, "ok")}),
         {dropped(11), message("ok", true)}, 10},
        {"fragments past the limit are dropped whole",
         join({frame(false, 2, "123456"), frame(true, 9, ""), frame(true, 0, "789012"),
               frame(true, 2, "ok")}),
         {control(Kind::Ping, ""), dropped(12), message("ok")}, 10},
        {"huge 64-bit length is skipped, not stored", header64(2, uint64_t(1) << 40), {}, kLimit},
        {"length past 2^63", header64(2, uint64_t(1) << 63), {error("frame length past 2^63")},
         kLimit},
        {"masked frame from the server", frame(true, 2, "abc", kShortest, true),
         {error("masked frame from the server")}, kLimit},
        {"reserved bit", frame(true, 2, "abc", kShortest, false, 0x40),
         {error("reserved bits set")}, kLimit},
        {"unknown opcode", frame(true, 3, "abc"), {error("unknown opcode")}, kLimit},
        {"long ping", frame(true, 9, std::string(126, 'p')),
         {error("control frame longer than 125 bytes")}, kLimit},
        {"fragmented ping", frame(false, 9, "p"), {error("fragmented control frame")}, kLimit},
        {"continuation without a message", frame(true, 0, "abc"),
         {error("continuation frame without a message")}, kLimit},
        {"new message inside a fragmented one", join({frame(false, 1, "ab"), frame(true, 1, "cd")}),
         {error("new message inside a fragmented one")}, kLimit},
        {"close of one byte", frame(true, 8, "x"), {error("close frame of one byte")}, kLimit},
        {"truncated header", Bytes{0x82}, {}, kLimit},
        {"truncated 64-bit length", Bytes{0x82, 127, 0, 0, 0}, {}, kLimit},
        {"truncated payload", truncated(frame(true, 2, mid)), {}, kLimit},
        {"message then a truncated one", join({frame(true, 2, "a"), Bytes{0x81, 5, 'h', 'e'}}),
         {message("a")}, kLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.input, {}, c.limit), c.expected);
        std::vector<size_t> everyByte;
        // The offsets run from 1 to size - 1, which makes every piece one byte long.
        for (size_t i = 1; i < c.input.size(); ++i) everyByte.push_back(i);
        if (c.input.size() < 1000) {
            EXPECT_EQ(read(c.input, everyByte, c.limit), c.expected);
        }
        // The 64-bit binary case has 10 header bytes and 70000 of payload; 70010 / 37 gives a step
        // of 1892, so 38 cuts instead of 70009. The division is only reached from 400 bytes on, so
        // the step is never 0.
        size_t step = c.input.size() < 400 ? 1 : c.input.size() / 37;
        for (size_t cut = 1; cut < c.input.size(); cut += step) {
            SCOPED_TRACE(cut);
            EXPECT_EQ(read(c.input, {cut}, c.limit), c.expected);
        }
    }
}

// A message whole in its piece is handed out where it lies; one spread
// over pieces comes from the parser's own buffer, whole.
TEST(WebSocketFrameParser, WholeMessageIsNotCopied) {
    Bytes input = join({frame(true, 2, "first"), frame(true, 2, std::string(1000, 's'))});
    WebSocketFrameParser parser;
    const uint8_t* data = input.data();
    // The first frame takes 7 bytes, 2 of header and 5 of payload. That leaves 593 for the second:
    // its 4 header bytes and 589 of its 1000 payload bytes.
    size_t length = 600;  // the second message is cut
    WebSocketFrameParser::Event e = parser.next(data, length);
    ASSERT_EQ(e.kind, Kind::Message);
    // Just behind the two header bytes, in the test's own buffer: the payload was not copied.
    EXPECT_EQ(e.data, input.data() + 2);
    EXPECT_EQ(e.length, 5u);
    EXPECT_EQ(parser.next(data, length).kind, Kind::NeedMore);
    EXPECT_EQ(length, 0u);
    // The remaining 411 bytes. data is not set again, because the calls above have already moved
    // it on by 600.
    length = input.size() - 600;
    e = parser.next(data, length);
    ASSERT_EQ(e.kind, Kind::Message);
    // The payload's two parts came in different calls, so the pointer must lie outside the input,
    // even though the bytes happen to be adjacent there.
    EXPECT_TRUE(e.data < input.data() || e.data >= input.data() + input.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data), e.length), std::string(1000, 's'));
}

// After a protocol error nothing more is read.
TEST(WebSocketFrameParser, ErrorStays) {
    Bytes input = join({frame(true, 3, ""), frame(true, 2, "after")});
    WebSocketFrameParser parser;
    const uint8_t* data = input.data();
    size_t length = input.size();
    EXPECT_EQ(parser.next(data, length).kind, Kind::Error);
    // A valid frame in a fresh buffer, so a second error can come only from what the parser
    // remembers and not from the bytes.
    Bytes good = frame(true, 2, "good");
    data = good.data();
    length = good.size();
    WebSocketFrameParser::Event e = parser.next(data, length);
    EXPECT_EQ(e.kind, Kind::Error);
    // The text is still that of the first error.
    EXPECT_STREQ(e.error, "unknown opcode");
}
