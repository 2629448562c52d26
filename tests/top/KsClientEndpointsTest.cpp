// The REST endpoints through the C interface against the fake management server: answers to
// results, requests as the server receives them, login, geo positions, escaping, secrets kept
// out of standard error, and a whole session that ends in a player showing the camera.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "client/KvText.h"
#include "ks_client.h"
#include "ks_client_internal.h"
#include "ks_player.h"
#include "peers/FakeManagementServer.h"
#include "peers/RtspServerPeer.h"
#include "peers/TestSecrets.h"
#include "top/ClientTestUtil.h"
#include "top/PlayerTestHost.h"

using kestrova::clienttest::configFor;
using kestrova::clienttest::kvText;
using kestrova::clienttest::Outcome;
using kestrova::peers::FakeManagementServer;
namespace mounts = kestrova::peers::mounts;

namespace {

// Runs the client's C calls against scripted HTTP servers and checks both directions: what an
// answer becomes as code, message and data, and what request the server logged. Scripts are JSON
// values built with route and turned into text by jsonText; take waits for a result, copies it
// into an Answer and frees it. The fixture shares one server among its tests but gives each a new
// client and an empty session, so tests compare the request log with its earlier size or look up
// the last request by prefix. Tests that need another login script or a complete session start a
// server of their own.
std::string jsonText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// An empty query is left out of the route altogether. A null contentType is written as an explicit
// JSON null, which differs from leaving the key out: the notype case relies on it to get an answer
// whose Content-Type the client reports as null.
Json::Value route(const std::string& path, const std::string& query, const std::string& body,
                  const char* contentType = "application/json") {
    Json::Value r;
    r["path"] = path;
    if (!query.empty()) r["query"] = query;
    r["body"] = body;
    if (contentType == nullptr)
        r["content_type"] = Json::Value(Json::nullValue);
    else
        r["content_type"] = contentType;
    return r;
}

// Undoes form encoding: a plus becomes a space and %26 becomes an ampersand, with i moved past the
// two digits. A percent sign without two characters after it is copied as it stands; two
// characters that do not begin with a hex digit make std::stoi throw.
std::string urlDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

// The decoded value of one form field of a body.
std::string formField(const std::string& body, const std::string& name) {
    // Walks the pairs between ampersands. For the body n=1&token=SRV and the name token, the first
    // pair does not fit, at moves to 4, and the second gives SRV. Comparing with the equals sign
    // included keeps obj from matching a field such as object. The first match wins, and a field
    // that is absent gives <missing>, which differs from one that is present but empty.
    size_t at = 0;
    while (at <= body.size()) {
        size_t end = body.find('&', at);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(at, end - at);
        if (pair.compare(0, name.size() + 1, name + "=") == 0) return urlDecode(pair.substr(name.size() + 1));
        at = end + 1;
    }
    return "<missing>";
}

// Gives 128 lowercase hex digits for the 64 bytes of the digest; the buffer two has room for two
// digits and the terminator.
std::string sha512Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha512(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// An outcome with its data as text (see KvText.h).
struct Answer {
    // The defaults describe a call that gave no result handle or whose wait ran out: code -1 and
    // no data.
    int code = -1;
    std::string message;
    std::string data = "~";
};

// Takes over the handle: it is freed here even when the wait runs out, so a caller must not use it
// again. Everything is copied before that, since the value belongs to the result. A null handle is
// accepted and gives the default Answer.
Answer take(ks_asynch_result_t* result, int milliseconds = 10000) {
    Answer answer;
    if (result == nullptr) return answer;
    if (ks_result_t* value = ks_asynch_result_wait(result, milliseconds)) {
        answer.code = value->code;
        answer.message = value->message;
        answer.data = kvText(static_cast<ks_kv_t**>(value->data));
    }
    ks_asynch_result_free(result);
    return answer;
}

// The server and its request log live for the whole suite, while the client lives for one test. A
// test can therefore find requests of earlier tests in the log and must not count from zero.
class ClientEndpointsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Json::Value script;
        Json::Value& routes = script["routes"];
        routes.append(route("/set-token", "", "{}"));
        // The routes are addressed by position here and at the never route below, so a route
        // inserted before them would move the cookie or the mode to the wrong entry.
        routes[0]["set_cookie"].append("token=SRV; Path=/");
        routes.append(route("/api/call/getObjectList", "roleid=never", "{}"));
        // Requests for this role get no answer and end by the client's time-out; the pool test
        // uses them to keep handles occupied.
        routes[1]["mode"] = "never";
        // Answers of the sets request, chosen by the role id.
        const std::pair<const char*, Json::Value> answers[] = {
            {"ok200", route("", "", R"({"code": 200, "error": "", "list": [{"obj": "5", "name": "Lobby"}]})")},
            {"code500", route("", "", R"({"code": 500})")},
            {"errtext", route("", "", R"({"error": "Role is gone"})")},
            {"charset", route("", "", R"({"list": []})", "application/json; charset=UTF-8")},
            {"html", route("", "", "<html>down</html>", "text/html")},
            {"notype", route("", "", R"({"list": []})", nullptr)},
            {"notjson", route("", "", "{list")},
            {"listobject", route("", "", R"({"list": {"obj": "5"}})")},
        };
        // The answers were built with an empty path and query; both are filled in here, so role
        // html answers to roleid=html.
        for (const auto& [role, answer] : answers) {
            Json::Value r = answer;
            r["path"] = "/api/call/getObjectList";
            r["query"] = std::string("roleid=") + role;
            routes.append(r);
        }
        routes.append(route("/api/call/getObjectList", "withAttributes=true", geoObjects()));
        // The url is a number on purpose: the media URL call must reject it as malformed.
        routes.append(route("/api/call/getMobileMediaURL", "", R"({"url": 5})"));
        routes.append(route("/api/call/logout", "", R"({"code": 0})"));
        routes.append(route("/api/call/setAttributes", "", R"({"code": 0})"));
        routes.append(route("/api/call/addObject", "", R"({"code": 0, "obj": "901"})"));
        routes.append(route("/api/snapshot", "", R"({"jpeg": "AAAA"})"));
        routes.append(route("/api/ptz", "", R"({"done": true})"));
        routes.append(route("/elog-restful/api/v2/alertlog/eventList", "", "[]"));
        // The general set route comes after those for single roles. A request for role ok200 also
        // contains type=set, and the tests expect the role's own list for it, not this empty one.
        routes.append(route("/api/call/getObjectList", "type=set", R"({"list": []})"));
        Json::Value login;
        login["key"] = "K3y";
        // The space in the name and the space and ampersand in the password make a lack of form
        // encoding visible: the field would arrive cut or changed.
        login["user"] = "ad min";
        login["password"] = "pa ss&word";
        login["role"] = "7";
        login["token"] = "TOK123";
        script["login"] = login;
        server_ = new FakeManagementServer();
        std::string error;
        if (!server_->start(jsonText(script), &error)) FAIL() << error;
    }

    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        // The session is set without naming a client, so a token stored by one test would
        // otherwise turn up in the request targets of the next.
        ks_client_set_session("", "");
        // Two seconds is well below the ten that take waits, so a request without an answer ends
        // with the client's own time-out and not with the default Answer.
        ks_client_config_t config = configFor(server_->port(), 2);
        client_ = ks_client_context_new(&config);
    }

    void TearDown() override {
        // A test that has logged out by itself sets client_ to null, which keeps the handle from
        // being used twice.
        if (client_ != nullptr) ks_client_logout(client_);
    }

    // Each entry tests one rule: the identifiers are out of order, o1 is static, o4 has no
    // position, the position of o5 is a number, and o2 occurs twice with different positions.
    static std::string geoObjects() {
        return R"({"list": [
          {"obj": "o3", "attributes": {"STAT_GEO_POSITION": "3,3", "CAM_GEO_CALIBRATION": "dynamic"}},
          {"obj": "o1", "attributes": {"STAT_GEO_POSITION": "1,1", "CAM_GEO_CALIBRATION": "static"}},
          {"obj": "o2", "attributes": {"STAT_GEO_POSITION": "2,2", "CAM_GEO_CALIBRATION": "dynamic"}},
          {"obj": "o4", "attributes": {"CAM_GEO_CALIBRATION": "dynamic"}},
          {"obj": "o5", "attributes": {"STAT_GEO_POSITION": 12, "CAM_GEO_CALIBRATION": "dynamic"}},
          {"obj": "o2", "attributes": {"STAT_GEO_POSITION": "2,9", "CAM_GEO_CALIBRATION": "dynamic"}}
        ]})";
    }

    static FakeManagementServer::Request lastRequest(const std::string& prefix) {
        return server_->lastRequest(prefix);
    }

    static FakeManagementServer* server_;
    ks_client_t* client_ = nullptr;
};

FakeManagementServer* ClientEndpointsTest::server_ = nullptr;

// In data, ~ stands for no data at all and {} for a list without entries, so an error and an empty
// answer cannot be confused.
struct AnswerCase {
    const char* role;
    int code;
    std::string message;
    std::string data;
};

TEST_F(ClientEndpointsTest, AnswersBecomeCodesMessagesAndShapes) {
    // Some error messages quote the whole address, so it is built with the port the server got.
    // SetUp emptied the session, hence no token parameter at its end.
    const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) +
                            "/api/call/getObjectList?type=set&roleid=";
    const AnswerCase cases[] = {
        {"ok200", 0, "No error", "{5=Lobby}"},
        {"code500", 10100, "Error with code=500 occured", "~"},
        {"errtext", 10100, "Role is gone", "~"},
        {"charset", 0, "No error", "{}"},
        {"html", 10100, "The response to the request '" + url + "html' is not JSON: <html>down</html>", "~"},
        {"notype", 10100, "Content-Type is null in response to the request '" + url + "notype'", "~"},
        {"notjson", 10100, "JSON parse failed: {list", "~"},
        {"listobject", 10100, "Malformed answer to the request '" + url + "listobject'", "~"},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.role);
        Answer got = take(ks_client_get_sets(client_, c.role));
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.message, c.message);
        EXPECT_EQ(got.data, c.data);
    }
    Answer media = take(ks_client_get_media_url(client_, "1", nullptr, 0, 0, nullptr, nullptr, 0, false));
    EXPECT_EQ(media.code, 10100);  // a url that is no text
    Answer set = take(ks_client_set_attributes(client_, "9", nullptr));
    EXPECT_EQ(set.code, 0);
    // Success without data: this call has only a code to report.
    EXPECT_EQ(set.data, "~");
}

// The request is held as a function so that the loop can note the size of the log before it is
// sent.
struct TargetCase {
    const char* name;
    std::function<ks_asynch_result_t*(ks_client_t*)> call;
    const char* method;
    const char* target;
};

TEST_F(ClientEndpointsTest, RequestsGoOutWithTheirPathsQueriesAndBodies) {
    ASSERT_EQ(take(ks_client_get_sets(client_, "ok200")).code, 0);
    // An ordinary request to a route that sets a cookie is enough to fill the session; no login is
    // needed for the token to appear in later targets.
    ks_asynch_result_t* stored = ks_asynch_result_new();
    ks_client_submit(stored, client_, "/set-token", "", false);
    ASSERT_EQ(take(stored).code, 0);  // from now on the store holds token=SRV
    const TargetCase cases[] = {
        {"sets without role", [](ks_client_t* c) { return ks_client_get_sets(c, nullptr); }, "GET",
         "/api/call/getObjectList?type=set&token=SRV"},
        {"sets of role 7", [](ks_client_t* c) { return ks_client_get_sets(c, "7"); }, "GET",
         "/api/call/getObjectList?type=set&roleid=7&token=SRV"},
        {"events with a filter only", [](ks_client_t* c) { return ks_client_get_events(c, nullptr, "f 1"); },
         "GET", "/elog-restful/api/v2/alertlog/eventList?&filter=f%201&token=SRV"},
        {"events with neither", [](ks_client_t* c) { return ks_client_get_events(c, nullptr, nullptr); }, "GET",
         "/elog-restful/api/v2/alertlog/eventList?&token=SRV"},
        {"media URL with start 0",
         [](ks_client_t* c) { return ks_client_get_media_url(c, "c1", "x", 0, 1700000000, "y", "z", 4, false); },
         "GET", "/api/call/getMobileMediaURL?cameraid=c1&token=SRV"},
        {"media URL with times, local",
         [](ks_client_t* c) {
             // 1700000000 is 14 November 2023, 22:13:20 in UTC, and is expected as 20231114221320;
             // 3600 seconds later gives 20231114231320. The case before this one passes 0 as
             // start, and then neither the end time nor the other optional arguments are expected
             // in the target.
             return ks_client_get_media_url(c, "c1", nullptr, 1700000000, 1700003600, nullptr, nullptr, 0, true);
         },
         "GET",
         "/api/call/getMobileMediaURL?cameraid=c1&startTime=20231114221320&endTime=20231114231320&isLocal=true"
         "&token=SRV"},
        {"snapshot, all off", [](ks_client_t* c) { return ks_client_get_snapshot(c, "o1", 0, 0, 0); }, "GET",
         "/api/snapshot?objid=o1&downscale&token=SRV"},
        {"snapshot at a time", [](ks_client_t* c) { return ks_client_get_snapshot(c, "o1", -5, 1, 1); }, "GET",
         "/api/snapshot?objid=o1&ts=-5&metadata&token=SRV"},
        {"ptz without token", [](ks_client_t* c) { return ks_client_ptz(c, "c 1", "move", "pan=1&tilt=-2"); },
         "GET", "/api/ptz?cam_objid=c%201&mode=move&pan=1&tilt=-2"},
        {"escaped role", [](ks_client_t* c) { return ks_client_get_resource_tree(c, "a&b=c/../d"); }, "GET",
         "/api/call/getResourceTree?roleid=a%26b%3Dc%2F..%2Fd&token=SRV"},
        {"event action", [](ks_client_t* c) { return ks_client_event_action(c, -3, "../ack", "r1", "n=1"); },
         "POST", "/elog-restful/api/v2/alertlog/event/-3/do-action/..%2Fack?roleid=r1"},
        {"set objects", [](ks_client_t* c) { return ks_client_get_set_objects(c, "50", nullptr); }, "GET",
         "/api/call/getObjectList?withAttributes=true&setid=50&token=SRV"},
        {"users", [](ks_client_t* c) { return ks_client_get_users(c); }, "GET",
         "/api/call/getObjectList?type=user&token=SRV"},
        {"server info", [](ks_client_t* c) { return ks_client_get_server_info(c); }, "GET",
         "/api/call/getVersionControlInformation?section=info&token=SRV"},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = server_->requests().size();
        // The answer is ignored, because some of these paths have no route in the script; only the
        // request that went out matters.
        take(c.call(client_));
        std::vector<FakeManagementServer::Request> log = server_->requests(before + 1);
        // Without a new entry, log.back() would be the request of the previous case, or would not
        // exist at all.
        ASSERT_GT(log.size(), before);
        EXPECT_EQ(log.back().method, c.method);
        EXPECT_EQ(log.back().target, c.target);
    }
    // For the event action the token travels in the body after the caller's parameters, not in the
    // target. The slash at the end of the prefix keeps the eventList requests from matching.
    EXPECT_EQ(lastRequest("/elog-restful/api/v2/alertlog/event/").body, "n=1&token=SRV");
}

TEST_F(ClientEndpointsTest, FormBodiesCarryEncodedValuesAndEscapedJson) {
    // An array without entries must still give valid JSON, an empty object, and the type is sent
    // even though the caller passed none.
    ks_kv_t** none = ks_kv_array_new(0);
    Answer added = take(ks_client_add_object(client_, none));
    ks_kv_array_free(none);
    EXPECT_EQ(added.code, 0);
    FakeManagementServer::Request add = lastRequest("/api/call/addObject");
    EXPECT_EQ(add.method, "POST");
    EXPECT_EQ(formField(add.body, "type"), "camera");
    EXPECT_EQ(formField(add.body, "attributes"), "{}");

    Answer registered = take(ks_client_register_camera(client_, "hw-1", "Cam \"1\" & co", "+4912", "h264"));
    EXPECT_EQ(registered.code, 0);
    FakeManagementServer::Request reg = lastRequest("/api/call/addObject");
    EXPECT_EQ(formField(reg.body, "type"), "camera");
    // The text is compared whole, so the order of the keys counts too. formField removes only the
    // form encoding; the backslashes before the quotes belong to the JSON and must still be there.
    EXPECT_EQ(formField(reg.body, "attributes"),
              R"({"MEDIA_FORMAT":"h264","CAMERAMODEL":"Lumacam","NAME":"Cam \"1\" & co","HWID":"hw-1",)"
              R"("TELEPHONE_NUMBER":"+4912","FRAMERATE":"30","ARCFRAMERATE":"30"})");

    ks_kv_t** attributes = ks_kv_array_new(2);
    // These strings live on the stack, so the array may hold them only for the call and must let
    // go of them before it is freed.
    char key1[] = "NAME", value1[] = "a\"b", key2[] = "X", value2[] = "1&2=3";
    attributes[0]->key = key1;
    attributes[0]->value = value1;
    attributes[1]->key = key2;
    attributes[1]->value = value2;
    Answer set = take(ks_client_set_attributes(client_, "o 9", attributes));
    for (int i = 0; i < 2; ++i) attributes[i]->key = attributes[i]->value = nullptr;  // not kit blocks
    ks_kv_array_free(attributes);
    EXPECT_EQ(set.code, 0);
    FakeManagementServer::Request setRequest = lastRequest("/api/call/setAttributes");
    EXPECT_EQ(formField(setRequest.body, "obj"), "o 9");
    // The value 1&2=3 contains both separators of a form body and must still arrive in one piece.
    EXPECT_EQ(formField(setRequest.body, "attributes"), R"({"NAME":"a\"b","X":"1&2=3"})");
}

TEST_F(ClientEndpointsTest, UnsafePtzParametersFailWithoutARequest) {
    // The parameters go into the target as given, as pan=1&tilt=-2 does in the target test, so
    // characters that would end or split the request line, or start a fragment, must be refused:
    // space, CR and LF, hash, tab and DEL.
    const char* refused[] = {"pan=1 HTTP/1.1", "pan=1\r\nX: y", "pan=1#frag", "pan=\t1", "a=\x7f"};
    for (const char* parameters : refused) {
        SCOPED_TRACE(parameters);
        size_t before = server_->requests().size();
        Answer got = take(ks_client_ptz(client_, "c1", "move", parameters));
        EXPECT_EQ(got.code, 10100);
        // Code 10100 is also what a bad answer gives; only the unchanged log shows that the call
        // was refused before anything was sent.
        EXPECT_EQ(server_->requests().size(), before);
    }
}

TEST_F(ClientEndpointsTest, LoginSendsCredentialsTheServerRecomputes) {
    Answer login = take(ks_client_login(client_, "ad min", "pa ss&word"));
    ASSERT_EQ(login.code, 0) << login.message;
    EXPECT_EQ(login.data, "{DEFAULT_ROLE=7}");
    FakeManagementServer::Request sent = lastRequest("/api/call/login");
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(formField(sent.body, "name"), "ad min");
    // The password is hashed first, its digest is put as hex text between two copies of the
    // server's key, and the whole is hashed again. With raw digest bytes in the middle the result
    // would differ.
    EXPECT_EQ(formField(sent.body, "credentials"), sha512Hex("K3y" + sha512Hex("pa ss&word") + "K3y"));
    // The session's token cookie now goes with later requests.
    EXPECT_EQ(take(ks_client_get_roles(client_)).code, 10100);  // no route for roles: 404 object
    EXPECT_EQ(lastRequest("/api/call/getObjectList?type=role").target,
              "/api/call/getObjectList?type=role&token=TOK123");

    // The refusal comes from the server, and the client's message joins its code and its text.
    Answer wrong = take(ks_client_login(client_, "ad min", "guess"));
    EXPECT_EQ(wrong.code, 10100);
    EXPECT_EQ(wrong.message, "Error with code=401 occured: Invalid credentials");
}

TEST_F(ClientEndpointsTest, LoginFailsWithTheFirstStepsErrorAndChecksForTheKey) {
    // An empty message means that only the beginning of the text is compared, not the whole.
    struct Step1 {
        const char* name;
        std::string answer;
        int code;
        std::string message;
    };
    const Step1 cases[] = {
        {"server error", R"({"code": 503, "error": "Maintenance"})", 10100, "Error with code=503 occured: Maintenance"},
        {"no key", R"({"loginInfo": {}})", 10100, ""},
    };
    for (const Step1& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value script;
        script["routes"].append(route("/api/call/getLoginInfo", "", c.answer));
        // The shared server has a working login, so each case gets its own server, whose scripted
        // route answers the first step.
        FakeManagementServer other;
        std::string error;
        ASSERT_TRUE(other.start(jsonText(script), &error)) << error;
        ks_client_config_t config = configFor(other.port(), 2);
        ks_client_t* client = ks_client_context_new(&config);
        Answer got = take(ks_client_login(client, "u", "p"));
        EXPECT_EQ(got.code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(got.message, c.message);
        } else {
            EXPECT_EQ(got.message.find("Malformed answer to the request"), 0u) << got.message;
        }
        // Counted before ks_client_logout, which sends a request of its own.
        EXPECT_EQ(other.requests().size(), 1u);  // no login request follows
        ks_client_logout(client);
    }
}

TEST_F(ClientEndpointsTest, LoginWithAnEmptyPasswordHashesNoBytes) {
    Json::Value script;
    script["login"]["key"] = "k";
    script["login"]["user"] = "u";
    script["login"]["password"] = "";
    script["login"]["role"] = "3";
    FakeManagementServer other;
    std::string error;
    ASSERT_TRUE(other.start(jsonText(script), &error)) << error;
    ks_client_config_t config = configFor(other.port(), 2);
    ks_client_t* client = ks_client_context_new(&config);
    Answer got = take(ks_client_login(client, "u", ""));
    EXPECT_EQ(got.code, 0) << got.message;
    EXPECT_EQ(got.data, "{DEFAULT_ROLE=3}");
    // The login request is the last one in the log at this point, because the key is fetched
    // before it.
    std::string credentials = formField(other.requests().back().body, "credentials");
    // Even for an empty password the field holds a full digest, 64 bytes as 128 hex digits, and
    // not an empty text.
    EXPECT_EQ(credentials.size(), 128u);
    ks_client_logout(client);
}

TEST_F(ClientEndpointsTest, GeoPositionsByCalibrationOrByFilterInIdentifierOrder) {
    // Without a filter only objects with dynamic calibration count, which leaves out o1; o4 drops
    // out because it has no position.
    Answer dynamic = take(ks_client_get_geo_positions(client_, nullptr, 0));
    EXPECT_EQ(dynamic.code, 0);
    EXPECT_EQ(dynamic.data, "{o2=2,9, o3=3,3}");  // last o2 wins; o5's position is no text
    // With a filter the calibration no longer matters, so the static o1 is included, while o4
    // still drops out for lack of a position. The result is ordered by identifier and not as asked
    // for.
    const char* wanted[] = {"o4", "o3", "o1"};
    Answer filtered = take(ks_client_get_geo_positions(client_, wanted, 3));
    EXPECT_EQ(filtered.code, 0);
    EXPECT_EQ(filtered.data, "{o1=1,1, o3=3,3}");

    ks_client_config_t config = configFor(kestrova::clienttest::closedPort(), 2);
    ks_client_t* closed = ks_client_context_new(&config);
    Answer refused = take(ks_client_get_geo_positions(closed, wanted, 3));
    // Nothing listens on that port, so no answer exists to be judged, and the code differs from
    // the 10100 given for bad answers.
    EXPECT_EQ(refused.code, 7);
    ks_client_logout(closed);
}

TEST_F(ClientEndpointsTest, BusySetObjectsProbeGivesNullWhenThePoolIsFull) {
    std::vector<ks_asynch_result_t*> silent;
    // The test depends on 16 being enough to use up the pool; if the pool grows, this number must
    // grow with it, or the probe below gets a handle.
    for (int i = 0; i < 16; ++i) silent.push_back(ks_client_get_sets(client_, "never"));
    char busy = 0;
    EXPECT_EQ(ks_client_get_set_objects(client_, "1", &busy), nullptr);
    EXPECT_EQ(busy, 1);
    for (ks_asynch_result_t* r : silent) take(r);  // time-outs bring the handles back
    // busy still holds 1 from the first probe, so reading 0 afterwards shows that the call itself
    // resets it.
    ks_asynch_result_t* now = ks_client_get_set_objects(client_, "1", &busy);
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(take(now).code, 0);
}

TEST_F(ClientEndpointsTest, LogoutIsSentAndTheContextOutlivesTheHandle) {
    // Started before the logout and collected after it: the transfer needs the client's context
    // until it is finished, although the handle has been given up.
    ks_asynch_result_t* inFlight = ks_client_get_sets(client_, "ok200");
    ks_client_logout(client_);
    client_ = nullptr;
    Answer got = take(inFlight);
    EXPECT_EQ(got.code, 0);
    // The logout hands back no result to wait for, so the server's log is polled for up to five
    // seconds. An empty method means that no matching request has been logged.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lastRequest("/api/call/logout").method.empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(lastRequest("/api/call/logout").method, "GET");
}

TEST_F(ClientEndpointsTest, NoTokenOrPasswordReachesStandardError) {
    ::testing::internal::CaptureStderr();
    Answer login = take(ks_client_login(client_, "ad min", "pa ss&word"));
    // The answer for this role is not JSON, so the error message quotes the request's address, a
    // place where the token could show.
    Answer roles = take(ks_client_get_sets(client_, "html"));
    Answer ptz = take(ks_client_ptz(client_, "c1", "move", "pan=1"));
    std::string captured = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(login.code, 0);
    EXPECT_EQ(roles.code, 10100);
    EXPECT_EQ(captured.find("TOK123"), std::string::npos) << captured;
    EXPECT_EQ(captured.find("pa ss"), std::string::npos);
    // The masked form must be present: it shows that requests were really logged, so the checks
    // above did not pass just because nothing was printed.
    EXPECT_NE(captured.find("token=***"), std::string::npos) << captured;
    EXPECT_EQ(roles.message.find("TOK123"), std::string::npos);
}

// The whole road: log in, list what the user may see, get a camera's media URL and play it.
TEST(ClientSessionRoadTest, LoginListsTheTreeAndPlaysTheCameraOfItsMediaUrl) {
    std::string rtspUrl = kestrova::peers::sharedRtspServer().url(mounts::kH264);
    Json::Value script;
    Json::Value& routes = script["routes"];
    routes.append(route("/api/call/getObjectList", "type=role", R"({"list": [{"obj": "7", "name": "Operators"}]})"));
    routes.append(route("/api/call/getObjectList", "type=set", R"({"list": [{"obj": "50", "name": "Lobby"}]})"));
    routes.append(route("/api/call/getObjectList", "withAttributes=true",
                        R"({"list": [{"obj": "11", "otype": "camera", "attributes": {"NAME": "Door"}}]})"));
    // The tree arrives as flat tables linked by identifiers: set 50 names object 11, and the
    // client is expected to nest them under role 7.
    routes.append(route("/api/call/getResourceTree", "", R"({"role": {"obj": "7"},
        "roles": {"r": {"obj": "7", "name": "Operators", "description": "Day shift"}},
        "sets": {"s": {"obj": "50", "name": "Lobby", "objects": ["11"]}},
        "objects": {"11": {"obj": "11", "name": "Door", "otype": "camera"}}})"));
    Json::Value media;
    // Going through a Json::Value leaves the escaping of the address to the JSON writer.
    media["url"] = rtspUrl;
    routes.append(route("/api/call/getMobileMediaURL", "cameraid=11", jsonText(media)));
    script["login"]["key"] = "k";
    script["login"]["user"] = "operator";
    script["login"]["password"] = kestrova::peers::secrets::kLoginPassword;
    script["login"]["role"] = "7";
    script["login"]["token"] = kestrova::peers::secrets::kSessionToken;
    FakeManagementServer server;
    std::string error;
    ASSERT_TRUE(server.start(jsonText(script), &error)) << error;

    // This test does not use the fixture, so it has to clear what earlier tests left in the
    // session itself.
    ks_client_set_session("", "");
    ks_client_config_t config = configFor(server.port(), 5);
    ks_client_t* client = ks_client_context_new(&config);
    Answer login = take(ks_client_login(client, "operator", kestrova::peers::secrets::kLoginPassword));
    ASSERT_EQ(login.data, "{DEFAULT_ROLE=7}") << login.message;
    EXPECT_EQ(take(ks_client_get_roles(client)).data, "{7=Operators}");
    EXPECT_EQ(take(ks_client_get_sets(client, "7")).data, "{50=Lobby}");
    EXPECT_EQ(take(ks_client_get_set_objects(client, "50", nullptr)).data,
              "{11={NAME=Door, otype=camera, subtype=, protected=, permission=, credentials=}}");
    // Fields the server did not send come out as ~ here, while the set objects above give them as
    // empty text.
    EXPECT_EQ(take(ks_client_get_resource_tree(client, "7")).data,
              "{7={name=Operators, description=Day shift, sets={50={name=Lobby, objects={Door=11}}}, "
              "objects={11={otype=camera, subtype=~, protected=~, permission=~, credentials=~}}}}");
    // take would turn the data into text, but here the value itself is needed, so the result is
    // waited for and freed by hand.
    ks_asynch_result_t* urlResult =
        ks_client_get_media_url(client, "11", nullptr, 0, 0, nullptr, nullptr, 0, false);
    ks_result_t* urlValue = ks_asynch_result_wait(urlResult, 10000);
    ASSERT_NE(urlValue, nullptr);
    ASSERT_EQ(urlValue->code, 0) << urlValue->message;
    ks_kv_t** pairs = static_cast<ks_kv_t**>(urlValue->data);
    ASSERT_NE(pairs, nullptr);
    // Copied into a string before the free, because the pairs belong to the result and go with it.
    std::string playUrl = pairs[0]->value;
    ks_asynch_result_free(urlResult);
    EXPECT_EQ(playUrl, rtspUrl);
    // The two login steps come before any token exists and are exempt; each other request up to
    // here must carry it. The loop stands before the logout, so that request is not among those
    // checked.
    for (const auto& r : server.requests()) {
        if (r.target.rfind("/api/call/login", 0) != 0 && r.target.rfind("/api/call/getLoginInfo", 0) != 0) {
            EXPECT_NE(r.target.find(std::string("token=") + kestrova::peers::secrets::kSessionToken),
                      std::string::npos);
        }
    }
    ks_client_logout(client);

    kestrova::playertest::PlayerTestHost player;
    // A fatal assertion inside a helper returns only from the helper; this macro ends the test as
    // well, so that it does not wait for frames of a player that failed to start.
    ASSERT_NO_FATAL_FAILURE(
        player.start(kestrova::playertest::playerConfig(1, 3, KS_PLAYER_PIXEL_FORMAT_BGR24), playUrl));
    EXPECT_TRUE(player.waitVideoFrames(10)) << player.videoFrameCount() << " frames";
    {
        // The size is shared with the host's callbacks, so it is read under the host's mutex; the
        // block releases the lock before destroy is called.
        std::lock_guard<std::mutex> lock(player.mutex);
        EXPECT_EQ(player.videoWidth, mounts::kLiveWidth);
    }
    player.destroy();
}

}  // namespace
