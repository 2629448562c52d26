/*
 * Most operations hand runRequest two lambdas: one issues a REST request, the other copies the
 * answer's data into the caller's output, which stays as it was when no data arrives. login has to
 * come first, because it creates the client handle those requests need, and it drops the handle
 * again when the server refuses or does not answer. The legacy PTZ command bypasses that client
 * and sends an HTTP GET to the host and port login stored in the shared state. Creating the
 * process-wide session also installs the source from which httpGet takes its default port and
 * cookie.
 */
#include "client/ClientSession.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "client/ClientSessionRequest.h"
#include "client/UrlMask.h"
#include "impl/Mutex.h"
#include "impl/net/HttpSessionDefaults.h"
#include "impl/net/NetUtils.h"

namespace kestrova {
namespace client {

namespace {

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// constructed session and its state behind it.
std::atomic<ClientSession*> gInstance{nullptr};

// httpGet's defaults: the process-wide session's port and cookie.
class SessionDefaults : public media::HttpSessionDefaults {
public:
    // Looked up on each call, so the port of a later login applies without a new install; the
    // cookie is likewise the state's own string, not a copy.
    int port() override { return ClientSession::instance()->state().port; }
    std::string* cookie() override { return &ClientSession::instance()->state().sessionCookie; }
};

// The result borrows the string's buffer and is valid only while that string lives unchanged, so
// never pass a temporary that ends before the pointer is used.
const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// A character that would end or split the request line.
bool unsafeInRequestLine(const std::string& piece) {
    // Unsigned matters here: a UTF-8 byte such as 0xC3 is 195 and passes, but as a signed char it
    // would be -61 and be refused as a control character. Space, CR, LF and DEL are refused.
    for (unsigned char c : piece)
        if (c <= 0x20 || c == 0x7F) return true;
    // An empty piece passes too.
    return false;
}

}  // namespace

ClientSession* ClientSession::instance() {
    ClientSession* session = gInstance.load(std::memory_order_acquire);
    if (session != nullptr) return session;
    // Allocated once and never freed, so the lock still exists if a caller arrives while static
    // objects are being destroyed.
    static media::Mutex* creation = new media::Mutex();
    media::MutexGuard guard(creation);
    guard.acquire();
    // Another thread may have created the session between the first load and the lock, so look
    // again before creating one. The mutex already orders this load, hence relaxed.
    session = gInstance.load(std::memory_order_relaxed);
    if (session == nullptr) {
        session = new ClientSession();
        gInstance.store(session, std::memory_order_release);
        // install() receives its address, so it must outlive this call.
        static SessionDefaults defaults;
        media::HttpSessionDefaults::install(&defaults);
    }
    return session;
}

ClientSession::ClientSession() : state_(new ClientSessionState()) {}

ClientSession::~ClientSession() {
    if (state_->client != nullptr) ks_client_logout(state_->client);
    delete state_;
}

void ClientSession::login(OperationResult& result, const std::string& server, int port,
                          const std::string& user, const std::string& password, bool useHttps,
                          int timeoutSeconds) {
    ks_client_config_t config;
    std::memset(&config, 0, sizeof config);
    // At most size - 1 bytes are copied and the last byte stays zero from the memset, so the host
    // is terminated even when a long name is cut. The state's host is taken from this copy, which
    // keeps REST and legacy requests on the same name.
    std::strncpy(config.host, server.c_str(), sizeof config.host - 1);
    config.port = port;
    config.use_https = useHttps ? 1 : 0;
    config.timeout_s = timeoutSeconds;

    ClientSessionState& s = *state_;
    // Role, catalogue and cookie of the former login go before the new attempt, so a refused login
    // cannot leave them in use.
    s.host.clear();
    s.sessionCookie.clear();
    s.user.clear();
    s.userId.clear();
    s.role.clear();
    s.roles.clear();
    s.sets.clear();
    // The old handle is logged out before the new one overwrites the only pointer to it.
    if (s.client != nullptr) {
        ks_client_logout(s.client);
        s.client = nullptr;
    }
    s.host = config.host;
    s.port = port;
    s.user = user;
    // One second more than the client's own limit, so an answer that comes just at that limit is
    // still collected: 30 s gives 31000 ms.
    s.timeoutMs = timeoutSeconds * 1000 + 1000;
    s.client = ks_client_context_new(&config);
    // The handle stays set here, so later requests are issued although nobody logged in; the role
    // is empty, and getSets and getResourceTree refuse until selectRole has set one.
    if (user.empty()) return;

    ks_asynch_result_t* pending = ks_client_login(s.client, user.c_str(), password.c_str());
    const ks_result_t* answer = ks_asynch_result_wait(pending, s.timeoutMs);
    // Kept as a value, so the decision at the end need not read the answer after its result was
    // freed.
    bool authenticated = answer != nullptr && answer->code == 0;
    if (answer == nullptr) {
        result = OperationResult{-1, "Timeout occured"};
    } else {
        result.code = answer->code;
        result.message = text(answer->message);
        if (answer->code == 0) {
            // The first pair's value is the default role id. A login whose answer has no such pair
            // still succeeds, with the role left empty.
            if (const ks_kv_t* first = firstPair(answer->data); first != nullptr && isText(first->value)) {
                s.role = text(first->value);
                std::printf("Default role=%s\n", s.role.c_str());
            }
        }
    }
    // Released also when it timed out: the login's transfers then end and its password copy goes.
    ks_asynch_result_free(pending);
    // Refused or unanswered: not authenticated.
    if (!authenticated) {
        // runRequest takes any non-null handle as logged in, so it must go: later operations then
        // report "User is not authenticated" until the next login.
        ks_client_logout(s.client);
        s.client = nullptr;
    }
}

void ClientSession::setSession(const std::string& sessionId, const std::string& token) {
    // Needs no login, and a refusal reaches only standard error, not the caller.
    if (ks_client_set_session(sessionId.c_str(), token.c_str()) != 0)
        std::fprintf(stderr, "ClientSession::setSession(): refused a session text holding a control character, ';' or ','\n");
}

std::string ClientSession::getRole() const { return state_->role; }

void ClientSession::getMediaUrl(OperationResult& result, std::string& url,
                                const std::string& cameraId, bool local, time_t start,
                                time_t end) {
    runRequest(
        *state_, result,
        [&](ks_client_t* client) {
            return ks_client_get_media_url(client, cameraId.c_str(), nullptr, start, end, nullptr,
                                           nullptr, 0, local);
        },
        [&](void* data) {
            const ks_kv_t* first = firstPair(data);
            // The url keeps its old content here although the result may carry code 0, so success
            // alone does not prove that a url was delivered.
            if (first == nullptr || !isText(first->value)) return;
            url = text(first->value);
            // Only the masked form is logged; the caller gets the full url.
            std::fprintf(stderr, "*** [%s] media url: %s\n", cameraId.c_str(),
                         maskedUrl(url).c_str());
        });
}

void ClientSession::getSnapshot(OperationResult& result, const std::string& objectId,
                                int64_t timestamp, int fullSize, int metadata,
                                std::vector<uint8_t>& image) {
    runRequest(
        *state_, result,
        [&](ks_client_t* client) {
            return ks_client_get_snapshot(client, objectId.c_str(), long(timestamp), fullSize,
                                          metadata);
        },
        [&](void* data) {
            // The picture: its byte count in an integer key, the bytes in a plain block.
            const ks_kv_t* first = firstPair(data);
            // Raw picture bytes pass isText because it only rules out integer and list blocks.
            if (first == nullptr || !ks_block_is_int(first->key) || !isText(first->value)) return;
            uint32_t size = 0;
            // The key is typed as char*, so its four bytes are copied out rather than read through
            // a cast pointer.
            std::memcpy(&size, first->key, sizeof size);
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(first->value);
            // Takes exactly size bytes, so zero bytes inside the picture survive, where text()
            // would stop at the first one. The old content of image is replaced.
            image.assign(bytes, bytes + size);
        });
}

void ClientSession::sendPtzCommand(OperationResult& result, const std::string& cameraId,
                                   const std::string& mode, const std::string& parameters) {
    runRequest(
        *state_, result,
        [&](ks_client_t* client) {
            return ks_client_ptz(client, cameraId.c_str(), mode.c_str(), parameters.c_str());
        },
        [](void*) {});
}

void ClientSession::getServerInfo(OperationResult& result,
                                  std::map<std::string, std::string>& info) {
    runRequest(
        *state_, result, [](ks_client_t* client) { return ks_client_get_server_info(client); },
        [&](void* data) {
            forEachPair(data, [&](const ks_kv_t& pair) {
                // Checked before text(), which would turn a list or an integer into an empty
                // string and store it as a real value.
                if (!isText(pair.key) || !isText(pair.value)) return;
                info[text(pair.key)] = text(pair.value);
                std::fprintf(stderr, "\t\"%s\" ==> \"%s\"\n", text(pair.key).c_str(),
                             text(pair.value).c_str());
            });
        });
}

void ClientSession::getEvents(OperationResult& result, std::map<int, EventInfo>& events,
                              const std::string& roleId, const std::string& filter) {
    runRequest(
        *state_, result,
        [&](ks_client_t* client) {
            // An empty role id goes out as NULL; the session's current role is not filled in for
            // it.
            return ks_client_get_events(client, orNull(roleId), orNull(filter));
        },
        [&](void* data) {
            forEachPair(data, [&](const ks_kv_t& entry) {
                // An event: its id in an integer key, its attributes in a nested list.
                if (!ks_block_is_int(entry.key) || !ks_block_is_kv_list(entry.value)) return;
                int32_t id = 0;
                std::memcpy(&id, entry.key, sizeof id);
                EventInfo event{id, {}};
                forEachPair(entry.value, [&](const ks_kv_t& attribute) {
                    if (!isText(attribute.key) || !isText(attribute.value)) return;
                    event.attributes[text(attribute.key)] = text(attribute.value);
                    std::fprintf(stderr, "\t%s ==> %s\n", text(attribute.key).c_str(),
                                 text(attribute.value).c_str());
                });
                // Among equal ids within one answer the first one stays as well, though the
                // attributes of the later ones are still printed.
                events.emplace(id, event);
            });
        });
}

void ClientSession::registerCamera(OperationResult& result, std::string& objectId,
                                   const std::string& hardwareId, const std::string& name,
                                   const std::string& mediaFormat) {
    ClientSession* session = instance();
    const char* pairs[6][2] = {{"CAMERAMODEL", "Lumacam"},          {"HWID", hardwareId.c_str()},
                               {"NAME", name.c_str()},             {"MEDIA_FORMAT", mediaFormat.c_str()},
                               {"FRAMERATE", "30"},                 {"ARCFRAMERATE", "30"}};
    runRequest(
        *session->state_, result,
        [&](ks_client_t* client) {
            // The size must match the rows of pairs and both loops below.
            ks_kv_t** attributes = ks_kv_array_new(6);
            for (int i = 0; i < 6; ++i) {
                attributes[i]->key = const_cast<char*>(pairs[i][0]);
                attributes[i]->value = const_cast<char*>(pairs[i][1]);
            }
            // The list is freed right after this call, before the answer is awaited, so the code
            // relies on the call having finished with it on return.
            ks_asynch_result_t* pending = ks_client_add_object(client, attributes);
            // The texts are the literals' and the caller's: free the list only.
            for (int i = 0; i < 6; ++i) attributes[i]->key = attributes[i]->value = nullptr;
            ks_kv_array_free(attributes);
            return pending;
        },
        [&](void* data) {
            const ks_kv_t* first = firstPair(data);
            // The new id is an integer in the pair's value, whereas getEvents finds its ids in the
            // key; 42 becomes the text "42".
            if (first == nullptr || !ks_block_is_int(first->value)) return;
            int32_t id = 0;
            std::memcpy(&id, first->value, sizeof id);
            objectId = std::to_string(id);
            std::printf("Registered objid=%s\n", objectId.c_str());
        });
}

void ClientSession::sendLegacyPtzCommand(OperationResult& result, ObjectInfo& camera,
                                         const std::string& mode, const std::string& parameters) {
    ClientSession* session = instance();
    // operator[] adds an empty OBJID when the camera has none, which is why camera is not const.
    const std::string& dev = camera.attributes["OBJID"];
    if (unsafeInRequestLine(dev) || unsafeInRequestLine(mode) || unsafeInRequestLine(parameters)) {
        result = OperationResult{KS_RESULT_FAILURE, "PTZ command holds a character that is not allowed"};
        return;
    }
    // The escapes keep the command inside the one data parameter: %3C and %3E are the angle
    // brackets and %26 is an ampersand, which unescaped would end the parameter. With dev 12, mode
    // rel and parameters pan=5 the server decodes do.ptz?dev=12&mode=rel&pan=5 between the
    // PTZ_Command tags.
    std::string path = "/ptz/cgi-bin/send_message.pl?data=%3CPTZ_Command%3Edo.ptz?dev=" + dev +
                       "%26mode=" + mode + "%26" + parameters + "%3C/PTZ_Command%3E";
    // Needs no REST client, only the host and port of the last login call, so it is sent even
    // after a refused login.
    media::httpGet(result, session->state_->host, session->state_->port, path, nullptr, nullptr,
                   nullptr);
}

}  // namespace client
}  // namespace kestrova
