// The REST request path: client contexts and the building of one libcurl transfer (options,
// URL, session cookies, the session token from the context's cookie store) handed to the
// reactor thread's transfer engine.
#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <string>

#include "client/KS_Asynch_Delivery.h"
#include "client/KS_Asynch_Result.h"
#include "client/KS_CURL_Event_Handler.h"
#include "client/KS_Client_Result_Handler.h"
#include "client/ka_client_ini.h"
#include "client/ks_client_context.h"
#include "impl/net/NetUtils.h"
#include "ks_client.h"
#include "ks_client_internal.h"
#include "ks_player.h"

namespace {

std::mutex gTestCaMutex;
std::string gTestCaFile;  // "" for the system's bundle

std::string testCaFile() {
    std::lock_guard<std::mutex> lock(gTestCaMutex);
    return gTestCaFile;
}

std::string urlOf(const ks_client_config_t& config, const std::string& path) {
    std::string url = config.use_https ? "https://" : "http://";
    url += config.host;
    if (config.port != 0) url += ":" + std::to_string(config.port);
    return url + path;
}

std::string cookieText(const std::string& sessionId, const std::string& token) {
    std::string cookie;
    if (!sessionId.empty()) cookie = "PHPSESSID=" + sessionId;
    if (!token.empty()) cookie += (cookie.empty() ? "token=" : "; token=") + token;
    return cookie;
}

// libcurl's header callback; nothing may be thrown through libcurl's C frames.
size_t onHeader(char* line, size_t size, size_t count, void* handler) noexcept {
    try {
        static_cast<KS_Client_Result_Handler*>(handler)->header(line, size * count);
    } catch (...) {
        return 0;  // fails the transfer
    }
    return size * count;
}

bool storedToken(CURL* easy, std::string* token) {
    curl_slist* cookies = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) return false;
    bool found = false;
    for (curl_slist* line = cookies; line != nullptr && !found; line = line->next)
        found = ks_client_token_from_cookie_line(line->data, token);
    curl_slist_free_all(cookies);
    return found;
}

}  // namespace

void ks_client_set_test_ca_file(const char* path) {
    std::lock_guard<std::mutex> lock(gTestCaMutex);
    gTestCaFile = path != nullptr ? path : "";
}

std::string ks_client_escape(const std::string& text) {
    if (text.empty()) return "";
    char* escapedText = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    if (escapedText == nullptr) return "";
    std::string result = escapedText;
    curl_free(escapedText);
    return result;
}

ks_client_t* ks_client_context_new(const ks_client_config_t* config) {
    if (config == nullptr) return nullptr;
    return new ks_client_t(new ks_client_context(*config));
}

bool ks_client_pool_full(ks_client_t* client) { return client->get()->pool()->full(); }

size_t ks_client_write_callback(char* data, size_t size, size_t count, void* handler) {
    // A refused append (the answer would pass its cap) makes libcurl fail the transfer.
    return static_cast<KS_CURL_Result_Handler*>(handler)->append(data, size * count) ? size * count : 0;
}

bool ks_client_token_from_cookie_line(const char* line, std::string* token) {
    if (line == nullptr) return false;
    // Fields 0-4 must be there, field 5 is the name, the rest of the line the value.
    const char* field = line;
    for (int index = 0; index < 6; ++index) {
        const char* tab = std::strchr(field, '\t');
        if (tab == nullptr) return false;
        if (index == 5) {
            if (tab - field != 5 || std::strncmp(field, "token", 5) != 0) return false;
            *token = tab + 1;
            return true;
        }
        if (tab == field) return false;  // an empty field: not a cookie line
        field = tab + 1;
    }
    return false;
}

void ks_client_submit(ks_asynch_result_t* result, ks_client_t* client, const std::string& path,
                      const std::string& body, bool use_token, KS_Answer_Shape shape) {
    if (result == nullptr) return;
    ks_client_submit_for(result->result, nullptr, client, path, body, use_token, shape);
}

void ks_client_submit_for(const KS_Asynch_Result_Ref& result, const KS_Asynch_Result_Ref* watched,
                          ks_client_t* client, const std::string& path, const std::string& body, bool use_token,
                          KS_Answer_Shape shape) {
    if (client == nullptr) return;
    ks_client_context* context = client->get();
    KS_Client_Result_Handler* handler = nullptr;
    CURL* easy = nullptr;
    {
        // Handles come back only on the reactor thread: there a full pool cannot be waited for.
        KS_Resource<void> resource =
            context->pool()->take(ka_client_ini::onReactorThread() ? 0 : context->poolWaitMs());
        if (!resource.out()) {
            KS_Asynch_Delivery::post(
                result, ks_result_new(KS_RESULT_FAILURE, "All 16 transfer handles of the client are in use"));
            return;
        }
        easy = static_cast<CURL*>(resource.get());
        if (easy == nullptr) {
            KS_Asynch_Delivery::post(result, ks_result_new(KS_RESULT_FAILURE, "Cannot create a transfer handle"));
            return;
        }
        handler = new KS_Client_Result_Handler(*client, resource, result, shape, watched);
    }
    const ks_client_config_t& config = context->config();
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, ks_client_write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<KS_CURL_Result_Handler*>(handler));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, handler);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<KS_CURL_Result_Handler*>(handler));
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    if (config.timeout_s != 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(config.timeout_s));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kestrova::media::kMaxAnswerBytes));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Kestrova API Client/1.0");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl copies the text.
    std::string caFile = testCaFile();
    if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(easy, CURLOPT_SHARE, context->share());
    curl_easy_setopt(easy, CURLOPT_POST, 0L);

    std::string url = urlOf(config, path);
    std::string sessionId, sessionToken;
    ks_client_session(&sessionId, &sessionToken);
    std::string cookie = cookieText(sessionId, sessionToken);
    if (!cookie.empty()) curl_easy_setopt(easy, CURLOPT_COOKIE, cookie.c_str());

    // The stored token is the server's text: escaped like every other value.
    std::string token;
    bool haveToken = use_token && storedToken(easy, &token);
    if (haveToken) token = ks_client_escape(token);
    if (body.empty() && haveToken) url += (url.find('?') == std::string::npos ? "?token=" : "&token=") + token;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // A body is always posted; the token follows it when there is one.
    if (!body.empty()) {
        std::string post = haveToken ? body + "&token=" + token : body;
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, post.c_str());
    }
    KS_CURL_Event_Handler* engine = KS_CURL_Event_Handler::instance();
    if (engine == nullptr || !engine->addHandle(easy)) {
        // No event loop runs the transfer (it could not open, or the process is exiting).
        KS_Asynch_Delivery::post(result, ks_result_new(KS_RESULT_FAILURE, "The client's event loop is not running"));
        delete handler;
    }
}
