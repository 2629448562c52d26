#pragma once
// Turns one REST answer into its result: checks that it is JSON, turns the server's error
// objects into failures, and otherwise builds the key/value shape that belongs to the endpoint
// named by the request's URL. A plain function over the answer's bytes: no socket, no thread of
// its own (the transport calls it on the reactor thread).
#include <string>
#include <string_view>

#include "ks_common.h"

class KS_Answer_Parser {
public:
    // url and contentType as libcurl reports them (either may be null). On failure sets the
    // result's code and message; on success leaves code 0 and stores the shape in data.
    static void parse(const char* url, const char* contentType, std::string_view answer,
                      ks_result_t* result);

    // url with the value of every "token" query parameter shown as "***".
    static std::string maskToken(std::string_view url);
};
