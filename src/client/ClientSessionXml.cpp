/*
 * Parses an answer with libxml2's SAX interface, acting on start tags alone and keeping what their
 * attributes say: single values in xmlValues, the rest as roles, sets and nodes of the session
 * state. Document order matters, because ROLE and SET leave their ids and names in xmlValues for
 * the reference elements that follow them. parseXmlAnswer judges the answer by its STATUS only
 * after the whole parse, so a failed answer may already have changed the state.
 */
#include "client/ClientSessionXml.h"

#include <libxml/parser.h>
#include <libxml/uri.h>
#include <libxml/xmlmemory.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "impl/RunReporting.h"
#include "ks_player.h"

namespace kestrova {
namespace client {

namespace {

constexpr int kFailure = KS_RESULT_FAILURE;
constexpr size_t kMaxUnescaped = 127;
constexpr size_t kMaxMessage = 1023;

using Values = std::map<std::string, std::string>;

// Insert only when the key is absent.
void store(Values& values, const std::string& key, const std::string& value) {
    // The first value wins, within one answer and, when the values were not cleared, across
    // answers. Code that needs the newest value must erase the key first, as ROLE and SET do.
    values.emplace(key, value);
}

// A missing key is added empty.
const std::string& read(Values& values, const std::string& key) { return values[key]; }

// libxml2's URI unescaping over at most the first 127 bytes.
std::string unescape(const std::string& value) {
    // The limit counts escaped bytes: 42 characters written as %XX already use 126 of the 127.
    int length = int(std::min(value.size(), kMaxUnescaped));
    if (length == 0) return std::string();
    // The buffer belongs to libxml2's allocator and must be released with xmlFree; a failure reads
    // as empty text.
    char* unescaped = xmlURIUnescapeString(value.c_str(), length, nullptr);
    if (unescaped == nullptr) return std::string();
    std::string text(unescaped);
    xmlFree(unescaped);
    return text;
}

// Scans the items for each key of pairs and stores the item `distance`
// places after it under the pair's name; the first matching key of an item
// decides.
void scanAndStore(Values& values, const std::vector<std::string>& items,
                  std::initializer_list<std::pair<const char*, const char*>> pairs,
                  size_t distance = 1) {
    for (size_t i = 0; i < items.size(); ++i) {
        for (const auto& pair : pairs) {
            if (items[i] != pair.first) continue;
            // A key too near the end has no item at that distance and is ignored.
            if (i + distance < items.size()) store(values, pair.second, items[i + distance]);
            break;
        }
    }
}

// Keeps libxml2 from printing its messages; a malformed answer still shows in the parser's return
// code.
void noDiagnostics(void*, const char*, ...) {}

}  // namespace

void onXmlStartElement(void* userData, const unsigned char* name,
                       const unsigned char** attributes) {
    if (userData == nullptr || name == nullptr) return;
    ClientSessionState& state = *static_cast<ClientSessionState*>(userData);
    Values& values = state.xmlValues;
    std::vector<std::string> items;
    // libxml2 passes names and values in turn, ended by NULL, or a NULL array for an element
    // without attributes.
    for (size_t i = 0; attributes != nullptr && attributes[i] != nullptr; ++i)
        items.emplace_back(reinterpret_cast<const char*>(attributes[i]));
    size_t count = items.size() / 2;
    // The value of the n-th attribute (1-based); callers check count first.
    auto value = [&items](size_t n) -> const std::string& { return items[2 * n - 1]; };
    const std::string element(reinterpret_cast<const char*>(name));

    if (element == "STATUS") {
        scanAndStore(values, items, {{"VALUE", "STATUS"}, {"MESSAGE", "MESSAGE"}});
    } else if (element == "RESULT") {
        scanAndStore(values, items, {{"STATUS", "STATUS"}, {"MESSAGE", "MESSAGE"}});
    } else if (element == "PARAM") {
        // Here the key is itself an attribute's value, so the wanted text lies two places on: in
        // NAME, ENCRYPTIONKEY, VALUE, abc the match is item 1 and item 3, abc, is stored.
        scanAndStore(values, items, {{"ENCRYPTIONKEY", "ENCRYPTIONKEY"}}, 2);
    } else if (element == "AUTHORIZATION") {
        scanAndStore(values, items, {{"URL", "URL"}, {"ID", "ID"}});
    } else if (element == "USER") {
        if (count < 1) return;
        for (size_t i = 0; i + 1 < items.size(); ++i) {
            if (items[i] == "NAME" && items[i + 1] == state.user) {
                // The id is the element's first attribute value, wherever the matching NAME
                // stands.
                state.userId = value(1);
                break;
            }
        }
    } else if (element == "ROLE") {
        if (count < 3) return;
        // store() keeps what is there, so without the erase every later role would carry the first
        // one's data.
        values.erase("ROLE_ID");
        values.erase("ROLE_NAME");
        values.erase("ROLE_DESCR");
        store(values, "ROLE_ID", value(1));
        store(values, "ROLE_NAME", unescape(value(2)));
        store(values, "ROLE_DESCR", unescape(value(3)));
    } else if (element == "USER_REF") {
        // Depends on a USER element having set userId earlier; the role added is the latest ROLE
        // read.
        if (count < 1 || value(1) != state.userId) return;
        RoleInfo role{read(values, "ROLE_ID"), read(values, "ROLE_NAME"),
                      read(values, "ROLE_DESCR")};
        state.roles.emplace(role.id, role);
    } else if (element == "SET") {
        if (count < 2) return;
        values.erase("SET_ID");
        values.erase("SET_NAME");
        store(values, "SET_ID", value(1));
        store(values, "SET_NAME", unescape(value(2)));
    } else if (element == "ROLE_REF") {
        // Only a reference to the current role whose second value contains an L admits the set to
        // the session.
        if (count < 2 || value(1) != state.role || value(2).find('L') == std::string::npos) return;
        std::string id = read(values, "SET_ID");
        // emplace returns the existing entry when there is one, so object ids gathered earlier
        // stay and just the name is renewed.
        SetInfo& set = state.sets.emplace(id, SetInfo{}).first->second;
        set.name = read(values, "SET_NAME");
    } else if (element == "RES_REF") {
        if (count < 3) return;
        std::string id = read(values, "SET_ID");
        auto set = state.sets.find(id);
        // Objects count only for a set already admitted, so its ROLE_REF has to come before its
        // RES_REF elements.
        if (set != state.sets.end() && (value(3) == "C" || value(3) == "A"))
            set->second.objects.insert(value(1));
    } else if (element == "INFO") {
        for (size_t n = 1; n <= count; ++n) store(values, items[2 * n - 2], value(n));
    } else if (element == "NODE") {
        if (count < 7) return;
        // Loopback is the server's name for itself and would point at this machine here, so the
        // host the session connects to takes its place.
        std::string address = value(7) == "127.0.0.1" ? state.host : value(7);
        state.nodes.emplace(value(1), address);
    } else if (element == "RESOURCE") {
        if (count < 2) return;
        // The second attribute is the key and the first its value.
        store(values, value(2), value(1));
    }
}

namespace {

// One parse: the state it fills, and whether storing a value threw.
struct XmlParse {
    ClientSessionState* state;
    bool failed = false;
    std::string reason;
};

void startElementGuarded(void* userData, const unsigned char* name,
                         const unsigned char** attributes) {
    XmlParse* parse = static_cast<XmlParse*>(userData);
    // The parser may go on calling after a failure; returning here keeps the first reason and
    // stores nothing more.
    if (parse->failed) return;
    // Nothing may unwind through the XML library's C frames: what storing
    // throws (no memory for a value) fails this answer.
    media::runReporting([&] { onXmlStartElement(parse->state, name, attributes); },
                        [&](const char* text) {
                            parse->failed = true;
                            parse->reason = text;
                        });
}

}  // namespace

OperationResult parseXmlAnswer(ClientSessionState& state, std::string_view body, bool clear) {
    OperationResult result;
    // Only the single values are emptied; roles, sets and nodes stay and are added to.
    if (clear) state.xmlValues.clear();
    // An earlier answer's verdict must not decide this one.
    state.xmlValues.erase("STATUS");
    state.xmlValues.erase("MESSAGE");

    XmlParse parse{&state};
    xmlSAXHandler handler;
    // Callbacks left NULL are skipped by libxml2, and the zero in the initialized field makes it
    // use the plain startElement rather than the namespace-aware one.
    std::memset(&handler, 0, sizeof handler);
    handler.startElement = startElementGuarded;
    handler.warning = noDiagnostics;
    handler.error = noDiagnostics;
    handler.fatalError = noDiagnostics;
    // The parser takes an int length, so a larger body is not parsed at all and reports error -1
    // like a malformed one.
    int parsed = body.size() > size_t(INT_MAX)
                     ? -1
                     : xmlSAXUserParseMemory(&handler, &parse, body.data(), int(body.size()));
    // Tested first, because the parser can return 0 although storing a value threw.
    if (parse.failed) return OperationResult{kFailure, "XML answer could not be read: " + parse.reason};
    if (parsed != 0) {
        char message[64];
        std::snprintf(message, sizeof message, "XML parse failed. Error: %d", parsed);
        return OperationResult{kFailure, message};
    }
    // An answer without STATUS reads as empty and so fails too, with whatever MESSAGE it gave, cut
    // to 1023 bytes.
    if (read(state.xmlValues, "STATUS") != "OK") {
        std::string message = read(state.xmlValues, "MESSAGE");
        if (message.size() > kMaxMessage) message.resize(kMaxMessage);
        return OperationResult{kFailure, message};
    }
    return result;
}

}  // namespace client
}  // namespace kestrova
