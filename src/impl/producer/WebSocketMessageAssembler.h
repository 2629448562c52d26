#pragma once
// Joins the pieces in which the WebSocket library hands over a received
// message (it splits large messages and delivers each fragment of a
// fragmented one) back into the whole message. A message larger than the
// limit is dropped whole. Used on the producer's open thread only.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova {
namespace media {

class WebSocketMessageAssembler {
public:
    static const size_t kDefaultLimit = 8 * 1024 * 1024;

    enum class Result {
        Partial,   // more pieces follow
        Complete,  // message() holds the whole message
        Dropped,   // the message went past the limit; it ended with this piece
    };

    explicit WebSocketMessageAssembler(size_t limit = kDefaultLimit) : limit_(limit) {}

    // One piece; `final` when it ends its message. A message that arrives in
    // one piece is not copied: message() then points at the piece itself.
    Result add(const uint8_t* data, size_t length, bool final);

    const uint8_t* message() const { return message_; }
    size_t messageLength() const { return messageLength_; }
    // Bytes of the message being dropped (the last Dropped one, once ended).
    size_t droppedLength() const { return droppedLength_; }

private:
    size_t limit_;
    std::vector<uint8_t> pending_;
    bool overLimit_ = false;
    bool complete_ = false;  // pending_ holds the message handed out last
    size_t droppedLength_ = 0;
    const uint8_t* message_ = nullptr;
    size_t messageLength_ = 0;
};

}  // namespace media
}  // namespace kestrova
