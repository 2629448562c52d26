#include "client/KS_CURL_Event_Handler.h"

#include <ace/Reactor.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "client/KS_CURL_Result_Handler.h"
#include "impl/RunReporting.h"
#include "client/ka_client_ini.h"
#include "impl/net/NetUtils.h"
#include "ks_player.h"
#include "ks_common.h"

namespace {

std::atomic<KS_CURL_Event_Handler*> gInstance{nullptr};

// Timer argument of libcurl's own timer (any other argument is an easy handle to add).
const char kEngineTimer = 0;

KS_CURL_Result_Handler* handlerOf(CURL* easy) {
    char* handler = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &handler);
    return reinterpret_cast<KS_CURL_Result_Handler*>(handler);
}

}  // namespace

KS_CURL_Event_Handler::KS_CURL_Event_Handler(ACE_Reactor* reactor)
    : reactor_(reactor), multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    gInstance.store(this);
}

KS_CURL_Event_Handler::~KS_CURL_Event_Handler() {
    gInstance.store(nullptr);
    std::set<CURL*> left;
    {
        std::lock_guard<std::mutex> lock(transfersMutex_);
        left.swap(transfers_);
        added_.clear();
    }
    for (CURL* easy : left) {
        curl_multi_remove_handle(multi_, easy);
        delete handlerOf(easy);
    }
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    // The reactor goes after this object: nothing of ours may stay in it (a hand-over not yet
    // run, libcurl's timer, a socket libcurl did not give up), since closing the reactor would
    // call this object.
    if (reactor_ != nullptr) {
        reactor_->cancel_timer(this);
        for (const auto& watched : masks_)
            reactor_->remove_handler(watched.first, watched.second | ACE_Event_Handler::DONT_CALL);
    }
    masks_.clear();
    timerId_ = -1;
}

KS_CURL_Event_Handler* KS_CURL_Event_Handler::instance() { return gInstance.load(); }

bool KS_CURL_Event_Handler::addHandle(CURL* easy) {
    // The event loop could not open, or this is a child of fork(), which has no reactor thread
    // and shares the parent's transfers.
    if (reactor_ == nullptr || ka_client_ini::reactor() != reactor_) return false;
    {
        std::lock_guard<std::mutex> lock(transfersMutex_);
        transfers_.insert(easy);
    }
    if (reactor_->schedule_timer(this, easy, ACE_Time_Value::zero) != -1) return true;
    std::lock_guard<std::mutex> lock(transfersMutex_);
    transfers_.erase(easy);
    return false;
}

int KS_CURL_Event_Handler::handle_timeout(const ACE_Time_Value&, const void* argument) {
    if (argument == &kEngineTimer) {
        timerId_ = -1;  // one-shot: it has fired
        runEngine(CURL_SOCKET_TIMEOUT, 0);
        return 0;
    }
    CURL* easy = const_cast<CURL*>(static_cast<const CURL*>(argument));
    if (handlerOf(easy)->abandoned()) {
        end(easy, ks_result_new(KS_RESULT_FAILURE, "The request was given up by its caller"));
        return 0;
    }
    CURLMcode added = curl_multi_add_handle(multi_, easy);
    if (added == CURLM_OK) {
        std::lock_guard<std::mutex> lock(transfersMutex_);
        added_.insert(easy);
    } else {
        // Never added, so libcurl will not report it: fail it here.
        std::fprintf(stderr, "E: curl_multi_add_handle: %s\n", curl_multi_strerror(added));
        {
            std::lock_guard<std::mutex> lock(transfersMutex_);
            transfers_.erase(easy);
        }
        KS_CURL_Result_Handler* handler = handlerOf(easy);
        handler->deliver(ks_result_new(KS_RESULT_FAILURE, curl_multi_strerror(added)));
        delete handler;
    }
    return 0;  // the add asks for libcurl's timer, which runs the engine
}

int KS_CURL_Event_Handler::handle_input(ACE_HANDLE socket) {
    runEngine(socket, CURL_CSELECT_IN);
    return 0;  // registrations change only through libcurl's socket callback
}

int KS_CURL_Event_Handler::handle_output(ACE_HANDLE socket) {
    runEngine(socket, CURL_CSELECT_OUT);
    return 0;
}

void KS_CURL_Event_Handler::runEngine(curl_socket_t socket, int events) {
    int running = 0;
    CURLMcode code = curl_multi_socket_action(multi_, socket, events, &running);
    if (code != CURLM_OK) std::fprintf(stderr, "E: curl_multi_socket_action: %s\n", curl_multi_strerror(code));
    handleCurlMulti();
    endUnwatchable();
}

void KS_CURL_Event_Handler::end(CURL* easy, ks_result_t* outcome) {
    {
        std::lock_guard<std::mutex> lock(transfersMutex_);
        if (transfers_.erase(easy) == 0) {
            ks_result_free(outcome);
            return;  // already collected
        }
        added_.erase(easy);
    }
    curl_multi_remove_handle(multi_, easy);
    KS_CURL_Result_Handler* handler = handlerOf(easy);
    handler->deliver(outcome);
    delete handler;  // the easy handle goes back to its pool
}

void KS_CURL_Event_Handler::endUnwatchable() {
    while (!unwatchable_.empty()) {
        std::pair<CURL*, curl_socket_t> doomed = unwatchable_.back();
        unwatchable_.pop_back();
        char message[96];
        std::snprintf(message, sizeof message, "The event loop cannot watch socket %d",
                      static_cast<int>(doomed.second));
        end(doomed.first, ks_result_new(KS_RESULT_FAILURE, message));
    }
}

void KS_CURL_Event_Handler::endAbandoned() {
    if (ending_) return;  // a delivery below released another result
    ending_ = true;
    std::vector<CURL*> abandoned;
    {
        std::lock_guard<std::mutex> lock(transfersMutex_);
        for (CURL* easy : added_)
            if (handlerOf(easy)->abandoned()) abandoned.push_back(easy);
    }
    for (CURL* easy : abandoned)
        end(easy, ks_result_new(KS_RESULT_FAILURE, "The request was given up by its caller"));
    ending_ = false;
}

void KS_CURL_Event_Handler::handleCurlMulti() {
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &pending)) {
        if (message->msg != CURLMSG_DONE) {
            std::fprintf(stderr, "E: CURLMsg (%d)\n", static_cast<int>(message->msg));
            continue;
        }
        CURL* easy = message->easy_handle;
        CURLcode code = message->data.result;  // message is invalid once the handle is removed
        {
            // Whoever takes the transfer out of the table owns its end: a delivery may
            // release other results and so end other transfers (or this one) through end().
            std::lock_guard<std::mutex> lock(transfersMutex_);
            if (transfers_.erase(easy) == 0) continue;  // already ended
            added_.erase(easy);
        }
        curl_multi_remove_handle(multi_, easy);
        KS_CURL_Result_Handler* handler = handlerOf(easy);
        ks_result_t* result = nullptr;
        if (handler->tooLarge()) {
            char message[96];
            std::snprintf(message, sizeof message, "The answer is larger than %zu bytes",
                          kestrova::media::kMaxAnswerBytes);
            result = ks_result_new(KS_RESULT_FAILURE, message);
        } else {
            result = ks_result_new(code, curl_easy_strerror(code));
            // An answer the parser cannot take (no memory for its shape) fails this request
            // alone: nothing may end the reactor thread, which runs every request.
            if (code == CURLE_OK)
                kestrova::media::runReporting([&] { handler->parse(result); }, [&](const char* text) {
                    ks_result_set_error(result, KS_RESULT_FAILURE, "The answer could not be read: %s", text);
                });
        }
        handler->deliver(result);
        delete handler;  // the easy handle goes back to its pool
    }
}

int KS_CURL_Event_Handler::watch(CURL* easy, curl_socket_t socket, int what) {
    unsigned long wanted = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) wanted |= ACE_Event_Handler::READ_MASK;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) wanted |= ACE_Event_Handler::WRITE_MASK;
    auto known = masks_.find(socket);
    unsigned long current = known == masks_.end() ? 0 : known->second;
    unsigned long drop = current & ~wanted;
    unsigned long add = wanted & ~current;
    if (drop != 0) reactor_->remove_handler(socket, drop | ACE_Event_Handler::DONT_CALL);
    if (add != 0 && reactor_->register_handler(socket, this, add) == -1) {
        std::fprintf(stderr, "E: cannot watch socket %d\n", static_cast<int>(socket));
        if (current & ~drop) reactor_->remove_handler(socket, (current & ~drop) | ACE_Event_Handler::DONT_CALL);
        masks_.erase(socket);
        // Only this transfer fails (a -1 here would fail every transfer of the process); it is
        // ended once libcurl's call returns.
        if (easy != nullptr) unwatchable_.emplace_back(easy, socket);
        return 0;
    }
    if (wanted == 0)
        masks_.erase(socket);
    else
        masks_[socket] = wanted;
    return 0;
}

int KS_CURL_Event_Handler::onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void*) noexcept {
    // Nothing may be thrown through libcurl's C frames.
    try {
        return static_cast<KS_CURL_Event_Handler*>(self)->watch(easy, socket, what == CURL_POLL_REMOVE ? 0 : what);
    } catch (...) {
        return -1;
    }
}

int KS_CURL_Event_Handler::onTimer(CURLM*, long timeoutMs, void* argument) noexcept {
    KS_CURL_Event_Handler* self = static_cast<KS_CURL_Event_Handler*>(argument);
    if (self->timerId_ != -1) {
        self->reactor_->cancel_timer(self->timerId_);
        self->timerId_ = -1;
    }
    if (timeoutMs < 0) return 0;
    ACE_Time_Value delay(timeoutMs / 1000, (timeoutMs % 1000) * 1000);
    self->timerId_ = self->reactor_->schedule_timer(self, &kEngineTimer, delay);
    return self->timerId_ == -1 ? -1 : 0;
}
