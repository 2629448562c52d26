#pragma once
// The state of the process's client session: server, user, role, the
// catalogues, the older XML interface's values and the REST client handle.
// It has no lock: the host drives the session from one thread at a time
// (httpGet reads the port and cookie from that thread too).

#include <map>
#include <string>

#include "client/ClientSessionRecords.h"
#include "impl/OperationResult.h"

struct ks_client_t;

namespace kestrova {
namespace client {

using media::OperationResult;

struct ClientSessionState {
    std::map<std::string, std::string> xmlValues;  // collected by the older XML interface
    std::string host;
    int port = 0;
    std::string sessionCookie;  // "PHPSESSID" of the older XML interface
    std::string user;
    std::string userId;  // as the older XML interface reports it
    std::string role;    // current role id
    std::map<std::string, RoleInfo> roles;
    std::map<std::string, SetInfo> sets;
    int timeoutMs = 60000;
    std::map<std::string, std::string> nodes;  // node id -> address
    ks_client_t* client = nullptr;             // none: not authenticated

    // GET path from the session's server with its cookie and parse the XML
    // answer into this state (xmlValues emptied first when clear is set).
    void xmlRequest(OperationResult& result, const std::string& path, bool clear);
};

}  // namespace client
}  // namespace kestrova
