#include "client/KS_CURL_Result_Handler.h"

#include <algorithm>
#include <new>

#include "impl/net/NetUtils.h"

using kestrova::media::kMaxAnswerBytes;

KS_CURL_Result_Handler::KS_CURL_Result_Handler(const KS_Asynch_Result_Ref& result,
                                               const KS_Asynch_Result_Ref* watched)
    : result_(result), watched_(watched != nullptr ? *watched : result) {}

KS_CURL_Result_Handler::~KS_CURL_Result_Handler() = default;

bool KS_CURL_Result_Handler::append(const char* data, size_t size) noexcept {
    if (tooLarge_ || size > kMaxAnswerBytes - answer_.size()) {
        tooLarge_ = true;
        return false;
    }
    try {
        size_t needed = answer_.size() + size;
        if (needed > answer_.capacity()) {
            // Doubling as std::string would, but never past the cap (its own growth would take
            // nearly twice the cap for an answer just past a power of two).
            size_t doubled = answer_.capacity() < kMaxAnswerBytes / 2 ? answer_.capacity() * 2 : kMaxAnswerBytes;
            grow(std::min(std::max(doubled, needed), kMaxAnswerBytes));
        }
        answer_.append(data, size);
    } catch (const std::bad_alloc&) {
        tooLarge_ = true;
        return false;
    }
    return true;
}

void KS_CURL_Result_Handler::grow(size_t capacity) {
    // A new text's reserve gives exactly what is asked; a grown one's may double instead.
    std::string grown;
    grown.reserve(capacity);
    grown.append(answer_);
    answer_.swap(grown);
}

void KS_CURL_Result_Handler::expect(size_t length) noexcept {
    if (length > kMaxAnswerBytes || length <= answer_.capacity()) return;
    try {
        grow(length);
    } catch (const std::bad_alloc&) {
        // The answer then grows as it comes; append reports what cannot be stored.
    }
}
