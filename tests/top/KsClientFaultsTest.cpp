// The REST client against servers that misbehave: a token that holds another endpoint's path and
// query characters, answers without end, a server that never answers while the caller gives up,
// results released before their continuation sets them, error statuses without an error object,
// answers that are read exactly or refused (redirects, codes as texts, keys that are no texts,
// numbers out of range, huge answers), and session texts that would add header lines or cookies.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientSession.h"
#include "client/ClientSessionState.h"
#include "client/KvText.h"
#include "client/ks_client_context.h"
#include "ks_client.h"
#include "ks_client_internal.h"
#include "ks_player.h"
#include "peers/FakeManagementServer.h"
#include "top/ClientTestUtil.h"

using kestrova::client::ClientSession;
using kestrova::client::EventInfo;
using kestrova::clienttest::configFor;
using kestrova::clienttest::kvText;
using kestrova::clienttest::Outcome;
using kestrova::clienttest::waitFor;
using kestrova::media::OperationResult;
using kestrova::peers::FakeManagementServer;

namespace {

// A token value a server could set: an endpoint's path (which once chose how the answer was
// read) and characters that mean something in a query.
const char kNastyToken[] = "/api/call/getLoginInfo&+x=1";

// Answers that the table of HostileAnswersAreReadExactlyOrRefused reads.
constexpr size_t kHugeAnswerBytes = size_t(63) << 20;  // just under the 64 MB cap
constexpr size_t kLongErrorBytes = 400000;

const char kScript[] = R"({
  "routes": [
    {"path": "/moved", "status": 302, "body": "{\"code\": 0, \"list\": []}"},
    {"path": "/code-text", "body": "{\"code\": \"401\", \"error\": \"Denied\"}"},
    {"path": "/code-text-ok", "body": "{\"code\": \"200\"}"},
    {"path": "/code-unreadable", "body": "{\"code\": \"40l\"}"},
    {"path": "/code-huge", "body": "{\"code\": 1e300}"},
    {"path": "/roles", "body": "{\"list\": [{\"obj\": \"1\", \"name\": \"a\"}, {\"obj\": {\"x\": 1}, \"name\": \"b\"}, {\"obj\": 5, \"name\": \"c\"}, {\"obj\": [\"2\"], \"name\": \"d\"}, {\"name\": \"e\"}, \"f\", {\"obj\": \"6\", \"name\": 7}]}"},
    {"path": "/objects", "body": "{\"list\": [{\"obj\": 3, \"attributes\": {\"a\": \"1\"}}, {\"obj\": \"4\", \"attributes\": {\"b\": \"2\"}}]}"},
    {"path": "/event-span", "body": "[{\"eventId\": \"1\", \"from\": -9.1e18, \"to\": 9.1e18}]"},
    {"path": "/event-id-huge", "body": "[{\"eventId\": \"99999999999\", \"from\": 0, \"to\": 1000}]"},
    {"path": "/object-id-huge", "body": "{\"obj\": 1e12}"},
    {"path": "/long-error", "body": "{\"code\": 500, \"error\": \"LONG_ERROR\"}"},
    {"path": "/huge-json", "mode": "stream", "stream_bytes": 66060288, "stream_length": true},
    {"path": "/elog-restful/api/v2/alertlog/eventList",
     "body": "[{\"eventId\": \"41\", \"message\": \"door\", \"from\": 0, \"to\": 60000}]"},
    {"path": "/api/snapshot", "body": "{\"picture\": \"AAEC\"}"},
    {"path": "/api/call/setAttributes", "status": 500, "body": "{\"message\": \"database down\"}"},
    {"path": "/huge", "mode": "stream", "stream_bytes": 83886080},
    {"path": "/huge-counted", "mode": "stream", "stream_bytes": 83886080, "stream_length": true},
    {"path": "/never", "mode": "never"},
    {"path": "/ok", "body": "{\"code\": 0}"},
    {"path": "/api/ptz", "mode": "never"},
    {"path": "/api/call/getObjectList", "delay_ms": 400, "body": "{\"list\": []}"}
  ],
  "login": {"key": "K", "user": "u", "password": "p", "role": "7",
            "token": "/api/call/getLoginInfo&+x=1"}
})";

class ClientFaultsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new FakeManagementServer();
        std::string script = kScript;
        script.replace(script.find("LONG_ERROR"), 10, std::string(kLongErrorBytes, 'x'));
        std::string error;
        if (!server_->start(script, &error)) FAIL() << error;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ks_client_set_session("", ""); }

    static ks_client_t* newClient(int timeoutSeconds) {
        ks_client_config_t config = configFor(server_->port(), timeoutSeconds);
        return ks_client_context_new(&config);
    }

    // Waits (up to 10 s) until no transfer handle of the client is out.
    static bool poolDrains(ks_client_t* client) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (client->get()->pool()->out() != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    static FakeManagementServer* server_;
};

FakeManagementServer* ClientFaultsTest::server_ = nullptr;

// The token goes out escaped, and the answers are read in their own request's shape: the
// session reads the events and the picture, where it once read text as pointers.
TEST_F(ClientFaultsTest, AServerSetTokenIsEscapedAndPicksNoOtherShape) {
    ClientSession* session = ClientSession::instance();
    OperationResult result;
    session->login(result, "127.0.0.1", server_->port(), "u", "p", false, 5);
    ASSERT_EQ(result.code, 0) << result.message;

    std::map<int, EventInfo> events;
    session->getEvents(result, events, "", "");
    EXPECT_EQ(result.code, 0) << result.message;
    ASSERT_EQ(events.count(41), 1u);
    EXPECT_EQ(events[41].attributes["message"], "door");
    EXPECT_EQ(events[41].attributes["length"], "00:01:00");

    std::vector<uint8_t> image;
    session->getSnapshot(result, "3", 0, 1, 0, image);
    EXPECT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(std::string(image.begin(), image.end()), "{\"picture\": \"AAEC\"}");

    auto sent = server_->lastRequest("/elog-restful/api/v2/alertlog/eventList");
    EXPECT_NE(sent.target.find("token=%2Fapi%2Fcall%2FgetLoginInfo%26%2Bx%3D1"), std::string::npos)
        << sent.target;
    EXPECT_EQ(sent.target.find(kNastyToken), std::string::npos) << sent.target;
}

// An answer past the cap fails its transfer (the process neither aborts nor keeps it); one
// that announces its size is refused by its length alone.
TEST_F(ClientFaultsTest, AnAnswerPastTheCapFailsItsTransfer) {
    ks_client_t* client = newClient(60);
    ks_asynch_result_t* endless = ks_asynch_result_new();
    ks_client_submit(endless, client, "/huge", "", false);
    Outcome outcome = waitFor(endless, 60000);
    EXPECT_EQ(outcome.code, KS_RESULT_FAILURE);
    EXPECT_EQ(outcome.message, "The answer is larger than 67108864 bytes");
    ks_asynch_result_free(endless);

    ks_asynch_result_t* counted = ks_asynch_result_new();
    ks_client_submit(counted, client, "/huge-counted", "", false);
    outcome = waitFor(counted, 60000);
    EXPECT_EQ(outcome.code, CURLE_FILESIZE_EXCEEDED) << outcome.message;
    ks_asynch_result_free(counted);
    EXPECT_TRUE(poolDrains(client));
    ks_client_logout(client);
}

// Without a transfer time-out, a caller that stops waiting ends its transfer: the handles come
// back, so a seventeenth request is sent at once instead of waiting for ever.
TEST_F(ClientFaultsTest, TransfersWhoseCallersGaveUpEndAndFreeTheirHandles) {
    ks_client_t* client = newClient(0);
    for (int i = 0; i < 16; ++i) {
        ks_asynch_result_t* silent = ks_asynch_result_new();
        ks_client_submit(silent, client, "/never", "", false);
        EXPECT_EQ(ks_asynch_result_wait(silent, 10), nullptr);
        ks_asynch_result_free(silent);
    }
    ASSERT_TRUE(poolDrains(client)) << client->get()->pool()->out() << " handles still out";
    ks_asynch_result_t* seventeenth = ks_asynch_result_new();
    ks_client_submit(seventeenth, client, "/ok", "", false);
    EXPECT_EQ(waitFor(seventeenth).code, 0);
    ks_asynch_result_free(seventeenth);

    // The session with time-out 0 gives up after a second; its request ends with it.
    ClientSession* session = ClientSession::instance();
    OperationResult result;
    session->login(result, "127.0.0.1", server_->port(), "", "", false, 0);
    ks_client_t* sessionClient = session->state().client;
    ASSERT_NE(sessionClient, nullptr);
    for (int i = 0; i < 2; ++i) {
        session->sendPtzCommand(result, "1", "move", "x=1");  // the server never answers
        EXPECT_EQ(result.code, -1);
        EXPECT_EQ(result.message, "Timeout occured");
    }
    EXPECT_TRUE(poolDrains(sessionClient));
    ks_client_logout(client);
}

// A pool that stays full fails a request after the wait limit instead of blocking for ever.
TEST_F(ClientFaultsTest, AFullPoolFailsARequestAfterTheWaitLimit) {
    ks_client_t* client = newClient(0);
    client->get()->setPoolWaitMs(300);
    std::vector<ks_asynch_result_t*> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(ks_asynch_result_new());
        ks_client_submit(held.back(), client, "/never", "", false);
    }
    ks_asynch_result_t* seventeenth = ks_asynch_result_new();
    auto start = std::chrono::steady_clock::now();
    ks_client_submit(seventeenth, client, "/ok", "", false);
    // The sixteen have no time-out: a submission that waited for a handle would wait for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    Outcome outcome = waitFor(seventeenth);
    EXPECT_EQ(outcome.code, KS_RESULT_FAILURE);
    EXPECT_EQ(outcome.message, "All 16 transfer handles of the client are in use");
    ks_asynch_result_free(seventeenth);
    for (ks_asynch_result_t* result : held) ks_asynch_result_free(result);
    EXPECT_TRUE(poolDrains(client));
    ks_client_logout(client);
}

// A login or geo query whose result the host releases at once: the continuations that would
// set it find a counted reference (under ASan, a use after free before), and their first
// requests end.
TEST_F(ClientFaultsTest, ReleasingALoginOrGeoResultBeforeItIsSetIsSafe) {
    ks_client_t* client = newClient(5);
    for (int i = 0; i < 4; ++i) {
        ks_asynch_result_free(ks_client_login(client, "u", "p"));
        const char* ids[] = {"1"};
        ks_asynch_result_free(ks_client_get_geo_positions(client, ids, 1));
    }
    EXPECT_TRUE(poolDrains(client));
    // The same once the first request has been answered: the continuation then runs first.
    ks_asynch_result_t* login = ks_client_login(client, "u", "p");
    ks_asynch_result_t* geo = ks_client_get_geo_positions(client, nullptr, 0);
    EXPECT_EQ(waitFor(login).code, 0);
    EXPECT_EQ(waitFor(geo).code, 0);
    ks_asynch_result_free(login);
    ks_asynch_result_free(geo);
    // Released while the geo query's object list is on its way (the server waits 0.4 s).
    ks_asynch_result_t* late = ks_client_get_geo_positions(client, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ks_asynch_result_free(late);
    EXPECT_TRUE(poolDrains(client));
    ks_client_logout(client);
}

// An error status whose body names no error is a failure with the status line.
TEST_F(ClientFaultsTest, AnErrorStatusWithoutAnErrorObjectIsAFailure) {
    ks_client_t* client = newClient(5);
    ks_asynch_result_t* result = ks_client_set_attributes(client, "9", nullptr);
    Outcome outcome = waitFor(result);
    EXPECT_EQ(outcome.code, KS_RESULT_FAILURE);
    EXPECT_EQ(outcome.message, "HTTP/1.1 500 Internal Server Error");
    ks_asynch_result_free(result);
    ks_client_logout(client);
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// The process's peak resident memory so far (VmHWM), in bytes.
size_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Hostile answers: each is read exactly (a redirect and a code given as a text are failures, a
// list entry whose key is no text is left out) or refused (numbers out of range), and a huge
// answer is quoted in its message by an excerpt and its length only, and costs about its own
// size in memory (its buffer is reserved from its Content-Length, not doubled past it).
TEST_F(ClientFaultsTest, HostileAnswersAreReadExactlyOrRefused) {
    using Shape = KS_Answer_Shape;
    struct Row {
        const char* path;
        Shape shape;
        int code;
        std::string message;
        std::string data;  // the list as kvText shows it; "" for none
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(server_->port());
    const std::vector<Row> rows = {
        {"/moved", Shape::SetsOrRoles, KS_RESULT_FAILURE, "HTTP/1.1 302 Found", ""},
        {"/code-text", Shape::None, KS_RESULT_FAILURE, "Error with code=401 occured: Denied", ""},
        {"/code-text-ok", Shape::None, 0, "No error", ""},
        {"/code-unreadable", Shape::None, KS_RESULT_FAILURE, "Error with an unreadable code occured", ""},
        {"/code-huge", Shape::None, KS_RESULT_FAILURE, "Error with an unreadable code occured", ""},
        {"/roles", Shape::SetsOrRoles, 0, "No error", "{1=a, 6=~}"},
        {"/objects", Shape::ObjectsWithAttributes, 0, "No error",
         "{4={b=2, otype=, subtype=, protected=, permission=, credentials=}}"},
        {"/event-id-huge", Shape::Events, KS_RESULT_FAILURE,
         "Malformed answer to the request '" + base + "/event-id-huge'", ""},
        {"/object-id-huge", Shape::AddObject, KS_RESULT_FAILURE,
         "Malformed answer to the request '" + base + "/object-id-huge'", ""},
        {"/long-error", Shape::None, KS_RESULT_FAILURE,
         "Error with code=500 occured: " + std::string(512, 'x') + "... (400000 bytes)", ""},
        {"/huge-json", Shape::None, KS_RESULT_FAILURE,
         "JSON parse failed: [" + std::string(511, ' ') + "... (66060288 bytes)", ""},
    };
    ks_client_t* client = newClient(60);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const size_t peakBefore = peakResidentBytes();
        ks_asynch_result_t* result = ks_asynch_result_new();
        ks_client_submit(result, client, row.path, "", false, row.shape);
        ks_result_t* value = ks_asynch_result_wait(result, 60000);
        ASSERT_NE(value, nullptr);
        // Copies: the record's members are packed, not aligned for a reference.
        const int code = value->code;
        const std::string message = value->message;
        ks_kv_t** data = static_cast<ks_kv_t**>(value->data);
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(message, row.message);
        EXPECT_EQ(data != nullptr ? kvText(data) : "", row.data);
        // ThreadSanitizer's shadow memory grows by several times every byte written: the peak
        // tells nothing about the kit's buffers there.
        if (std::string(row.path) == "/huge-json" && !kThreadSanitizer) {
            // Twice the answer would be a doubled buffer (and its copy) past the answer's size.
            size_t growth = peakResidentBytes() - peakBefore;
            EXPECT_LT(growth, kHugeAnswerBytes * 3 / 2) << growth << " bytes more at the peak";
        }
        ks_asynch_result_free(result);
    }
    // A span between two events' times that no 64-bit number holds gives no length, and no
    // overflow on the way.
    ks_asynch_result_t* events = ks_asynch_result_new();
    ks_client_submit(events, client, "/event-span", "", false, Shape::Events);
    ks_result_t* value = ks_asynch_result_wait(events, 60000);
    ASSERT_NE(value, nullptr);
    const int code = value->code;
    ASSERT_EQ(code, 0) << std::string(value->message);
    const std::string eventList = kvText(static_cast<ks_kv_t**>(value->data));
    EXPECT_NE(eventList.find("length=, tagList="), std::string::npos) << eventList;
    ks_asynch_result_free(events);
    EXPECT_TRUE(poolDrains(client));
    ks_client_logout(client);
}

// Session texts that would end the Cookie line or add cookies are refused; the texts set
// before stay in force.
TEST_F(ClientFaultsTest, SessionTextsThatWouldInjectHeadersOrCookiesAreRefused) {
    ASSERT_EQ(ks_client_set_session("S1", "T1"), 0);
    const std::pair<const char*, const char*> refused[] = {
        {"S\r\nX-Injected: yes", "T"}, {"S", "T\nX: y"}, {"S; admin=1", "T"}, {"S", "T,x"},
        {"S\t", "T"},                   {"S", "T\x7f"},
    };
    for (const auto& [id, token] : refused) EXPECT_EQ(ks_client_set_session(id, token), KS_RESULT_FAILURE) << id;
    ks_client_t* client = newClient(5);
    ks_asynch_result_t* result = ks_asynch_result_new();
    ks_client_submit(result, client, "/ok", "", false);
    EXPECT_EQ(waitFor(result).code, 0);
    ks_asynch_result_free(result);
    EXPECT_EQ(server_->lastRequest("/ok").cookie, "PHPSESSID=S1; token=T1");
    ks_client_set_session("", "");
    ks_client_logout(client);
}

}  // namespace
