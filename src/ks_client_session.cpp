// The process-wide session texts that every REST request sends as cookies.
#include <mutex>
#include <string>

#include "ks_client.h"
#include "ks_client_internal.h"
#include "ks_player.h"

namespace {

struct SessionTexts {
    std::mutex mutex;
    std::string sessionId;
    std::string token;
};

// The start-up unit asks for the texts before it starts the reactor thread, so they are built
// first and go after that thread has been joined (at exit, or when a host unloads the
// library): the thread may submit requests until then, and nothing is left on the heap.
SessionTexts& texts() {
    static SessionTexts shared;
    return shared;
}

// A cookie value must not end the header line it goes into, add a cookie (";") or a list item
// (","): control characters, ";" and "," are refused.
bool validCookieValue(const char* text) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c)
        if (*c < 0x20 || *c == 0x7F || *c == ';' || *c == ',') return false;
    return true;
}

}  // namespace

int ks_client_set_session(const char* session_id, const char* token) {
    if (session_id == nullptr) session_id = "";
    if (token == nullptr) token = "";
    if (!validCookieValue(session_id) || !validCookieValue(token)) return KS_RESULT_FAILURE;
    SessionTexts& shared = texts();
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.sessionId = session_id;
    shared.token = token;
    return 0;
}

void ks_client_session(std::string* session_id, std::string* token) {
    SessionTexts& shared = texts();
    std::lock_guard<std::mutex> lock(shared.mutex);
    *session_id = shared.sessionId;
    *token = shared.token;
}
