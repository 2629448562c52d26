#pragma once
// The result handler of one REST transfer: keeps the client's context and the transfer's easy
// handle out of the pool until the transport deletes it (the handle then goes back first, then
// the context reference), and turns the answer into the shape its request asked for. Built on
// the submitting thread; the header callback, parse and destruction run on the reactor thread.
#include <string>

#include "client/KS_Answer_Parser.h"
#include "client/KS_CURL_Result_Handler.h"
#include "client/KS_Resource.h"
#include "client/ks_client_context.h"

class KS_Client_Result_Handler : public KS_CURL_Result_Handler {
public:
    KS_Client_Result_Handler(const ks_client_context_ref& context, const KS_Resource<void>& resource,
                             const KS_Asynch_Result_Ref& result, KS_Answer_Shape shape,
                             const KS_Asynch_Result_Ref* watched = nullptr);
    ~KS_Client_Result_Handler() override;

    // Reads the transfer's effective URL, status and content type and hands them with the
    // answer and the request's shape to the answer parser.
    void parse(ks_result_t* result) override;

    // One header line of the answer as libcurl gives it; keeps the latest status line and
    // reserves the answer's text at its announced length.
    void header(const char* line, size_t length);

    void* easyHandle() const { return resource_.get(); }

private:
    ks_client_context_ref context_;
    KS_Resource<void> resource_;
    KS_Answer_Shape shape_;
    std::string statusLine_;
};
