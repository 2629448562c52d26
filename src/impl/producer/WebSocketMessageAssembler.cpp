/*
 * Gathers the pieces of a message in pending_ until the final one, and only counts the bytes of a
 * message that went past the limit.
 */
#include "impl/producer/WebSocketMessageAssembler.h"

namespace kestrova {
namespace media {

WebSocketMessageAssembler::Result WebSocketMessageAssembler::add(const uint8_t* data,
                                                                 size_t length, bool final) {
    message_ = nullptr;
    messageLength_ = 0;
    // The message handed out last lived in pending_, so it is cleared only now that a new one
    // begins.
    if (complete_) {
        pending_.clear();
        complete_ = false;
    }
    if (overLimit_) {
        droppedLength_ += length;
        if (!final) return Result::Partial;
        overLimit_ = false;
        return Result::Dropped;
    }
    // With a limit of 10, 6 bytes pending and 4 more still fit, while 5 more drop the message.
    if (pending_.size() + length > limit_) {
        droppedLength_ = pending_.size() + length;
        pending_.clear();
        pending_.shrink_to_fit();
        if (!final) {
            overLimit_ = true;
            return Result::Partial;
        }
        return Result::Dropped;
    }
    if (final && pending_.empty()) {
        message_ = data;
        messageLength_ = length;
        return Result::Complete;
    }
    if (length != 0) pending_.insert(pending_.end(), data, data + length);
    if (!final) return Result::Partial;
    // Handed out until the next piece arrives.
    message_ = pending_.data();
    messageLength_ = pending_.size();
    complete_ = true;
    return Result::Complete;
}

}  // namespace media
}  // namespace kestrova
