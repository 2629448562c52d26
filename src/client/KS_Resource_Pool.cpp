#include "client/KS_Resource_Pool.h"

#include <curl/curl.h>

void* KS_Resource_Traits<void>::create() { return curl_easy_init(); }

namespace {

// The cookie-file names a transfer asked for are read (and released) only when it starts;
// neither a reset nor libcurl's clean-up releases those of a transfer that never started.
void dropCookieFiles(void* handle) { curl_easy_setopt(handle, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr)); }

}  // namespace

void KS_Resource_Traits<void>::reset(void* handle) {
    dropCookieFiles(handle);
    curl_easy_reset(handle);
}

void KS_Resource_Traits<void>::destroy(void* handle) {
    dropCookieFiles(handle);
    curl_easy_cleanup(handle);
}
