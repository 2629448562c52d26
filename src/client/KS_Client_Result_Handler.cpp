#include "client/KS_Client_Result_Handler.h"

#include <curl/curl.h>

#include "client/KS_Answer_Parser.h"

KS_Client_Result_Handler::KS_Client_Result_Handler(const ks_client_context_ref& context,
                                                   const KS_Resource<void>& resource,
                                                   const KS_Asynch_Result_Ref& result)
    : KS_CURL_Result_Handler(result), context_(context), resource_(resource) {}

KS_Client_Result_Handler::~KS_Client_Result_Handler() = default;

void KS_Client_Result_Handler::parse(ks_result_t* result) {
    const char* url = nullptr;
    const char* contentType = nullptr;
    curl_easy_getinfo(resource_.get(), CURLINFO_EFFECTIVE_URL, &url);
    curl_easy_getinfo(resource_.get(), CURLINFO_CONTENT_TYPE, &contentType);
    KS_Answer_Parser::parse(url, contentType, answer(), result);
}
