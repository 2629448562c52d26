// The REST endpoints of the management server: one function per operation, each building its
// path, query and form body and submitting it through the request path. Login and the geo query
// take two requests and continue in a callback on the reactor thread.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/KS_Asynch_Delivery.h"
#include "client/KS_Asynch_Result.h"
#include "client/ks_client_context.h"
#include "ks_client.h"
#include "ks_client_internal.h"
#include "ks_player.h"

namespace {

constexpr int kFailure = KS_RESULT_FAILURE;
using Shape = KS_Answer_Shape;

// Some of these paths already carry a query and some do not, so a function that appends its first
// parameter has to match: "&roleid=" after kSets, "?roleid=" after kResourceTree. The submit step
// looks for a '?' in the finished URL to choose between "?token=" and "&token=", so a wrong
// separator here would also misplace the token.
constexpr char kGetLoginInfo[] = "/api/call/getLoginInfo";
constexpr char kLogin[] = "/api/call/login";
constexpr char kLogout[] = "/api/call/logout";
constexpr char kRoles[] = "/api/call/getObjectList?type=role";
constexpr char kSets[] = "/api/call/getObjectList?type=set";
constexpr char kUsers[] = "/api/call/getObjectList?type=user";
constexpr char kObjectsWithAttributes[] = "/api/call/getObjectList?withAttributes=true";
constexpr char kResourceTree[] = "/api/call/getResourceTree";
constexpr char kMediaUrl[] = "/api/call/getMobileMediaURL";
constexpr char kAddObject[] = "/api/call/addObject";
constexpr char kSetAttributes[] = "/api/call/setAttributes";
constexpr char kServerInfo[] = "/api/call/getVersionControlInformation?section=info";
constexpr char kSnapshot[] = "/api/snapshot";
constexpr char kPtz[] = "/api/ptz";
constexpr char kEventList[] = "/elog-restful/api/v2/alertlog/eventList";
constexpr char kEvent[] = "/elog-restful/api/v2/alertlog/event";

// A caller's text as a query value, path segment or form value: everything but letters, digits
// and "-._~" percent-encoded.
std::string escaped(const char* text) { return text == nullptr ? std::string() : ks_client_escape(text); }

// A JSON object of text members in the given order (cJSON escapes quotes and backslashes).
std::string attributesJson(const std::vector<std::pair<const char*, const char*>>& members) {
    cJSON* object = cJSON_CreateObject();
    // A pair without a key is skipped, while a null value is sent as an empty string, so the
    // member still reaches the server. {"NAME", nullptr} becomes {"NAME":""}.
    for (const auto& [key, value] : members)
        if (key != nullptr) cJSON_AddItemToObject(object, key, cJSON_CreateString(value ? value : ""));
    // The printed text is a separate heap block from the tree, so it is copied into the string and
    // then both are released.
    char* printed = cJSON_PrintUnformatted(object);
    std::string text = printed ? printed : "{}";
    cJSON_free(printed);
    cJSON_Delete(object);
    return text;
}

// Walks the array up to its terminating null pointer; a null list gives no pairs and ends up as
// "{}". The pairs borrow the caller's strings without copying them, so they must be used up while
// the caller's list still exists, as both callers do within one expression.
std::vector<std::pair<const char*, const char*>> pairsOf(ks_kv_t** list) {
    std::vector<std::pair<const char*, const char*>> pairs;
    for (ks_kv_t** pair = list; pair != nullptr && *pair != nullptr; ++pair)
        pairs.emplace_back((*pair)->key, (*pair)->value);
    return pairs;
}

// A null client gives a null return and no result object. Otherwise the caller owns the returned
// handle, and later failures, such as a full handle pool, arrive through it and not as a null
// return. An empty body leaves the request a GET with the token in the URL; a non-empty one makes
// it a POST with the token after the body.
ks_asynch_result_t* submitNew(ks_client_t* client, Shape shape, const std::string& path,
                              const std::string& body = "", bool useToken = true) {
    if (client == nullptr) return nullptr;
    ks_asynch_result_t* result = ks_asynch_result_new();
    ks_client_submit(result, client, path, body, useToken, shape);
    return result;
}

// Reports a refused argument the way a failed request is reported, through a result, so that a
// null return keeps meaning a null client.
ks_asynch_result_t* failedNew(const char* message) {
    ks_asynch_result_t* result = ks_asynch_result_new();
    KS_Asynch_Delivery::post(result->result, ks_result_new(kFailure, message));
    return result;
}

// ---- login ----

std::string hex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text(length * 2, '0');
    for (size_t i = 0; i < length; ++i) {
        // High nibble first: the byte 0xA7 becomes 'a' (index 10), then '7'.
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

// Clearing a string only resets its length and leaves the characters in the buffer. They are
// overwritten first, with a call that the optimizer does not drop as a dead store.
void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}

// Lower-case hexadecimal SHA-512 of the text.
std::string sha512Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-512 yields 64 bytes, hence 128 characters of text; a failed digest gives an empty
    // string.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha512(), nullptr) != 1) return "";
    std::string result = hex(digest, length);
    OPENSSL_cleanse(digest, sizeof digest);
    return result;
}

// The caller's result is held by a counted reference: a caller that releases it before it is
// set only drops the outcome (and ends the first step's transfer, which then runs this
// continuation at once, so that the password copy goes).
struct LoginContinuation {
    ks_client_t client;  // a further reference to the context
    KS_Asynch_Result_Ref own;
    std::string user;
    std::string password;
};

// Second half of the login, run as the callback of the internal result. Each branch either sets
// the caller's result or hands it to the second request, so the caller gets an outcome whichever
// way the first step ended. The continuation belongs to this function, which wipes and deletes it
// on every path.
void process_login_info(ks_asynch_result_t* internal, void* argument) {
    LoginContinuation* login = static_cast<LoginContinuation*>(argument);
    const ks_result_t* outcome = ks_asynch_result_wait(internal, 0);  // set: this is its callback
    const char* key = nullptr;
    if (outcome != nullptr && outcome->code == 0 && outcome->data != nullptr) {
        ks_kv_t** pairs = static_cast<ks_kv_t**>(outcome->data);
        // The key is taken from the first pair by position; the pair's name is not looked at.
        if (pairs[0] != nullptr) key = pairs[0]->value;
    }
    if (outcome == nullptr || outcome->code != 0) {
        login->own->set(ks_result_new(outcome ? outcome->code : kFailure,
                                      outcome ? outcome->message : "No login information"));
    } else if (key == nullptr) {
        login->own->set(ks_result_new(kFailure, "The login information holds no encryption key"));
    } else if (login->own->abandoned()) {
        // Checked before any hashing, so that no credentials are derived or sent for a caller that
        // has already released its result.
        login->own->set(ks_result_new(kFailure, "The login was given up by its caller"));
    } else {
        std::string passwordHex = sha512Hex(login->password);
        // The key goes on both sides of the password's hexadecimal digest, not its raw bytes, and
        // the whole is hashed again. With the key "k1" the salted text is 2 + 128 + 2 = 132
        // characters. The server must compute the same text, so neither the order nor the
        // lower-case digits can change.
        std::string salted = std::string(key) + passwordHex + key;
        std::string credentials = sha512Hex(salted);
        // The user name is free text and needs escaping; the credentials are hexadecimal digits
        // and do not.
        std::string body = "name=" + escaped(login->user.c_str()) + "&credentials=" + credentials;
        // The outcome now goes straight to the caller's own result, so no separate one is named to
        // watch. libcurl takes its own copy of the post data, which is why the body can be wiped
        // right after this call.
        ks_client_submit_for(login->own, nullptr, &login->client, kLogin, body, true, Shape::Login);
        wipe(passwordHex);
        wipe(salted);
        wipe(credentials);
        wipe(body);
    }
    wipe(login->user);
    wipe(login->password);
    delete login;
    // The internal handle is released from inside its own callback. The release is normally queued
    // on the reactor, so the handle and its observer outlast this call.
    ks_asynch_result_free(internal);
}

// ---- geo positions ----

struct GeoFilter {
    KS_Asynch_Result_Ref own;  // counted, like the login's
    std::vector<std::string> ids;
};

// The scan does not stop at a match, so with a duplicate key the last value is returned. A null
// return can mean an absent key or a key without a value; only `found` tells them apart.
const char* valueOf(ks_kv_t** list, const char* key, bool* found) {
    *found = false;
    const char* value = nullptr;
    for (ks_kv_t** pair = list; pair != nullptr && *pair != nullptr; ++pair) {
        if ((*pair)->key != nullptr && std::strcmp((*pair)->key, key) == 0) {
            *found = true;
            value = (*pair)->value;
        }
    }
    return value;
}

// Turns the full object list into pairs of object id and position. The server is asked for all
// objects, and the selection happens here.
void process_geo_from_get_objects(ks_asynch_result_t* internal, void* argument) {
    GeoFilter* filter = static_cast<GeoFilter*>(argument);
    const ks_result_t* outcome = ks_asynch_result_wait(internal, 0);
    if (outcome == nullptr || outcome->code != 0) {
        filter->own->set(ks_result_new(outcome ? outcome->code : kFailure,
                                       outcome ? outcome->message : "No object list"));
    } else {
        // Collecting into a map first gives the number of entries before the array is allocated,
        // orders them by id and keeps one position per id, the last one seen.
        std::map<std::string, std::string> positions;
        for (ks_kv_t** entry = static_cast<ks_kv_t**>(outcome->data); entry != nullptr && *entry != nullptr;
             ++entry) {
            const char* id = (*entry)->key;
            // In this answer shape the value is not text but the object's own null-terminated
            // attribute list, stored behind the same pointer type.
            ks_kv_t** object = reinterpret_cast<ks_kv_t**>((*entry)->value);
            if (id == nullptr) continue;
            bool hasPosition = false, hasCalibration = false;
            const char* position = valueOf(object, "STAT_GEO_POSITION", &hasPosition);
            const char* calibration = valueOf(object, "CAM_GEO_CALIBRATION", &hasCalibration);
            if (position == nullptr) continue;
            bool taken = false;
            // Without ids, only objects whose calibration is "dynamic" are taken; with ids,
            // calibration plays no part. Given object 1 "dynamic" and object 2 "static", both with
            // positions, no ids yields 1, while the id "2" yields 2.
            if (filter->ids.empty()) {
                taken = calibration != nullptr && std::strcmp(calibration, "dynamic") == 0;
            } else {
                for (const std::string& wanted : filter->ids) taken = taken || wanted == id;
            }
            if (taken) positions[id] = position;
        }
        ks_result_t* result = ks_result_new(0, "");
        ks_kv_t** list = ks_kv_array_new(static_cast<unsigned>(positions.size()));
        size_t index = 0;
        for (const auto& [id, position] : positions) {
            // Key and value are copied with their terminators, because the map's strings end with
            // this function while the result lives on with the caller.
            list[index]->key = static_cast<char*>(ks_malloc(id.size() + 1, nullptr));
            std::memcpy(list[index]->key, id.c_str(), id.size() + 1);
            list[index]->value = static_cast<char*>(ks_malloc(position.size() + 1, nullptr));
            std::memcpy(list[index]->value, position.c_str(), position.size() + 1);
            ++index;
        }
        result->data = list;
        filter->own->set(result);
    }
    delete filter;
    ks_asynch_result_free(internal);
}

// PTZ parameters are a query fragment of the caller's making: they stay unescaped, so nothing
// that would end or split the request line may be in them.
bool validPtzParameters(const char* parameters) {
    // Read as unsigned so that bytes from 0x80 up pass: as a signed char, 0xC3 would be -61 and be
    // refused by the <= 0x20 test. "pan=5&tilt=1" passes, "pan=5 tilt=1" fails at the space. '&'
    // is allowed, so one fragment can hold several parameters.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(parameters); *c != '\0'; ++c)
        if (*c <= 0x20 || *c == 0x7F || *c == '#') return false;
    return true;
}

}  // namespace

ks_asynch_result_t* ks_client_login(ks_client_t* client, const char* user, const char* password) {
    if (client == nullptr) return nullptr;
    ks_asynch_result_t* own = ks_asynch_result_new();
    ks_asynch_result_t* internal = ks_asynch_result_new();
    // User and password are copied because the second request is built on the reactor thread,
    // possibly long after the caller's strings are gone.
    LoginContinuation* login =
        new LoginContinuation{*client, own->result, user ? user : "", password ? password : ""};
    // Attached before the submit because the continuation is freed only by this callback. Once the
    // request is submitted, the reactor thread may already have run it, so `login` must not be
    // touched afterwards.
    ks_asynch_result_set_callback(internal, process_login_info, login);
    // The outcome goes to the internal result, but the caller's own is the one watched, since that
    // is the only handle the caller can release to give up the login.
    ks_client_submit_for(internal->result, &own->result, client, kGetLoginInfo, "", true, Shape::LoginInfo);
    return own;
}

// Consumes the client: the caller's pointer is invalid after this call, whatever becomes of the
// request.
void ks_client_logout(ks_client_t* client) {
    if (client == nullptr) return;
    // Nobody waits for the logout, yet it must reach the server: its release does not end it.
    ks_asynch_result_t* result = ks_asynch_result_new();
    // A pointer to an empty reference, not a null pointer: the handle is released right after the
    // submit, and the transfer must not be tied to it.
    const KS_Asynch_Result_Ref unwatched;
    ks_client_submit_for(result->result, &unwatched, client, kLogout, "", true, Shape::None);
    ks_asynch_result_free(result);
    delete client;  // the transfer keeps the context until it ends
}

ks_asynch_result_t* ks_client_get_roles(ks_client_t* client) { return submitNew(client, Shape::SetsOrRoles, kRoles); }

ks_asynch_result_t* ks_client_get_sets(ks_client_t* client, const char* role_id) {
    std::string path = kSets;
    if (role_id != nullptr) path += "&roleid=" + escaped(role_id);
    return submitNew(client, Shape::SetsOrRoles, path);
}

ks_asynch_result_t* ks_client_get_users(ks_client_t* client) { return submitNew(client, Shape::Users, kUsers); }

ks_asynch_result_t* ks_client_get_resource_tree(ks_client_t* client, const char* role_id) {
    std::string path = kResourceTree;
    if (role_id != nullptr) path += "?roleid=" + escaped(role_id);
    return submitNew(client, Shape::ResourceTree, path);
}

// With `busy`, a full pool is reported at once through the flag and a null return. Without it, the
// submit step may wait for a handle and then fail through the result. A null client leaves `*busy`
// unwritten. A 0 reserves nothing: another thread can still take the last handle before the
// submit.
ks_asynch_result_t* ks_client_get_set_objects(ks_client_t* client, const char* set_id, char* busy) {
    if (client == nullptr) return nullptr;
    if (busy != nullptr) {
        if (ks_client_pool_full(client)) {
            *busy = 1;
            return nullptr;
        }
        *busy = 0;
    }
    std::string path = kObjectsWithAttributes;
    if (set_id != nullptr) path += "&setid=" + escaped(set_id);
    return submitNew(client, Shape::ObjectsWithAttributes, path);
}

ks_asynch_result_t* ks_client_get_geo_positions(ks_client_t* client, const char** object_ids, unsigned count) {
    if (client == nullptr) return nullptr;
    ks_asynch_result_t* own = ks_asynch_result_new();
    ks_asynch_result_t* internal = ks_asynch_result_new();
    GeoFilter* filter = new GeoFilter{own->result, {}};
    // Null entries are skipped, and a null array or one with no usable id leaves the filter empty,
    // which selects the "dynamic" objects.
    for (unsigned i = 0; object_ids != nullptr && i < count; ++i)
        if (object_ids[i] != nullptr) filter->ids.emplace_back(object_ids[i]);
    ks_asynch_result_set_callback(internal, process_geo_from_get_objects, filter);
    ks_client_submit_for(internal->result, &own->result, client, kObjectsWithAttributes, "", true,
                         Shape::ObjectsWithAttributes);
    return own;
}

ks_asynch_result_t* ks_client_get_server_info(ks_client_t* client) { return submitNew(client, Shape::ServerInfo, kServerInfo); }

ks_asynch_result_t* ks_client_get_media_url(ks_client_t* client, const char* camera_id, const char*, time_t start,
                                            time_t end, const char*, const char*, int, bool local) {
    std::string path = std::string(kMediaUrl) + "?cameraid=" + escaped(camera_id);
    // The period is sent only when both ends are given; a single end is dropped. Times go out as
    // 14 digits in UTC: 1704164645 becomes 20240102030405.
    if (start != 0 && end != 0) {
        char startText[32] = "", endText[32] = "";
        tm utc{};
        if (gmtime_r(&start, &utc) != nullptr) std::strftime(startText, sizeof startText, "%Y%m%d%H%M%S", &utc);
        if (gmtime_r(&end, &utc) != nullptr) std::strftime(endText, sizeof endText, "%Y%m%d%H%M%S", &utc);
        path += std::string("&startTime=") + startText + "&endTime=" + endText;
    }
    if (local) path += "&isLocal=true";
    return submitNew(client, Shape::MediaUrl, path);
}

ks_asynch_result_t* ks_client_get_snapshot(ks_client_t* client, const char* object_id, long time, int full_size,
                                           int metadata) {
    // "metadata" and "downscale" are bare flags, and the second is sent when full size is not
    // asked for. Object "7" with time 0, full_size 0 and metadata 1 gives
    // "?objid=7&metadata&downscale".
    std::string path = std::string(kSnapshot) + "?objid=" + escaped(object_id);
    if (time != 0) path += "&ts=" + std::to_string(time);
    if (metadata != 0) path += "&metadata";
    if (full_size == 0) path += "&downscale";
    return submitNew(client, Shape::Snapshot, path);
}

ks_asynch_result_t* ks_client_ptz(ks_client_t* client, const char* camera_id, const char* mode,
                                  const char* parameters) {
    if (client == nullptr) return nullptr;
    if (parameters == nullptr) parameters = "";
    if (!validPtzParameters(parameters))
        return failedNew("PTZ parameters must not hold spaces, control characters or '#'");
    std::string path = std::string(kPtz) + "?cam_objid=" + escaped(camera_id) + "&mode=" + escaped(mode) + "&" +
                       parameters;
    // No token parameter is added for this endpoint; the session cookies are still set by the
    // submit step.
    return submitNew(client, Shape::Ptz, path, "", false);
}

ks_asynch_result_t* ks_client_get_events(ks_client_t* client, const char* role_id, const char* filter) {
    std::string path = std::string(kEventList) + "?";
    if (role_id != nullptr) path += "role_id=" + escaped(role_id);
    // The filter is escaped as a whole and so stays one value: "a=1&b=2" is sent as
    // "a%3D1%26b%3D2".
    if (filter != nullptr) path += "&filter=" + escaped(filter);
    return submitNew(client, Shape::Events, path);
}

ks_asynch_result_t* ks_client_event_action(ks_client_t* client, int event_id, const char* action,
                                           const char* role_id, const char* body) {
    // The action is a path segment, so a '/' in it is sent as "%2F" and cannot add a level to the
    // path.
    std::string path = std::string(kEvent) + "/" + std::to_string(event_id) + "/do-action/" + escaped(action);
    if (role_id != nullptr) path += "?roleid=" + escaped(role_id);
    // The body is posted as given, without escaping; a null or empty one makes this a GET.
    return submitNew(client, Shape::EventAction, path, body ? body : "");
}

ks_asynch_result_t* ks_client_add_object(ks_client_t* client, ks_kv_t** attributes) {
    // The JSON text is escaped as one form value, so an '&' or '=' inside an attribute cannot
    // split the form. A null list still posts "{}".
    return submitNew(client, Shape::AddObject, kAddObject,
                     "type=camera&attributes=" + escaped(attributesJson(pairsOf(attributes)).c_str()));
}

ks_asynch_result_t* ks_client_set_attributes(ks_client_t* client, const char* object_id, ks_kv_t** attributes) {
    return submitNew(client, Shape::None, kSetAttributes,
                     "obj=" + escaped(object_id) + "&attributes=" +
                         escaped(attributesJson(pairsOf(attributes)).c_str()));
}

ks_asynch_result_t* ks_client_register_camera(ks_client_t* client, const char* hardware_id, const char* name,
                                              const char* telephone_number, const char* media_format) {
    // The members are all JSON strings, the frame rates included. A null argument is sent as an
    // empty string and not left out.
    std::string attributes = attributesJson({{"MEDIA_FORMAT", media_format},
                                             {"CAMERAMODEL", "Lumacam"},
                                             {"NAME", name},
                                             {"HWID", hardware_id},
                                             {"TELEPHONE_NUMBER", telephone_number},
                                             {"FRAMERATE", "30"},
                                             {"ARCFRAMERATE", "30"}});
    return submitNew(client, Shape::AddObject, kAddObject, "type=camera&attributes=" + escaped(attributes.c_str()));
}
