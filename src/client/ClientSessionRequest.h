#pragma once
// The steps every request of the client session shares: no client gives
// 10100 "User is not authenticated"; the result is awaited for the session's
// time-out (-1 "Timeout occured" without one); code and message are copied,
// the answer's data read when present, and the result is always released.
// Used by ClientSession's operations on the thread that calls them.

#include <string>

#include "client/ClientSessionState.h"
#include "ks_client.h"
#include "client/ks_blocks.h"
#include "ks_player.h"

namespace kestrova {
namespace client {

// What an answer's block is, checked before it is read as the shape promises: a nested list, an
// integer, or a text (neither of those; NULL counts as an empty text).
inline bool isText(const char* block) { return !ks_block_is_int(block) && !ks_block_is_kv_list(block); }

// A text of an answer list; NULL, and a block that is no text, read as empty.
inline std::string text(const char* value) {
    return value == nullptr || !isText(value) ? std::string() : std::string(value);
}

// The pairs of an answer list (NULL-terminated; NULL, or a block that is no list, is empty).
template <class Visit>
void forEachPair(void* list, Visit visit) {
    if (!ks_block_is_kv_list(list)) return;
    for (ks_kv_t** pair = static_cast<ks_kv_t**>(list); *pair != nullptr; ++pair) visit(**pair);
}

// The first pair of an answer list, or NULL.
inline const ks_kv_t* firstPair(void* list) {
    return ks_block_is_kv_list(list) ? static_cast<ks_kv_t**>(list)[0] : nullptr;
}

template <class Issue, class Read>
void runRequest(ClientSessionState& state, OperationResult& result, Issue issue, Read read) {
    if (state.client == nullptr) {
        result = OperationResult{KS_RESULT_FAILURE, "User is not authenticated"};
        return;
    }
    ks_asynch_result_t* pending = issue(state.client);
    const ks_result_t* answer =
        pending == nullptr ? nullptr : ks_asynch_result_wait(pending, state.timeoutMs);
    if (answer == nullptr) {
        result = OperationResult{-1, "Timeout occured"};
    } else {
        result.code = answer->code;
        result.message = text(answer->message);
        if (answer->data != nullptr) read(answer->data);
    }
    if (pending != nullptr) ks_asynch_result_free(pending);
}

}  // namespace client
}  // namespace kestrova
