#pragma once
// Receives one transfer's answer: libcurl's write callback appends to it on the reactor thread,
// and when the transfer ends the transport calls parse (only after CURLE_OK), then deliver, then
// deletes the handler. Built on the submitting thread before the transfer is handed over;
// from then on used on the reactor thread only.
#include <cstddef>
#include <string>

#include "client/KS_Asynch_Result.h"

class KS_CURL_Result_Handler {
public:
    explicit KS_CURL_Result_Handler(const KS_Asynch_Result_Ref& result);
    virtual ~KS_CURL_Result_Handler();
    KS_CURL_Result_Handler(const KS_CURL_Result_Handler&) = delete;
    KS_CURL_Result_Handler& operator=(const KS_CURL_Result_Handler&) = delete;

    // Turns the answer into the result about to be delivered (code, message, data).
    virtual void parse(ks_result_t* result) = 0;

    void append(const char* data, size_t size) { answer_.append(data, size); }
    const std::string& answer() const { return answer_; }

    // Sets the transfer's asynchronous result (which takes ownership): waiters wake and
    // callbacks run, on this thread.
    void deliver(ks_result_t* result) { result_->set(result); }

private:
    KS_Asynch_Result_Ref result_;
    std::string answer_;
};
