#pragma once
// The transfer engine: the one libcurl multi handle, driven on the process-wide reactor with
// libcurl's socket interface. libcurl's socket callback registers each of its sockets with the
// reactor for the events it asks for, and its timer callback keeps one reactor timer, so
// time-outs fire while sockets are silent and any descriptor number works. Every finished
// transfer is collected right after the engine has run: parsed (only when libcurl reports
// success), delivered, removed from the multi handle, and its handler deleted.
//
// Threads: addHandle from any thread; everything else on the reactor thread. The destructor
// runs at exit (or when the library is unloaded) after the reactor thread has been joined, and
// takes back from the reactor every timer and socket registration of this object. In a child
// of fork() addHandle refuses every transfer.
#include <ace/Event_Handler.h>
#include <curl/curl.h>

#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ks_common.h"

class ACE_Reactor;

class KS_CURL_Event_Handler : public ACE_Event_Handler {
public:
    // reactor null: the event loop could not open, and addHandle refuses every transfer.
    explicit KS_CURL_Event_Handler(ACE_Reactor* reactor);
    // Drops the transfers still in flight (their results are never set) and cleans up the
    // multi handle.
    ~KS_CURL_Event_Handler() override;
    KS_CURL_Event_Handler(const KS_CURL_Event_Handler&) = delete;
    KS_CURL_Event_Handler& operator=(const KS_CURL_Event_Handler&) = delete;

    // The one engine of the process (null before start-up and after exit).
    static KS_CURL_Event_Handler* instance();

    // Hands over an easy handle that carries all its options and, as CURLOPT_PRIVATE, its
    // KS_CURL_Result_Handler; it joins the multi handle on the reactor thread. Returns at once.
    // False when the reactor takes no more work (exit): the caller keeps the handle.
    bool addHandle(CURL* easy);

    // Ends every transfer whose caller released its result before the outcome came (its
    // callbacks see 10100); the reactor thread calls it after such a release.
    void endAbandoned();

    int handle_input(ACE_HANDLE socket) override;
    int handle_output(ACE_HANDLE socket) override;
    int handle_timeout(const ACE_Time_Value& now, const void* argument) override;

private:
    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData) noexcept;
    static int onTimer(CURLM* multi, long timeoutMs, void* self) noexcept;

    void runEngine(curl_socket_t socket, int events);
    void handleCurlMulti();  // collects every finished transfer
    int watch(CURL* easy, curl_socket_t socket, int what);
    // Removes a transfer before libcurl finished it and delivers outcome to it.
    void end(CURL* easy, ks_result_t* outcome);
    void endUnwatchable();  // the transfers whose socket the reactor refused

    ACE_Reactor* reactor_;
    CURLM* multi_;
    long timerId_ = -1;                                // libcurl's one timer
    std::unordered_map<curl_socket_t, unsigned long> masks_;  // reactor masks per socket
    std::mutex transfersMutex_;
    std::set<CURL*> transfers_;  // handed over, not yet finished
    // Of those, the ones in the multi handle. One still waiting for its add keeps its handle
    // until that add runs (and ends it there if it was given up meanwhile), so that no handle
    // returns to the pool while its add is still to come.
    std::set<CURL*> added_;
    std::vector<std::pair<CURL*, curl_socket_t>> unwatchable_;
    bool ending_ = false;
};
