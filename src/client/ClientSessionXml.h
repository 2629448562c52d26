#pragma once
// The older XML interface's answers: a SAX start-element handler that fills
// the client session's state, and the parse of one answer body judged by
// the collected "STATUS". Plain functions over bytes, no sockets. Called on
// the thread that drives the session (the session has no lock).

#include <string_view>

#include "client/ClientSessionState.h"

namespace kestrova {
namespace client {

// The SAX1 start-element callback (libxml2's xmlChar is unsigned char);
// userData is the ClientSessionState.
void onXmlStartElement(void* userData, const unsigned char* name,
                       const unsigned char** attributes);

// Parses body into state (xmlValues emptied first when clear is set; the
// "STATUS" and "MESSAGE" of an earlier answer always). Code 0, or 10100 with
// "XML parse failed. Error: %d" or the answer's "MESSAGE" when its status
// is not "OK".
OperationResult parseXmlAnswer(ClientSessionState& state, std::string_view body, bool clear);

}  // namespace client
}  // namespace kestrova
