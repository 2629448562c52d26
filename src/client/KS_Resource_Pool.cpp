#include "client/KS_Resource_Pool.h"

#include <curl/curl.h>

void* KS_Resource_Traits<void>::create() { return curl_easy_init(); }

void KS_Resource_Traits<void>::reset(void* handle) { curl_easy_reset(handle); }

void KS_Resource_Traits<void>::destroy(void* handle) { curl_easy_cleanup(handle); }
