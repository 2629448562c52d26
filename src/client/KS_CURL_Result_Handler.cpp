#include "client/KS_CURL_Result_Handler.h"

#include <new>

#include "impl/net/NetUtils.h"

KS_CURL_Result_Handler::KS_CURL_Result_Handler(const KS_Asynch_Result_Ref& result,
                                               const KS_Asynch_Result_Ref* watched)
    : result_(result), watched_(watched != nullptr ? *watched : result) {}

KS_CURL_Result_Handler::~KS_CURL_Result_Handler() = default;

bool KS_CURL_Result_Handler::append(const char* data, size_t size) noexcept {
    if (tooLarge_ || size > kestrova::media::kMaxAnswerBytes - answer_.size()) {
        tooLarge_ = true;
        return false;
    }
    try {
        answer_.append(data, size);
    } catch (const std::bad_alloc&) {
        tooLarge_ = true;
        return false;
    }
    return true;
}
