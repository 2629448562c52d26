#pragma once
// Receives one transfer's answer: libcurl's write callback appends to it on the reactor thread,
// and when the transfer ends the transport calls parse (only after CURLE_OK), then deliver, then
// deletes the handler. Built on the submitting thread before the transfer is handed over;
// from then on used on the reactor thread only.
//
// The answer is capped at kMaxAnswerBytes: an append past it (or one the memory cannot hold) is
// refused, which makes libcurl fail the transfer, and tooLarge() tells the transport why. The
// text never holds more room than the cap: without an announced length it grows by doubling,
// bounded by the cap.
// The handler also knows the result its caller waits on (its own, or for a request made on
// another request's behalf, that one's): once that caller has released it unset, the transfer
// is abandoned and the transport ends it.
#include <cstddef>
#include <string>

#include "client/KS_Asynch_Result.h"

class KS_CURL_Result_Handler {
public:
    // watched: the result whose release abandons this transfer (null: result itself; an empty
    // reference: none, the transfer runs to its end whoever lets go).
    KS_CURL_Result_Handler(const KS_Asynch_Result_Ref& result, const KS_Asynch_Result_Ref* watched = nullptr);
    virtual ~KS_CURL_Result_Handler();
    KS_CURL_Result_Handler(const KS_CURL_Result_Handler&) = delete;
    KS_CURL_Result_Handler& operator=(const KS_CURL_Result_Handler&) = delete;

    // Turns the answer into the result about to be delivered (code, message, data).
    virtual void parse(ks_result_t* result) = 0;

    // Appends to the answer; false (and tooLarge() from then on) when the answer would pass the
    // cap or cannot be stored. Never throws.
    bool append(const char* data, size_t size) noexcept;
    // The answer's announced length (Content-Length): the text is reserved at that size when
    // it is within the cap, so that an answer near the cap takes about the cap, not twice it.
    // A length past the cap reserves nothing (libcurl refuses such an answer by its length).
    void expect(size_t length) noexcept;
    bool tooLarge() const { return tooLarge_; }
    const std::string& answer() const { return answer_; }

    // Whether the caller released its result before the outcome came (reactor thread only).
    bool abandoned() const { return watched_.get() != nullptr && watched_->abandoned(); }

    // Sets the transfer's asynchronous result (which takes ownership): waiters wake and
    // callbacks run, on this thread.
    void deliver(ks_result_t* result) { result_->set(result); }

private:
    // Moves the answer into a text of exactly this capacity (at least its size).
    void grow(size_t capacity);

    KS_Asynch_Result_Ref result_;
    KS_Asynch_Result_Ref watched_;
    std::string answer_;
    bool tooLarge_ = false;
};
