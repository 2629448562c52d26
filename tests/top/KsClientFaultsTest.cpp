// The REST client against servers that misbehave: a token that holds another endpoint's path and
// query characters, answers without end, a server that never answers while the caller gives up,
// results released before their continuation sets them, error statuses without an error object,
// and session texts that would add header lines or cookies.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientSession.h"
#include "client/ClientSessionState.h"
#include "client/ks_client_context.h"
#include "ks_client.h"
#include "ks_client_internal.h"
#include "ks_player.h"
#include "peers/FakeManagementServer.h"
#include "top/ClientTestUtil.h"

using kestrova::client::ClientSession;
using kestrova::client::EventInfo;
using kestrova::clienttest::configFor;
using kestrova::clienttest::Outcome;
using kestrova::clienttest::waitFor;
using kestrova::media::OperationResult;
using kestrova::peers::FakeManagementServer;

namespace {

// A token value a server could set: an endpoint's path (which once chose how the answer was
// read) and characters that mean something in a query.
const char kNastyToken[] = "/api/call/getLoginInfo&+x=1";

const char kScript[] = R"({
  "routes": [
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
        std::string error;
        if (!server_->start(kScript, &error)) FAIL() << error;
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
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
