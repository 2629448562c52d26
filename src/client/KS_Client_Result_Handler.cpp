/*
 * Gathers header facts while an answer arrives, then passes them on with the body for parsing.
 * header() sizes the answer's buffer through expect() and stores the status line; parse() later
 * adds what the easy handle recorded, so resource_ must still hold that handle.
 */
#include "client/KS_Client_Result_Handler.h"

#include <curl/curl.h>
#include <strings.h>

KS_Client_Result_Handler::KS_Client_Result_Handler(const ks_client_context_ref& context,
                                                   const KS_Resource<void>& resource,
                                                   const KS_Asynch_Result_Ref& result, KS_Answer_Shape shape,
                                                   const KS_Asynch_Result_Ref* watched)
    : KS_CURL_Result_Handler(result, watched), context_(context), resource_(resource), shape_(shape) {}

KS_Client_Result_Handler::~KS_Client_Result_Handler() = default;

void KS_Client_Result_Handler::header(const char* line, size_t length) {
    static const char kLength[] = "content-length:";
    constexpr size_t kLengthSize = sizeof kLength - 1;
    if (length > kLengthSize && strncasecmp(line, kLength, kLengthSize) == 0) {
        // Digits only, and no more of them than a length within the cap can have.
        size_t at = kLengthSize, value = 0, digits = 0;
        while (at < length && (line[at] == ' ' || line[at] == '\t')) ++at;
        // Stopping at 12 digits keeps value below 10^12; a thirteenth stays unread, so the end
        // check below fails.
        for (; at < length && line[at] >= '0' && line[at] <= '9' && digits < 12; ++at, ++digits)
            value = value * 10 + static_cast<size_t>(line[at] - '0');
        while (at < length && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r' || line[at] == '\n')) ++at;
        // "Content-Length: 42\r\n" reserves 42 bytes; "42, 42" stops at the comma and reserves
        // nothing.
        if (digits > 0 && at == length) expect(value);
        return;
    }
    // libcurl's header lines have no terminating null, so the length test must precede the
    // five-character compare.
    if (length < 5 || std::string::traits_type::compare(line, "HTTP/", 5) != 0) return;
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    statusLine_.assign(line, length < 256 ? length : 256);
}

void KS_Client_Result_Handler::parse(ks_result_t* result) {
    const char* url = nullptr;
    const char* contentType = nullptr;
    long status = 0;
    curl_easy_getinfo(resource_.get(), CURLINFO_EFFECTIVE_URL, &url);
    // Stays null when the answer had no Content-Type; the string belongs to the easy handle.
    curl_easy_getinfo(resource_.get(), CURLINFO_CONTENT_TYPE, &contentType);
    curl_easy_getinfo(resource_.get(), CURLINFO_RESPONSE_CODE, &status);
    KS_Answer_Parser::parse(shape_, url, contentType, status, statusLine_.c_str(), answer(), result);
}
