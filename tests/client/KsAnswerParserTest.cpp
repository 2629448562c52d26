// The REST answer parser as a plain function over answer bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "client/KS_Answer_Parser.h"
#include "client/KvText.h"
#include "ks_common.h"
#include "client/ks_blocks.h"

namespace {

// A copy of what the parser left in the result, so the tests can compare it after the result is
// freed. Of the data it keeps just whether there was some.
struct Outcome {
    int code;
    std::string message;
    bool hasData;
};

// Runs the parser with the shape None, which leaves the checks common to the answers: content
// type, JSON syntax, the code and error members, and the HTTP status.
Outcome parseAnswer(const char* url, const char* contentType, const std::string& answer, long status = 200,
                    const char* statusLine = "HTTP/1.1 200 OK") {
    // The parser reports by changing a result that starts as a success. Where a test expects 0 and
    // "No error", it is this initial state that must have survived.
    ks_result_t* result = ks_result_new(0, "No error");
    KS_Answer_Parser::parse(KS_Answer_Shape::None, url, contentType, status, statusLine, answer, result);
    // The message is copied into a std::string here, before the free below releases the text it
    // came from.
    Outcome outcome{result->code, result->message, result->data != nullptr};
    ks_result_free(result);
    return outcome;
}

struct CheckCase {
    const char* name;
    const char* contentType;
    std::string answer;
    int code;
    std::string message;
};

TEST(AnswerParserTest, ChecksAndServerErrorsGiveTheirCodesAndMessages) {
    const char* url = "http://127.0.0.1:8080/api/call/logout?token=SECRET";
    // Messages quote the URL with the token value masked, so a session token does not reach a log
    // or a user through an error text.
    const std::string shown = "http://127.0.0.1:8080/api/call/logout?token=***";
    // The HTTP status is 200 in these rows, so the failures come from the body or its content
    // type. A code of 200 with an empty error counts as success, and an error member that is not a
    // string is ignored.
    const CheckCase cases[] = {
        {"no content type", nullptr, "{}", 10100,
         "Content-Type is null in response to the request '" + shown + "'"},
        {"html", "text/html", "<html>x</html>", 10100,
         "The response to the request '" + shown + "' is not JSON: <html>x</html>"},
        {"not json", "application/json", "{oops", 10100, "JSON parse failed: {oops"},
        {"json with charset", "application/json; charset=utf-8", "{\"code\": 0}", 0, "No error"},
        {"code 200 and empty error", "application/json", "{\"code\": 200, \"error\": \"\"}", 0, "No error"},
        {"code 500 alone", "application/json", "{\"code\": 500}", 10100, "Error with code=500 occured"},
        {"code and error", "application/json", "{\"code\": 403, \"error\": \"Denied\"}", 10100,
         "Error with code=403 occured: Denied"},
        {"error alone", "application/json", "{\"error\": \"Session expired\"}", 10100, "Session expired"},
        {"member names ignore case", "application/json", "{\"CODE\": 401, \"Error\": \"No\"}", 10100,
         "Error with code=401 occured: No"},
        {"error that is no string", "application/json", "{\"error\": 5}", 0, "No error"},
        {"top level array", "application/json", "[1, 2]", 0, "No error"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = parseAnswer(url, c.contentType, c.answer);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.message, c.message);
    }
}

TEST(AnswerParserTest, MissingUrlLeavesTheResultAlone) {
    // With a URL this body would give 10100, as the "code 500 alone" case shows. Without one the
    // parser returns before it looks at the answer.
    Outcome outcome = parseAnswer(nullptr, "application/json", "{\"code\": 500}");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.message, "No error");
}

// An error status fails the request even when the body names no error; a body that does keeps
// its own message.
TEST(AnswerParserTest, AnErrorStatusIsAFailureWithItsStatusLine) {
    const char* url = "http://127.0.0.1:8080/api/call/setAttributes";
    // The body has a message member but neither code nor error, so the status line becomes the
    // text of the failure.
    Outcome down = parseAnswer(url, "application/json", R"({"message": "database down"})", 500,
                               "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(down.code, 10100);
    EXPECT_EQ(down.message, "HTTP/1.1 500 Internal Server Error");
    EXPECT_FALSE(down.hasData);
    Outcome named = parseAnswer(url, "application/json", R"({"code": 503, "error": "Busy"})", 503,
                                "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(named.message, "Error with code=503 occured: Busy");
    // The complaint about the content type wins over the status line, which keeps the start of the
    // page visible in the message.
    Outcome html = parseAnswer(url, "text/html", "<h1>Not Found</h1>", 404, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(html.code, 10100);
    EXPECT_EQ(html.message, std::string("The response to the request '") + url + "' is not JSON: <h1>Not Found</h1>");
    // Success is not tied to the exact status 200: a 204 passes as well.
    Outcome fine = parseAnswer(url, "application/json", R"({"message": "ok"})", 204, "HTTP/1.1 204 No Content");
    EXPECT_EQ(fine.code, 0);
}

}  // namespace

namespace {

using kestrova::clienttest::kvText;

// Owns the parser's result and frees it when the test is done. A copy would free it twice, so the
// tests pass it around in a unique_ptr.
struct Shaped {
    int code;
    std::string message;
    // Points into result and lives as long as it does; it is not freed on its own.
    ks_kv_t** data;
    ks_result_t* result;
    ~Shaped() { ks_result_free(result); }
};

// The shape each request of these tests asks for, by the endpoint its path names.
KS_Answer_Shape shapeOfRequest(const std::string& path) {
    using S = KS_Answer_Shape;
    // Matched as prefixes, so for getObjectList the deciding parameter has to come first in the
    // query: "?type=role&token=T" gives SetsOrRoles, while "?token=T&type=role" would give None.
    // No entry is a prefix of another, so their order does not matter.
    const std::pair<const char*, S> endpoints[] = {
        {"/api/call/getLoginInfo", S::LoginInfo},
        {"/api/call/login", S::Login},
        {"/api/call/getResourceTree", S::ResourceTree},
        {"/api/call/getObjectList?withAttributes=true", S::ObjectsWithAttributes},
        {"/api/call/getObjectList?type=set", S::SetsOrRoles},
        {"/api/call/getObjectList?type=role", S::SetsOrRoles},
        {"/api/call/getObjectList?type=user", S::Users},
        {"/elog-restful/api/v2/alertlog/eventList", S::Events},
        {"/elog-restful/api/v2/alertlog/event/", S::EventAction},
        {"/api/call/getMobileMediaURL", S::MediaUrl},
        {"/api/snapshot", S::Snapshot},
        {"/api/call/addObject", S::AddObject},
        {"/api/ptz", S::Ptz},
        {"/api/call/getVersionControlInformation?section=info", S::ServerInfo},
    };
    for (const auto& [prefix, shape] : endpoints)
        if (path.rfind(prefix, 0) == 0) return shape;
    // Requests such as setAttributes and logout end here: their answers are checked for errors but
    // yield no data.
    return S::None;
}

// Parses an answer as the reply to a request for this path, with status 200, and hands the result
// over to the returned Shaped.
std::unique_ptr<Shaped> shape(const std::string& path, const std::string& answer,
                              const char* contentType = "application/json") {
    std::string url = "http://127.0.0.1:8080" + path;
    ks_result_t* result = ks_result_new(0, "No error");
    KS_Answer_Parser::parse(shapeOfRequest(path), url.c_str(), contentType, 200, "HTTP/1.1 200 OK", answer,
                            result);
    return std::unique_ptr<Shaped>(
        new Shaped{result->code, result->message, static_cast<ks_kv_t**>(result->data), result});
}

struct ShapeCase {
    const char* name;
    const char* path;
    const char* answer;
    const char* text;  // kvText of the data, "~" for none
};

TEST(AnswerParserTest, EachEndpointGetsItsShape) {
    // The expected texts tell "~", nothing there, from an empty value. An attribute that is no
    // string, like FPS 25, gives "~", while the fixed fields after the attributes become empty
    // when missing or not a string. An empty list of sets is "{}", but a list of users gives no
    // data. At login, the role in info (7) wins over DEFAULT_ROLE (9).
    const ShapeCase cases[] = {
        {"login information", "/api/call/getLoginInfo",
         R"({"loginInfo": {"encryptionKey": "K1"}})", "{encryptionKey=K1}"},
        {"login role from info", "/api/call/login",
         R"({"code": 200, "info": {"role": {"obj": "7"}}, "DEFAULT_ROLE": "9"})", "{DEFAULT_ROLE=7}"},
        {"login role from DEFAULT_ROLE", "/api/call/login", R"({"info": {"role": {}}, "DEFAULT_ROLE": "9"})",
         "{DEFAULT_ROLE=9}"},
        {"login without role", "/api/call/login", R"({"code": 0})", "{DEFAULT_ROLE=~}"},
        {"roles", "/api/call/getObjectList?type=role&token=T",
         R"({"code": 200, "error": "", "list": [{"obj": "1", "name": "Admin"}, {"obj": "2", "name": "Guard"}]})",
         "{1=Admin, 2=Guard}"},
        {"sets", "/api/call/getObjectList?type=set&roleid=1", R"({"list": []})", "{}"},
        {"objects with attributes", "/api/call/getObjectList?withAttributes=true&setid=5",
         R"({"list": [{"obj": "11", "otype": "camera", "subtype": 4, "attributes": {"NAME": "Gate", "FPS": 25}}]})",
         "{11={NAME=Gate, FPS=~, otype=camera, subtype=, protected=, permission=, credentials=}}"},
        {"media URL", "/api/call/getMobileMediaURL?cameraid=3", R"({"url": "rtsp://h/x"})", "{~=rtsp://h/x}"},
        {"add object", "/api/call/addObject", R"({"obj": "1234"})", "~"},  // int value: checked below
        {"add object without obj", "/api/call/addObject", R"({"code": 0})", "~"},
        {"ptz", "/api/ptz?cam_objid=1&mode=move&x=1", R"({"ok": true})", "~"},
        {"event action", "/elog-restful/api/v2/alertlog/event/4/do-action/ack", R"({})", "~"},
        {"users", "/api/call/getObjectList?type=user", R"({"list": []})", "~"},
        {"server info", "/api/call/getVersionControlInformation?section=info",
         R"({"section": {"info": {"version": "5.1", "build": 77}}})", "{version=5.1, build=}"},
        {"set attributes", "/api/call/setAttributes", R"({"code": 0})", "~"},
        {"logout", "/api/call/logout", R"({"code": 0})", "~"},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = shape(c.path, c.answer);
        EXPECT_EQ(got->code, 0) << got->message;
        // The value of this entry is the bytes of an int and not text, so it can't be compared
        // through kvText.
        if (std::string(c.name) == "add object") {
            ASSERT_NE(got->data, nullptr);
            EXPECT_STREQ(got->data[0]->key, "objid");
            int objid = 0;
            // The value is a char pointer, so the number is copied out instead of read through a
            // cast. The string "1234" of the answer has become the int 1234.
            std::memcpy(&objid, got->data[0]->value, sizeof objid);
            EXPECT_EQ(objid, 1234);
            continue;
        }
        EXPECT_EQ(kvText(got->data), c.text);
    }
}

TEST(AnswerParserTest, AnswersLackingWhatTheirShapeNeedsAreMalformed) {
    // Valid JSON without an error, but with a needed member missing or of the wrong type. The line
    // between the two can be fine: addObject with an object as obj is malformed, whereas the table
    // above accepts an answer without obj and gives no data.
    const std::pair<const char*, const char*> cases[] = {
        {"/api/call/getLoginInfo", R"({"loginInfo": {}})"},
        {"/api/call/getLoginInfo", R"({"code": 0})"},
        {"/api/call/getMobileMediaURL?cameraid=1", R"({"url": 5})"},
        {"/api/call/getObjectList?type=role", R"({"list": {"obj": "1"}})"},
        {"/api/call/getObjectList?withAttributes=true", R"({"list": [{"obj": "1", "attributes": [1]}]})"},
        {"/api/call/getObjectList?withAttributes=true", R"({"list": [7]})"},
        {"/api/call/getResourceTree", R"({"role": "1", "roles": {}})"},
        {"/api/call/getResourceTree", R"({"role": {"obj": "1"}, "roles": []})"},
        {"/api/call/getResourceTree",
         R"({"role": {"obj": "1"}, "roles": {"r": {"obj": "1"}}, "sets": [], "objects": {}})"},
        {"/api/call/getResourceTree",
         R"({"role": {"obj": "1"}, "roles": {"r": {"obj": "1"}}, "sets": {"s": {"objects": "x"}}, "objects": {}})"},
        {"/elog-restful/api/v2/alertlog/eventList?", R"({"events": []})"},
        {"/elog-restful/api/v2/alertlog/eventList?", R"([3])"},
        {"/api/call/addObject", R"({"obj": {}})"},
        {"/api/call/getVersionControlInformation?section=info", R"({"section": {"info": "x"}})"},
    };
    for (const auto& [path, answer] : cases) {
        SCOPED_TRACE(std::string(path) + " " + answer);
        // The token goes at the end, so the path still starts with the prefix that picks the
        // shape. The separator depends on whether the path has a query already.
        auto got = shape(std::string(path) + (std::strchr(path, '?') ? "&" : "?") + "token=SECRET", answer);
        EXPECT_EQ(got->code, 10100);
        // A malformed answer leaves no partial data, even when its first members were fine, as in
        // the tree whose role and roles are good but whose sets are not.
        EXPECT_EQ(got->data, nullptr);
        // The message has to begin with this text and quote the URL, and the two checks below make
        // sure the token in it is masked.
        EXPECT_EQ(got->message.find("Malformed answer to the request 'http://127.0.0.1:8080"), 0u) << got->message;
        EXPECT_NE(got->message.find("token=***"), std::string::npos);
        EXPECT_EQ(got->message.find("SECRET"), std::string::npos);
    }
}

TEST(AnswerParserTest, ResourceTreeGivesTheCurrentRolesSetsAndObjects) {
    // The role member names the current role, here 1. The sets and objects of the answer belong to
    // that role.
    auto got = shape("/api/call/getResourceTree?roleid=1", R"({
      "role": {"obj": "1"},
      "roles": {"a": {"obj": "1", "name": "Admin", "description": "All"},
                "b": {"obj": "2", "name": "Guard", "description": "Some"}},
      "sets": {"s": {"obj": "50", "name": "Lobby", "objects": ["11", "12"]}},
      "objects": {"11": {"obj": "11", "name": "Door", "otype": "camera", "attributes": {"NAME": "Door"}},
                  "12": {"obj": "12", "name": "Hall", "protected": "1"}}
    })");
    ASSERT_EQ(got->code, 0) << got->message;
    // Role 2 gets its name and description alone. The set lists object ids, which are looked up in
    // objects to give name=id pairs, so "11" becomes Door=11. Object 12 has no attributes and
    // therefore no NAME. Missing fixed fields are "~" here, unlike in the list of objects with
    // attributes, where they are empty.
    EXPECT_EQ(kvText(got->data),
              "{1={name=Admin, description=All, "
              "sets={50={name=Lobby, objects={Door=11, Hall=12}}}, "
              "objects={11={NAME=Door, otype=camera, subtype=~, protected=~, permission=~, credentials=~}, "
              "12={otype=~, subtype=~, protected=1, permission=~, credentials=~}}}, "
              "2={name=Guard, description=Some}}");
}

// Formats seconds in the zone of the machine running the test, as the parser does for event times,
// so the expected texts hold in whatever zone that is.
std::string localText(long long seconds) {
    time_t t = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&t, &local);
    // The format needs 19 characters and the closing zero for a four-digit year.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

TEST(AnswerParserTest, EventsGiveThirteenFieldsWithLocalTimesAndLengths) {
    // Millisecond times are far above INT_MAX.
    auto got = shape("/elog-restful/api/v2/alertlog/eventList?role_id=1", R"([
      {"eventId": "77", "message": "Motion", "note": 5, "from": 1700000000000, "when": 1700000001500,
       "to": 1700003600999, "source": 12.9, "priority": "high", "object": {"objId": "11"},
       "tagList": [3, 7, 12]},
      {"EVENTID": "78", "from": 1700000000000},
      {"eventid": "79", "from": 1700000000000, "to": 2060000000000}
    ])");
    ASSERT_EQ(got->code, 0) << got->message;
    ASSERT_NE(got->data, nullptr);
    int keys[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(got->data[i], nullptr);
        // The key of an event is the bytes of an int, so it is copied out and not compared as a
        // string.
        std::memcpy(&keys[i], got->data[i]->key, sizeof(int));
    }
    // The list ends with a null pointer, which is how a reader finds its length.
    EXPECT_EQ(got->data[3], nullptr);
    EXPECT_EQ(keys[0], 77);
    // The second and third events spell the member EVENTID and eventid, and their ids are found
    // all the same.
    EXPECT_EQ(keys[1], 78);
    EXPECT_EQ(keys[2], 79);
    // The value of an event is itself a list of keys and values, stored behind a char pointer, so
    // it has to be cast back before it can be printed.
    auto fields = [&](int i) { return kvText(reinterpret_cast<ks_kv_t**>(got->data[i]->value)); };
    // Milliseconds are dropped, not rounded: 1700000001500 becomes second 1700000001. The length
    // is to minus from, 3600999 ms, shown as 01:00:00. The source 12.9 is cut to 12, the note 5 is
    // no string and becomes empty, and objId is taken from the nested object.
    EXPECT_EQ(fields(0), "{eventId=77, message=Motion, note=, bgColor=, from=" + localText(1700000000) +
                             ", when=" + localText(1700000001) + ", to=" + localText(1700003600) +
                             ", source=12, priority=high, lastModified=, objId=11, length=01:00:00, "
                             "tagList=3,7,12}");
    // Without an end time the to field is empty, but the length is still written, as zero.
    EXPECT_EQ(fields(1), "{eventId=78, message=, note=, bgColor=, from=" + localText(1700000000) +
                             ", when=, to=, source=, priority=, lastModified=, objId=, length=00:00:00, "
                             "tagList=}");
    // 100 hours and more do not fit "%H:%M:%S" in 8 characters.
    EXPECT_NE(fields(2).find("length=, "), std::string::npos) << fields(2);
}

TEST(AnswerParserTest, SnapshotIsACountedCopyOfTheWholeAnswer) {
    std::string answer = R"({"image": "AAECAw=="})";
    // The image is not decoded: the caller gets the JSON text as it came, in a single entry.
    auto got = shape("/api/snapshot?objid=1&downscale", answer);
    ASSERT_EQ(got->code, 0);
    ASSERT_NE(got->data, nullptr);
    int length = 0;
    // Here the key is no name but an int with the number of bytes in the value.
    std::memcpy(&length, got->data[0]->key, sizeof length);
    // Stops the test on a wrong count, since the lines below read that many bytes from the value.
    ASSERT_EQ(length, static_cast<int>(answer.size()));
    EXPECT_EQ(std::string(got->data[0]->value, length), answer);
    // A zero byte after the counted ones: read as text, the value ends inside its block.
    EXPECT_EQ(got->data[0]->value[length], '\0');
    EXPECT_EQ(std::strlen(got->data[0]->value), answer.size());
}

// The shape is the request's: a URL that holds another endpoint's path (in a token the server
// set, say) changes nothing.
TEST(AnswerParserTest, TheShapeComesFromTheRequestNotFromTheUrl) {
    // If the shape were searched for in the URL, the token would select LoginInfo, and this
    // answer, which has no loginInfo, would be malformed.
    const char* url = "http://127.0.0.1:8080/elog-restful/api/v2/alertlog/eventList?token=/api/call/getLoginInfo";
    ks_result_t* result = ks_result_new(0, "No error");
    KS_Answer_Parser::parse(KS_Answer_Shape::Events, url, "application/json", 200, "HTTP/1.1 200 OK",
                            R"([{"eventId": "5", "message": "m"}])", result);
    ASSERT_EQ(result->code, 0) << result->message;
    ks_kv_t** events = static_cast<ks_kv_t**>(result->data);
    ASSERT_NE(events, nullptr);
    ASSERT_NE(events[0], nullptr);
    // The blocks can be asked for their kind: the key must be known as an int and the value as a
    // nested list, as the Events shape builds them.
    EXPECT_TRUE(ks_block_is_int(events[0]->key));
    EXPECT_TRUE(ks_block_is_kv_list(events[0]->value));
    ks_result_free(result);

    // The reverse case: the body would suit LoginInfo and the query names that endpoint, but the
    // path starts with setAttributes, so the shape is None and no data is made.
    auto none = shape("/api/call/setAttributes?x=/api/call/getLoginInfo", R"({"loginInfo": {"encryptionKey": "K"}})");
    EXPECT_EQ(none->code, 0);
    EXPECT_EQ(none->data, nullptr);
}

}  // namespace
