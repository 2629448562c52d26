#pragma once
// Reads the frames that a WebSocket server sends a client (RFC 6455) from
// the bytes of the connection, in whatever pieces they arrive, and hands
// out whole messages and control frames. A message that arrives in one
// frame within one piece is handed out where it lies; the frames of a
// message that is fragmented, or spread over pieces, are joined in a
// buffer of the parser's own, up to the message limit: a larger message is
// skipped (never stored) and reported as dropped. Control frames may come
// between the frames of a fragmented message. A frame that breaks the
// protocol (masked, reserved bits, an unknown opcode, a fragmented or long
// control frame, a continuation out of place, a length past 2^63) ends the
// reading: every later call repeats the error. Text is not checked for
// UTF-8. One thread at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova {
namespace media {

class WebSocketFrameParser {
public:
    static const size_t kDefaultMessageLimit = 8 * 1024 * 1024;
    static const size_t kMaxControlPayload = 125;

    enum class Kind {
        NeedMore,  // the piece is used up without completing anything
        Message,   // a whole text or binary message
        Dropped,   // a message longer than the limit ended; length: its bytes
        Ping,
        Pong,
        Close,     // closeCode (1005 when the frame has none), the reason in data
        Error,     // error: why; nothing is read any more
    };

    struct Event {
        Kind kind = Kind::NeedMore;
        bool text = false;  // Message: its first frame was a text frame
        // Message, Ping, Pong, Close: the payload (Close: the reason after
        // the code). Valid until the next call, and, for a message handed
        // out where it lies, while the piece is.
        const uint8_t* data = nullptr;
        uint64_t length = 0;
        int closeCode = 0;
        const char* error = nullptr;
    };

    explicit WebSocketFrameParser(size_t messageLimit = kDefaultMessageLimit);

    // Reads from the piece at data (length bytes) up to the next event, and
    // moves data and length past the bytes it used. NeedMore once the piece
    // is used up; call again with the same piece until then.
    Event next(const uint8_t*& data, size_t& length);

    // After a Close: later bytes are ignored.
    bool closed() const { return closed_; }

private:
    enum class State { Header, Payload };

    Event fail(const char* why);
    // The header in header_ (headerLength_ bytes, complete) is read.
    bool startFrame(const uint8_t* header, Event& event);
    Event endFrame();

    size_t limit_;
    State state_ = State::Header;
    uint8_t header_[14];
    size_t headerLength_ = 0;
    // The frame being read.
    int opcode_ = 0;
    bool fin_ = false;
    uint64_t remaining_ = 0;
    // The message being read (its data frames so far).
    bool inMessage_ = false;
    bool messageText_ = false;
    bool dropping_ = false;
    uint64_t messageLength_ = 0;
    std::vector<uint8_t> message_;
    // A control frame's payload.
    uint8_t control_[kMaxControlPayload];
    size_t controlLength_ = 0;
    const char* error_ = nullptr;
    bool closed_ = false;
};

}  // namespace media
}  // namespace kestrova
