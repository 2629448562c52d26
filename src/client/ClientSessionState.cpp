/*
 * Fetches one answer of the older XML interface and parses it into the session state, but only
 * when the transfer itself reported code 0.
 */
#include "client/ClientSessionState.h"

#include "client/ClientSessionXml.h"
#include "impl/net/NetUtils.h"

namespace kestrova {
namespace client {

void ClientSessionState::xmlRequest(OperationResult& result, const std::string& path,
                                    bool clear) {
    // A code left by an earlier call must not pass for a failed transfer.
    result.code = 0;
    std::string body;
    media::httpGet(result, host, port, path, nullptr, &sessionCookie, &body);
    if (result.code != 0) return;
    result = parseXmlAnswer(*this, body, clear);
}

}  // namespace client
}  // namespace kestrova
