// The client session against the fake management server: logins refused,
// timed out and with an empty user; merges of server information and
// events; snapshots taken whole; the camera registration's attributes; the
// catalogue; and the road from login to decoded frames of a media URL.

#include "client/ClientSession.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <string>

#include "ks_client.h"
#include "ks_player.h"
#include "peers/FakeManagementServer.h"
#include "peers/FakeXmlServer.h"
#include "peers/RtspMounts.h"
#include "peers/RtspServerPeer.h"
#include "peers/TestSecrets.h"
#include "top/PlayerTestHost.h"

using kestrova::client::ClientSession;
using kestrova::client::EventInfo;
using kestrova::client::ObjectInfo;
using kestrova::client::OperationResult;
using kestrova::client::RoleInfo;
using kestrova::client::SetInfo;
using kestrova::peers::FakeManagementServer;
namespace mounts = kestrova::peers::mounts;
namespace secrets = kestrova::peers::secrets;

namespace {

std::string jsonText(const Json::Value& value) {
    return Json::writeString(Json::StreamWriterBuilder(), value);
}

// An empty query leaves the key out of the route altogether. The body travels as a string, so it
// can hold any text, JSON or not.
Json::Value route(const std::string& path, const std::string& query, const std::string& body,
                  const std::string& mode = "answer") {
    Json::Value r;
    r["path"] = path;
    if (!query.empty()) r["query"] = query;
    r["body"] = body;
    r["mode"] = mode;
    return r;
}

// The login data every test starts from. Role "7" is the one the session takes as its default
// after a login, and later expectations rely on it. routes is set to an array explicitly so that a
// script without routes is written as [] and not as null.
Json::Value loginScript() {
    Json::Value script;
    script["login"]["key"] = "k";
    script["login"]["user"] = "operator";
    script["login"]["password"] = secrets::kLoginPassword;
    script["login"]["role"] = "7";
    script["login"]["token"] = secrets::kSessionToken;
    script["routes"] = Json::Value(Json::arrayValue);
    return script;
}

// How long a login waits for the fake server's answer: a busy machine may take seconds.
constexpr int kAnswerLimitSeconds = 60;

// Gives each test its own server and session. Tests of the static ClientSession functions work on
// ClientSession::instance() instead, whose state outlives them.
class ClientSessionTest : public ::testing::Test {
protected:
    // A failed ASSERT only leaves this helper, not the test that called it, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    void start(const Json::Value& script) {
        std::string error;
        ASSERT_TRUE(server.start(jsonText(script), &error)) << error;
    }
    void login(OperationResult& result, const std::string& user = "operator",
               const std::string& password = secrets::kLoginPassword, int timeoutSeconds = kAnswerLimitSeconds) {
        session.login(result, "127.0.0.1", server.port(), user, password, false, timeoutSeconds);
    }
    // Compares only the beginning of the target, so requests with a query string after the path
    // are counted too.
    size_t requestsTo(const std::string& path) {
        size_t n = 0;
        for (const auto& r : server.requests())
            if (r.target.rfind(path, 0) == 0) ++n;
        return n;
    }
    // Declared before session, so it is destroyed after it and is still there while the session is
    // torn down.
    FakeManagementServer server;
    ClientSession session;
};

}  // namespace

// Takes one session through three logins in a row: wrong password, correct, empty user. The order
// matters, because the last step checks that the role of the second login is gone.
TEST_F(ClientSessionTest, LoginRefusedTimedOutOrWithoutAUser) {
    Json::Value script = loginScript();
    script["routes"].append(route("/api/ptz", "", R"({"done": true})"));
    ASSERT_NO_FATAL_FAILURE(start(script));

    OperationResult result;
    login(result, "operator", "wrong");
    EXPECT_NE(result.code, 0);
    // A marker value: the refused call must leave the caller's URL alone.
    std::string url = "kept";
    session.getMediaUrl(result, url, "11", false, 0, 0);
    EXPECT_EQ(result.code, 10100);
    EXPECT_EQ(result.message, "User is not authenticated");
    EXPECT_EQ(url, "kept");

    // The capture spans just the login, and the exact comparison also fails if anything more is
    // printed.
    testing::internal::CaptureStdout();
    login(result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Default role=7\n");
    EXPECT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(session.getRole(), "7");

    // An empty user: the client exists, nothing is sent, result untouched.
    result = OperationResult{-7, "untouched"};
    login(result, "", "");
    EXPECT_EQ(result.code, -7);
    EXPECT_EQ(result.message, "untouched");
    EXPECT_EQ(session.getRole(), "");
    // The code is still -7 from above, so a 0 here was set by this command. The request count
    // shows that it reached the server although no user is logged in.
    session.sendPtzCommand(result, "11", "move", "pan=1&tilt=2");
    EXPECT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(requestsTo("/api/ptz"), 1u);
}

TEST_F(ClientSessionTest, LoginWithoutAnAnswerInTimeDoesNotAuthenticate) {
    Json::Value script = loginScript();
    // The "never" mode keeps the login request unanswered, so only the timeout can end the call.
    script["routes"].append(route("/api/call/getLoginInfo", "", "{}", "never"));
    ASSERT_NO_FATAL_FAILURE(start(script));
    OperationResult result;
    auto started = std::chrono::steady_clock::now();
    login(result, "operator", secrets::kLoginPassword, 0);  // waits 1000 ms
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.message, "Timeout occured");
    // The bound lies a little under the 1000 ms wait to allow for timer differences. There is no
    // upper bound, as a busy machine may take longer.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    std::map<std::string, std::string> info;
    // A second call shows that the timed-out login left the session unauthenticated, beyond the
    // error it reported.
    session.getServerInfo(result, info);
    EXPECT_EQ(result.code, 10100);
    EXPECT_EQ(result.message, "User is not authenticated");
}

namespace {

// The decoded value of one form field of a body.
std::string formField(const std::string& body, const std::string& name) {
    // Goes through the pairs between '&' signs and decodes the first whose name matches. For name
    // "b", the body "a=1&b=x%2By+z" gives "a=1", which is passed over, then "b=x%2By+z", which
    // decodes to "x+y z". A missing field and an empty one both give an empty string.
    size_t at = 0;
    while (at <= body.size()) {
        size_t end = body.find('&', at);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(at, end - at);
        // The "=" belongs to the comparison, so a field whose name merely begins with the wanted
        // one does not match.
        if (pair.rfind(name + "=", 0) == 0) {
            std::string raw = pair.substr(name.size() + 1), value;
            for (size_t i = 0; i < raw.size(); ++i) {
                // A '%' without two characters after it is kept as it stands, so "50%" stays
                // "50%".
                if (raw[i] == '%' && i + 2 < raw.size()) {
                    value += char(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    value += raw[i] == '+' ? ' ' : raw[i];
                }
            }
            return value;
        }
        at = end + 1;
    }
    return "";
}

}  // namespace

TEST_F(ClientSessionTest, AnswersMergeIntoTheCallersMaps) {
    Json::Value script = loginScript();
    script["routes"].append(route("/api/call/getVersionControlInformation", "",
                                  R"({"section": {"info": {"version": "5.2", "build": "77"}}})"));
    // Event 1 comes twice and event 2 is already in the caller's map, which covers both kinds of
    // duplicate in one answer.
    script["routes"].append(route("/elog-restful/api/v2/alertlog/eventList", "",
                                  R"([{"eventid": 1, "message": "first"},
                                      {"eventid": 1, "message": "second"},
                                      {"eventid": 2, "message": "new"}])"));
    script["routes"].append(route("/api/snapshot", "", R"({"jpeg": "AAAA"})"));
    ASSERT_NO_FATAL_FAILURE(start(script));
    OperationResult result;
    login(result);
    ASSERT_EQ(result.code, 0) << result.message;

    // One key the server also sends and one it does not: the first must be overwritten, the second
    // must survive.
    std::map<std::string, std::string> info{{"version", "old"}, {"mine", "kept"}};
    session.getServerInfo(result, info);
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(info, (std::map<std::string, std::string>{
                        {"version", "5.2"}, {"build", "77"}, {"mine", "kept"}}));

    std::map<int, EventInfo> events;
    events[2] = EventInfo{2, {{"message", "earlier"}}};
    session.getEvents(result, events, "", "");
    ASSERT_EQ(result.code, 0) << result.message;
    ASSERT_EQ(events.size(), 2u);
    // Events merge the other way round from server information: the entry already present wins,
    // whether it came from the caller or from earlier in the same answer.
    EXPECT_EQ(events.at(1).attributes.at("message"), "first");
    EXPECT_EQ(events.at(2).attributes.at("message"), "earlier");
    // The '?' in the prefix checks that a query is sent even when both text arguments are empty.
    EXPECT_EQ(server.requests().back().target.rfind("/elog-restful/api/v2/alertlog/eventList?", 0),
              0u);

    // The old bytes show that the image is replaced and not appended to. The JSON body must arrive
    // unchanged, without being parsed.
    std::vector<uint8_t> image{9, 9};
    session.getSnapshot(result, "11", 0, 0, 0, image);
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(std::string(image.begin(), image.end()), R"({"jpeg": "AAAA"})");
}

TEST_F(ClientSessionTest, RegisterCameraSendsSixAttributesInOrder) {
    Json::Value script = loginScript();
    script["routes"].append(route("/api/call/addObject", "", R"({"code": 0, "obj": "901"})"));
    ASSERT_NO_FATAL_FAILURE(start(script));
    // registerCamera is static and takes no session, so the login has to be made on the shared
    // instance.
    ClientSession* shared = ClientSession::instance();
    OperationResult result;
    shared->login(result, "127.0.0.1", server.port(), "operator", secrets::kLoginPassword, false,
                  kAnswerLimitSeconds);
    ASSERT_EQ(result.code, 0) << result.message;
    std::string hardwareId = "hw-1", name = "Door", format = "h264";
    std::string objectId;
    testing::internal::CaptureStdout();
    ClientSession::registerCamera(result, objectId, hardwareId, name, format);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Registered objid=901\n");
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(objectId, "901");
    // The caller's texts are untouched (only the list was freed).
    EXPECT_EQ(hardwareId + name + format, "hw-1Doorh264");
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // Compared as text, because the order of the attributes is part of the expectation and would
    // be lost by parsing the object.
    EXPECT_EQ(formField(requests.back().body, "attributes"),
              R"({"CAMERAMODEL":"Lumacam","HWID":"hw-1","NAME":"Door","MEDIA_FORMAT":"h264",)"
              R"("FRAMERATE":"30","ARCFRAMERATE":"30"})");
    shared->login(result, "127.0.0.1", server.port(), "", "", false,
                  kAnswerLimitSeconds);  // leave it unauthenticated
}

TEST_F(ClientSessionTest, WalksTheCatalogueAndPlaysTheMediaUrlToDecodedFrames) {
    std::string rtspUrl = kestrova::peers::sharedRtspServer().url(mounts::kH264);
    Json::Value script = loginScript();
    Json::Value& routes = script["routes"];
    // The two getObjectList routes share a path and differ only in their query, so roles and sets
    // get separate answers.
    routes.append(route("/api/call/getObjectList", "type=role",
                        R"({"list": [{"obj": "7", "name": "Operators"}, {"obj": "8", "name": "Guests"}]})"));
    routes.append(route("/api/call/getObjectList", "type=set", R"({"list": [{"obj": "50", "name": "Lobby"}]})"));
    routes.append(route("/api/call/getResourceTree", "", R"({"role": {"obj": "7"},
        "roles": {"r": {"obj": "7", "name": "Operators", "description": "Day shift"}},
        "sets": {"s": {"obj": "50", "name": "Lobby", "objects": ["11"]}},
        "objects": {"11": {"obj": "11", "name": "Door", "otype": "camera"}}})"));
    // Built as a JSON value so that the writer escapes whatever the URL contains.
    Json::Value media;
    media["url"] = rtspUrl;
    routes.append(route("/api/call/getMobileMediaURL", "cameraid=11", jsonText(media)));
    ASSERT_NO_FATAL_FAILURE(start(script));

    OperationResult result;
    login(result);
    ASSERT_EQ(result.code, 0) << result.message;
    // Before any catalogue call even the default role is unknown.
    session.selectRole(result, "7");
    EXPECT_EQ(result.code, 10100);
    EXPECT_EQ(result.message, "No such role");

    std::map<std::string, RoleInfo> roles;
    session.getRoles(result, roles);
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(roles.size(), 2u);
    EXPECT_EQ(roles.at("8").name, "Guests");
    // Marks the message to show that a successful selectRole leaves it alone.
    result.message = "kept";
    session.selectRole(result, "8");
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.message, "kept");
    EXPECT_EQ(session.getRole(), "8");
    // Goes back to role 7, the role that the scripted resource tree describes.
    session.selectRole(result, "7");
    ASSERT_EQ(result.code, 0);

    std::map<std::string, SetInfo> sets;
    session.getSets(result, sets);
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(sets.at("50").name, "Lobby");

    std::map<std::string, RoleInfo> treeRoles;
    std::map<std::string, SetInfo> treeSets;
    std::map<std::string, ObjectInfo> objects;
    session.getResourceTree(result, treeRoles, treeSets, objects);
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(treeRoles.at("7").description, "Day shift");
    EXPECT_EQ(treeSets.at("50").objects, (std::set<std::string>{"11"}));
    ASSERT_EQ(objects.count("11"), 1u);
    EXPECT_EQ(objects.at("11").attributes.at("otype"), "camera");
    EXPECT_EQ(objects.at("11").attributes.at("subtype"), "");  // NULL in the answer
    // The tree replaced the session's roles: only its role is left.
    session.selectRole(result, "8");
    EXPECT_EQ(result.message, "No such role");

    std::string url;
    session.getMediaUrl(result, url, "11", false, 0, 0);
    ASSERT_EQ(result.code, 0) << result.message;
    // Has to hold before going on, because the player below opens this URL.
    ASSERT_EQ(url, rtspUrl);

    kestrova::playertest::PlayerTestHost player;
    ASSERT_NO_FATAL_FAILURE(
        player.start(kestrova::playertest::playerConfig(1, 3, KS_PLAYER_PIXEL_FORMAT_BGR24), url));
    // Opening the GStreamer stream and decoding its first key frame may take long under a
    // sanitizer on a busy machine.
    EXPECT_TRUE(player.waitFrames(10, std::chrono::seconds(120))) << player.frameCount() << " frames";
    player.destroy();
}

TEST_F(ClientSessionTest, CatalogueNeedsARole) {
    ASSERT_NO_FATAL_FAILURE(start(loginScript()));
    OperationResult result;
    // The empty user gives the session a client but no role, so the calls below fail for the
    // missing role and not for missing authentication.
    login(result, "", "");  // a client, no role
    std::map<std::string, SetInfo> sets;
    session.getSets(result, sets);
    EXPECT_EQ(result.code, 10100);
    EXPECT_EQ(result.message, "No role defined");
    std::map<std::string, RoleInfo> roles;
    std::map<std::string, ObjectInfo> objects;
    session.getResourceTree(result, roles, sets, objects);
    EXPECT_EQ(result.message, "No role defined");
    // No request at all was recorded: the role is checked before anything is sent, and the login
    // with an empty user sent nothing either.
    EXPECT_TRUE(server.requests().empty());
}

TEST(ClientSessionLegacyTest, PtzCommandGoesOutAsGivenWithTheSessionCookie) {
    kestrova::peers::FakeXmlServer server(R"({"answers": [{"body": ""}]})");
    ClientSession* shared = ClientSession::instance();
    // Filled in by hand instead of through a login, so that the server sees only the PTZ request.
    shared->state().host = "127.0.0.1";
    shared->state().port = server.port();
    shared->state().sessionCookie = "S1";
    OperationResult result;
    ObjectInfo camera{"11", {}};
    ClientSession::sendLegacyPtzCommand(result, camera, "move", "pan=1");
    EXPECT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(camera.attributes.count("OBJID"), 1u);  // read as empty, added
    camera.attributes["OBJID"] = "11";
    // A line break in the parameters would start a new header line in the HTTP request. The call
    // is refused before sending, so the server still counts one request.
    ClientSession::sendLegacyPtzCommand(result, camera, "move", "pan=1\r\nX-Injected: 1");
    EXPECT_EQ(result.code, 10100);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // This is the first command, sent while OBJID was empty, hence nothing after "dev=". The
    // separators are written as %26 so that they stay inside the data parameter instead of
    // starting new ones.
    EXPECT_EQ(requests[0].target,
              "/ptz/cgi-bin/send_message.pl?data=%3CPTZ_Command%3Edo.ptz?dev=%26mode=move%26pan=1"
              "%3C/PTZ_Command%3E");
    EXPECT_EQ(requests[0].cookie, "PHPSESSID=S1; path=/");
    // The instance is shared with other tests in the process, so the cookie must not stay behind.
    shared->state().sessionCookie.clear();
}
