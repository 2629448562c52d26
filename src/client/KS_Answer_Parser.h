#pragma once
// Turns one REST answer into its result: checks that it is JSON, turns the server's error
// objects and error statuses into failures, and otherwise builds the key/value shape that the
// request asked for. A plain function over the answer's bytes: no socket, no thread of its own
// (the transport calls it on the reactor thread).
#include <string>
#include <string_view>

#include "ks_common.h"

// The shape of an answer's data; each request names its own when it is made (the URL that went
// out is never searched for it, so nothing the server sets can pick another one).
enum class KS_Answer_Shape {
    None,  // no data (set attributes, logout, tests' own paths)
    LoginInfo,
    Login,
    ResourceTree,
    ObjectsWithAttributes,
    SetsOrRoles,
    Events,
    MediaUrl,
    Snapshot,
    AddObject,
    Ptz,
    EventAction,
    Users,
    ServerInfo,
};

class KS_Answer_Parser {
public:
    // url and contentType as libcurl reports them (either may be null); status is the HTTP
    // status and statusLine its line without the line end (may be null). On failure sets the
    // result's code and message; on success leaves code 0 and stores the shape in data.
    static void parse(KS_Answer_Shape shape, const char* url, const char* contentType, long status,
                      const char* statusLine, std::string_view answer, ks_result_t* result);
};
