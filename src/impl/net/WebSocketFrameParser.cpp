/*
 * Turns the byte stream from a WebSocket server into events, one per call of next, which moves the
 * caller's data and length past what it used. Each frame passes through a header state, where
 * startFrame checks it and prepares the message, and a payload state, after which endFrame builds
 * the event. Partial headers, payloads and fragmented messages are kept in members between calls,
 * so input may be cut anywhere. Errors and a close frame are final for the parser.
 */
#include "impl/net/WebSocketFrameParser.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestrova {
namespace media {

namespace {

enum Opcode {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

const int kNoStatusCode = 1005;
// The room a large message leaves behind for the next ones.
const size_t kKeptMessageBytes = 1024 * 1024;

bool isControl(int opcode) { return (opcode & 0x8) != 0; }

// The header's size from its first two bytes.
size_t headerSize(const uint8_t* header) {
    // The low seven bits give the length or announce a longer field: 126 adds two bytes, 127 adds
    // eight. A second byte of 0x7E thus means a header of 4 bytes.
    size_t size = 2;
    uint8_t length = header[1] & 0x7F;
    if (length == 126) size += 2;
    if (length == 127) size += 8;
    if (header[1] & 0x80) size += 4;
    return size;
}

}  // namespace

WebSocketFrameParser::WebSocketFrameParser(size_t messageLimit) : limit_(messageLimit) {}

// Only the pointer is stored, so why must outlive the parser; the callers pass string literals.
WebSocketFrameParser::Event WebSocketFrameParser::fail(const char* why) {
    error_ = why;
    Event event;
    event.kind = Kind::Error;
    event.error = why;
    return event;
}

WebSocketFrameParser::Event WebSocketFrameParser::next(const uint8_t*& data, size_t& length) {
    // An error repeats on each later call and leaves data and length alone, so a caller looping
    // until length is 0 must also stop on Error.
    if (error_ != nullptr) return fail(error_);
    if (closed_) {
        data += length;
        length = 0;
        return Event();
    }
    // A frame without payload is complete once its header is.
    while (length > 0 || (state_ == State::Payload && remaining_ == 0)) {
        if (state_ == State::Header) {
            const uint8_t* header;
            // A header that lies whole in the piece is read in place; header_ is used only when
            // the piece cuts it.
            if (headerLength_ == 0 && length >= 2 && length >= headerSize(data)) {
                header = data;
                size_t size = headerSize(data);
                data += size;
                length -= size;
            } else {
                // The full size is known only after two bytes, so gathering goes in two steps. If
                // a 4-byte header arrives one byte at a time, need is 2 for the first two calls
                // and 4 afterwards.
                size_t need = headerLength_ < 2 ? 2 : headerSize(header_);
                size_t take = std::min(need - headerLength_, length);
                memcpy(header_ + headerLength_, data, take);
                headerLength_ += take;
                data += take;
                length -= take;
                if (headerLength_ == 2) {
                    need = headerSize(header_);
                    take = std::min(need - headerLength_, length);
                    memcpy(header_ + headerLength_, data, take);
                    headerLength_ += take;
                    data += take;
                    length -= take;
                }
                if (headerLength_ < 2 || headerLength_ < headerSize(header_)) break;
                header = header_;
                headerLength_ = 0;
            }
            Event failure;
            if (!startFrame(header, failure)) return failure;
            state_ = State::Payload;
            continue;
        }

        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, length));
        if (isControl(opcode_)) {
            memcpy(control_ + controlLength_, data, take);
            controlLength_ += take;
        } else if (!dropping_ && fin_ && message_.empty() && take == remaining_) {
            // The whole message lies in the piece: handed out where it is.
            Event event;
            event.kind = Kind::Message;
            event.text = messageText_;
            // Points into the caller's piece, so the event is good only while those bytes are.
            event.data = data;
            event.length = remaining_;
            data += take;
            length -= take;
            remaining_ = 0;
            state_ = State::Header;
            inMessage_ = false;
            return event;
        } else if (!dropping_) {
            message_.insert(message_.end(), data, data + take);
        }
        data += take;
        length -= take;
        remaining_ -= take;
        if (remaining_ > 0) break;
        state_ = State::Header;
        // A fragment that isn't the last yields no event; the loop goes on to the next header
        // while input remains.
        if (!isControl(opcode_) && !fin_) continue;
        return endFrame();
    }
    return Event();
}

bool WebSocketFrameParser::startFrame(const uint8_t* header, Event& event) {
    uint8_t first = header[0];
    uint8_t second = header[1];
    if ((first & 0x70) != 0) {
        event = fail("reserved bits set");
        return false;
    }
    if ((second & 0x80) != 0) {
        event = fail("masked frame from the server");
        return false;
    }
    uint64_t length = second & 0x7F;
    if (length == 126) {
        // Lengths are big-endian: the bytes 0x01 0x00 give 256.
        length = (uint64_t(header[2]) << 8) | header[3];
    } else if (length == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | header[2 + i];
        if ((length >> 63) != 0) {
            event = fail("frame length past 2^63");
            return false;
        }
    }
    int opcode = first & 0x0F;
    bool fin = (first & 0x80) != 0;
    switch (opcode) {
        case kContinuation:
            if (!inMessage_) {
                event = fail("continuation frame without a message");
                return false;
            }
            break;
        case kText:
        case kBinary:
            if (inMessage_) {
                event = fail("new message inside a fragmented one");
                return false;
            }
            inMessage_ = true;
            messageText_ = opcode == kText;
            dropping_ = false;
            messageLength_ = 0;
            // The old message is cleared here rather than in endFrame, because the event returned
            // there still points into message_.
            message_.clear();
            if (message_.capacity() > kKeptMessageBytes) message_.shrink_to_fit();
            break;
        case kClose:
        case kPing:
        case kPong:
            // Control frames may come between the fragments of a message, so this branch leaves
            // inMessage_, message_ and messageLength_ untouched.
            if (!fin) {
                event = fail("fragmented control frame");
                return false;
            }
            if (length > kMaxControlPayload) {
                event = fail("control frame longer than 125 bytes");
                return false;
            }
            controlLength_ = 0;
            break;
        default:
            event = fail("unknown opcode");
            return false;
    }
    // For a continuation this is not the message's type, which is why messageText_ keeps that from
    // the first frame.
    opcode_ = opcode;
    fin_ = fin;
    remaining_ = length;
    if (isControl(opcode)) return true;
    // Until dropping starts, messageLength_ never exceeds limit_, so the subtraction can't wrap,
    // while adding length could. With a limit of 1000 and 600 bytes announced so far, a fragment
    // of 500 exceeds the remaining 400 and the whole message is dropped. Its later frames are
    // still parsed and counted, which keeps the stream in step.
    if (!dropping_ && length > limit_ - messageLength_) {
        dropping_ = true;
        message_.clear();
        if (message_.capacity() > kKeptMessageBytes) message_.shrink_to_fit();
    }
    messageLength_ = length > std::numeric_limits<uint64_t>::max() - messageLength_
                         ? std::numeric_limits<uint64_t>::max()
                         : messageLength_ + length;
    // A message of one frame is stored in one go when it must be stored.
    if (!dropping_ && fin && messageLength_ == length) message_.reserve(length);
    return true;
}

// Runs once the payload of a control frame or of a message's last frame is complete.
WebSocketFrameParser::Event WebSocketFrameParser::endFrame() {
    Event event;
    switch (opcode_) {
        case kPing:
        case kPong:
            event.kind = opcode_ == kPing ? Kind::Ping : Kind::Pong;
            // control_ is filled again by the next control frame, so the payload must be used or
            // copied before then.
            event.data = control_;
            event.length = controlLength_;
            return event;
        case kClose:
            // A close payload is either empty or starts with a two-byte code, so one byte alone is
            // an error.
            if (controlLength_ == 1) return fail("close frame of one byte");
            closed_ = true;
            event.kind = Kind::Close;
            // The bytes 0x03 0xE8 give code 1000; the text behind them becomes the event's data.
            event.closeCode =
                controlLength_ >= 2 ? (int(control_[0]) << 8) | control_[1] : kNoStatusCode;
            event.data = control_ + (controlLength_ >= 2 ? 2 : 0);
            event.length = controlLength_ >= 2 ? controlLength_ - 2 : 0;
            return event;
        default:
            break;
    }
    inMessage_ = false;
    if (dropping_) {
        dropping_ = false;
        event.kind = Kind::Dropped;
        // The announced length of all the message's frames, including any stored before the limit
        // was passed; data is not set.
        event.length = messageLength_;
        return event;
    }
    event.kind = Kind::Message;
    event.text = messageText_;
    event.data = message_.data();
    event.length = message_.size();
    return event;
}

}  // namespace media
}  // namespace kestrova
