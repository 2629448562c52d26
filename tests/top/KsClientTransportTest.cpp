// The REST request path and its transport against the fake management server: failures from
// libcurl, time-outs while sockets are silent, the handle pool, descriptors above 1023, the
// session cookies and token, and HTTPS with a test CA.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "client/ks_client_context.h"
#include "ks_client.h"
#include "ks_client_internal.h"
#include "peers/FakeManagementServer.h"
#include "peers/TestCertificates.h"
#include "top/ClientTestUtil.h"

using kestrova::clienttest::closedPort;
using kestrova::clienttest::configFor;
using kestrova::clienttest::Outcome;
using kestrova::clienttest::waitFor;
using kestrova::peers::FakeManagementServer;

namespace {

// Shared by the plain and the HTTPS tests. /ok and /error differ in the JSON code of an otherwise
// normal answer, so they exercise the parser, while /never and /close end the transfer inside
// libcurl. /set-token makes the server put token=SRV into the cookie store of the client that
// asks.
const char kScript[] = R"({"routes": [
  {"path": "/ok", "body": "{\"code\": 0}"},
  {"path": "/error", "body": "{\"code\": 500}"},
  {"path": "/never", "mode": "never"},
  {"path": "/close", "mode": "close"},
  {"path": "/set-token", "body": "{}", "set_cookie": ["token=SRV; Path=/"]},
  {"path": "/api/call/getObjectList", "body": "{\"list\": []}"},
  {"path": "/api/call/getResourceTree", "body": "{\"role\": {\"obj\": \"1\"}, \"roles\": {}}"},
  {"path": "/form", "body": "{}"}
]})";

// One server lives for the whole suite, while clients are made by the tests themselves. Requests
// of earlier tests may still be open on /never when the next test starts, so a test must not
// assume an idle server.
class ClientTransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new FakeManagementServer();
        std::string error;
        // FAIL returns from the function it stands in, which gtest permits here because the set-up
        // returns void.
        if (!server_->start(kScript, &error)) FAIL() << error;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // The session is set without naming a client, so it outlives the clients of a test. Putting it
    // back first keeps a test that left early through an ASSERT from passing its cookies on to the
    // next one.
    void SetUp() override { ks_client_set_session("", ""); }

    // The caller owns the client and normally hands it to a ClientGuard. A time-out of 0 lets a
    // transfer stay open without end.
    static ks_client_t* newClient(int timeoutSeconds = 10) {
        ks_client_config_t config = configFor(server_->port(), timeoutSeconds);
        return ks_client_context_new(&config);
    }

    // Blocking round trip: submit, wait, copy the outcome, free the result. The outcome is used
    // after the result is gone, so it must not point into it.
    static Outcome request(ks_client_t* client, const std::string& path, const std::string& body = "",
                           bool useToken = true) {
        ks_asynch_result_t* result = ks_asynch_result_new();
        ks_client_submit(result, client, path, body, useToken);
        Outcome outcome = waitFor(result);
        ks_asynch_result_free(result);
        return outcome;
    }

    static FakeManagementServer::Request lastRequest(const std::string& prefix) {
        return server_->lastRequest(prefix);
    }

    static FakeManagementServer* server_;
};

FakeManagementServer* ClientTransportTest::server_ = nullptr;

// A client released by the test's end (its transfers may still run: they keep the context).
struct ClientGuard {
    ks_client_t* client;
    // The guard is the one owner of its client; a copy of the guard would delete the client a
    // second time.
    ~ClientGuard() { delete client; }
};

// Both transfers succeed for libcurl, so the difference comes from the JSON body. For a body code
// of 500 the result's code is 10100, and the 500 itself appears in the message.
TEST_F(ClientTransportTest, AnsweredRequestIsParsedBeforeItsResultIsSet) {
    ClientGuard c{newClient()};
    Outcome ok = request(c.client, "/ok");
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(ok.message, curl_easy_strerror(CURLE_OK));
    Outcome error = request(c.client, "/error");
    EXPECT_EQ(error.code, 10100);
    EXPECT_EQ(error.message, "Error with code=500 occured");
}

// Failures before an answer exists keep libcurl's own number and text, here for a refused
// connection and for one closed without a byte. A body parser let loose on them would replace that
// code with one of its own.
TEST_F(ClientTransportTest, LibcurlFailuresKeepLibcurlsCodeAndTextAndAreNotParsed) {
    ks_client_config_t config = configFor(closedPort());
    ClientGuard closed{ks_client_context_new(&config)};
    Outcome refused = request(closed.client, "/ok");
    EXPECT_EQ(refused.code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(refused.message, curl_easy_strerror(CURLE_COULDNT_CONNECT));

    ClientGuard c{newClient()};
    Outcome nothing = request(c.client, "/close");
    EXPECT_EQ(nothing.code, CURLE_GOT_NOTHING);
    EXPECT_EQ(nothing.message, curl_easy_strerror(CURLE_GOT_NOTHING));
}

// With 1 s configured, up to 5 s are accepted to allow for a slow machine. The bound still lies
// below the 10 s that newClient uses by default, so a client that ignored its setting would fail
// here.
TEST_F(ClientTransportTest, SilentServerTimesOutAfterTheConfiguredSeconds) {
    ClientGuard c{newClient(1)};
    auto start = std::chrono::steady_clock::now();
    Outcome silent = request(c.client, "/never");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(silent.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(ClientTransportTest, FinishedRequestIsNotHeldBehindASilentOne) {
    ClientGuard c{newClient(0)};  // no time-out: the silent one stays in flight
    ks_asynch_result_t* silent = ks_asynch_result_new();
    // Submitted first, so that the request to /ok has to get past a transfer that is already open.
    ks_client_submit(silent, c.client, "/never", "", false);
    auto start = std::chrono::steady_clock::now();
    Outcome ok = request(c.client, "/ok");
    EXPECT_EQ(ok.code, 0);
    // Held behind the silent one, it would never finish: the silent one has no time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The silent request is still pending after the other has its answer, which shows that the two
    // overlapped.
    EXPECT_EQ(ks_asynch_result_ready(silent), 0);
    ks_asynch_result_free(silent);  // released in flight; the server stops the transfer at the end
}

// Sixteen silent requests take the whole pool, and the next submission has to block its caller
// instead of failing. That is the behaviour on an ordinary thread; the reactor thread gets an
// error instead, as a later test shows.
TEST_F(ClientTransportTest, SeventeenthSubmissionWaitsForAHandleToComeBack) {
    ClientGuard c{newClient(1)};
    std::vector<ks_asynch_result_t*> silent;
    for (int i = 0; i < 16; ++i) {
        silent.push_back(ks_asynch_result_new());
        ks_client_submit(silent.back(), c.client, "/never", "", false);
    }
    EXPECT_TRUE(ks_client_pool_full(c.client));
    std::atomic<bool> submitted{false};
    ks_asynch_result_t* seventeenth = ks_asynch_result_new();
    std::thread submitter([&] {
        ks_client_submit(seventeenth, c.client, "/ok", "", false);
        submitted = true;
    });
    // The pause gives the submitter time to reach its wait, yet 300 ms end well inside the 1-s
    // time-outs, so no handle should be back when the flag is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // EXPECT, not ASSERT: leaving the test here would destroy a joinable std::thread, which
    // terminates the process, and the thread still uses locals by reference.
    EXPECT_FALSE(submitted.load());  // all 16 are out
    submitter.join();                // the first time-outs bring handles back
    EXPECT_EQ(waitFor(seventeenth).code, 0);
    // The silent requests must end with their own time-out; the waiting submission must not have
    // taken a handle from one still in flight.
    for (ks_asynch_result_t* r : silent) {
        EXPECT_EQ(waitFor(r).code, CURLE_OPERATION_TIMEDOUT);
        ks_asynch_result_free(r);
    }
    ks_asynch_result_free(seventeenth);
}

// What the callback needs, passed through its user pointer. It lives on the test's stack, so the
// test has to wait for the inner result before it returns.
struct ReactorSubmission {
    ks_client_t* fullClient;
    ks_asynch_result_t* inner;
};

// Called when the outer request completes, on the reactor thread. That thread also completes
// transfers, so a wait for a handle here would block the very work that brings handles back.
void submitFromCallback(ks_asynch_result_t*, void* user) {
    ReactorSubmission* s = static_cast<ReactorSubmission*>(user);
    ks_client_submit(s->inner, s->fullClient, "/ok", "", false);
}

// Two clients are needed: one whose 16 handles are all taken, and one with a free pool whose
// request can complete and so bring the callback onto the reactor thread.
TEST_F(ClientTransportTest, FullPoolOnTheReactorThreadFailsTheRequestAtOnce) {
    ClientGuard full{newClient(0)};  // no time-out: the silent ones keep every handle
    ClientGuard other{newClient()};
    std::vector<ks_asynch_result_t*> silent;
    for (int i = 0; i < 16; ++i) {
        silent.push_back(ks_asynch_result_new());
        ks_client_submit(silent.back(), full.client, "/never", "", false);
    }
    // The inner result exists before the callback runs, so the test can wait for it although
    // another thread submits it.
    ReactorSubmission s{full.client, ks_asynch_result_new()};
    ks_asynch_result_t* outer = ks_asynch_result_new();
    // The callback is set before the submission, so the request cannot complete before it is in
    // place.
    ks_asynch_result_set_callback(outer, submitFromCallback, &s);
    ks_client_submit(outer, other.client, "/ok", "", false);
    // A submission that waited for a handle would hold the reactor thread for the client's
    // 30-s pool wait (no handle can come back meanwhile).
    Outcome inner = waitFor(s.inner, 15000);
    EXPECT_EQ(inner.code, 10100);
    EXPECT_EQ(inner.message, "All 16 transfer handles of the client are in use");
    for (ks_asynch_result_t* r : silent) {
        // Still pending, so the inner request was refused while the 16 handles were out and not
        // because of some time-out.
        EXPECT_EQ(ks_asynch_result_ready(r), 0);
        ks_asynch_result_free(r);  // released in flight; the server stops the transfers at the end
    }
    ks_asynch_result_free(outer);
    ks_asynch_result_free(s.inner);
}

struct PoolProbe {
    ks_client_t* client;
    // -1 means that the callback has not run, which keeps that case apart from 0 (a handle was
    // free) and 1 (pool full). It is atomic because the callback writes it on another thread.
    std::atomic<int> fullInCallback{-1};
};

void probePool(ks_asynch_result_t*, void* user) {
    PoolProbe* probe = static_cast<PoolProbe*>(user);
    probe->fullInCallback = ks_client_pool_full(probe->client) ? 1 : 0;
}

// Fixes the order at completion: callbacks first, then the handle goes back. Code that submits
// from a callback therefore cannot count on the handle of the request that has just finished.
TEST_F(ClientTransportTest, CallbacksRunBeforeTheHandleIsBackInThePool) {
    ClientGuard c{newClient(2)};
    std::vector<ks_asynch_result_t*> silent;
    // 15 silent requests leave one handle of 16, which /ok takes. The pool is then exactly full,
    // and had the handle gone back before the callback, the probe would read 0. The 2-s time-out
    // keeps the 15 out meanwhile.
    for (int i = 0; i < 15; ++i) {
        silent.push_back(ks_asynch_result_new());
        ks_client_submit(silent.back(), c.client, "/never", "", false);
    }
    PoolProbe probe{c.client};
    ks_asynch_result_t* result = ks_asynch_result_new();
    ks_asynch_result_set_callback(result, probePool, &probe);
    ks_client_submit(result, c.client, "/ok", "", false);
    EXPECT_EQ(waitFor(result).code, 0);
    EXPECT_EQ(probe.fullInCallback.load(), 1);  // its own handle still counted out
    for (ks_asynch_result_t* r : silent) {
        // Waiting lets the time-outs end these transfers before the client is released.
        waitFor(r);
        ks_asynch_result_free(r);
    }
    ks_asynch_result_free(result);
}

// The classic select() can watch descriptors 0 to 1023 only, so a transfer on a higher number
// shows that the event loop does not depend on that limit.
TEST_F(ClientTransportTest, SocketsAboveDescriptor1023Work) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200) GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = limit;
    // Only the soft limit moves, which needs no privilege as long as it stays within the hard one.
    // 1200 leaves about a hundred numbers above the 1100 that the filler uses up.
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < 1200) raised.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    // New descriptors get the lowest free number, so holding everything up to 1100 pushes the
    // sockets opened afterwards above 1023.
    std::vector<int> filler;
    int fd;
    while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < 1100) filler.push_back(fd);
    // The loop stops on a descriptor it has not stored, or on -1. The former is kept as well, so
    // that it stays occupied during the request and is closed afterwards.
    if (fd >= 0) filler.push_back(fd);
    ClientGuard c{newClient()};
    Outcome ok = request(c.client, "/ok");
    // Descriptors and limit are put back before the check, so the tests that follow run under
    // normal conditions whatever the outcome.
    for (int f : filler) close(f);
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(ok.code, 0) << ok.message;
}

// The fields up to body describe the request to make; the rest is what the server must have seen.
// For a GET the expected postBody is empty.
struct CookieCase {
    const char* name;
    const char* sessionId;
    const char* token;
    bool storedToken;  // the server has set the cookie token=SRV on this client
    bool useToken;
    const char* path;
    const char* body;
    const char* method;
    const char* target;
    const char* cookie;
    const char* postBody;
};

// Two sources of a token behave differently. One set through the session goes into the cookie
// header alone. One the server stored goes into the cookie header and, if useToken is set, also
// into the request: after & when the URL has a query, after ? when it has none, and at the end of
// the body for a POST.
TEST_F(ClientTransportTest, CookiesUrlsAndTokenFollowTheSessionAndTheCookieStore) {
    const CookieCase cases[] = {
        {"nothing set", "", "", false, true, "/ok", "", "GET", "/ok", "", ""},
        {"session id only", "S1", "", false, true, "/ok", "", "GET", "/ok", "PHPSESSID=S1", ""},
        {"token only", "", "T1", false, true, "/ok", "", "GET", "/ok", "token=T1", ""},
        {"both", "S1", "T1", false, true, "/ok", "", "GET", "/ok", "PHPSESSID=S1; token=T1", ""},
        {"stored token after a query", "", "", true, true, "/api/call/getObjectList?type=role", "", "GET",
         "/api/call/getObjectList?type=role&token=SRV", "token=SRV", ""},
        {"stored token without a query", "", "", true, true, "/api/call/getResourceTree", "", "GET",
         "/api/call/getResourceTree?token=SRV", "token=SRV", ""},
        {"no token asked", "", "", true, false, "/api/call/getResourceTree", "", "GET",
         "/api/call/getResourceTree", "token=SRV", ""},
        {"body and stored token", "", "", true, true, "/form", "a=1&b=2", "POST", "/form", "token=SRV",
         "a=1&b=2&token=SRV"},
        {"body without a token", "", "", false, true, "/form", "a=1", "POST", "/form", "", "a=1"},
    };
    for (const CookieCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client for each case starts with an empty cookie store, so a token stored for
        // one case cannot reach the next.
        ClientGuard client{newClient()};
        if (c.storedToken) {
            // The token is fetched before the session is set, so the request that stores it does
            // not yet carry the session of the case.
            ASSERT_EQ(request(client.client, "/set-token").code, 0);
        }
        ks_client_set_session(c.sessionId, c.token);
        ASSERT_EQ(request(client.client, c.path, c.body, c.useToken).code, 0);
        ks_client_set_session("", "");
        std::string path = c.path;
        // The server's record is looked up without the query: /api/call/getObjectList?type=role
        // becomes /api/call/getObjectList. Without a question mark, find gives npos and substr
        // keeps the whole path.
        FakeManagementServer::Request got = lastRequest(path.substr(0, path.find('?')));
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.target, c.target);
        EXPECT_EQ(got.cookie, c.cookie);
        EXPECT_EQ(got.body, c.postBody);
        if (*c.body != '\0') {
            EXPECT_EQ(got.contentType, "application/x-www-form-urlencoded");
        }
    }
}

// A libcurl easy handle keeps its options from one transfer to the next unless they are cleared. A
// POST with cookies followed by a plain GET would reveal a cookie line, a body or a method left
// over from the first.
TEST_F(ClientTransportTest, ReusedHandleCarriesNoCookieOrBodyOfItsLastTransfer) {
    ClientGuard c{newClient()};
    ks_client_set_session("S1", "T1");
    ASSERT_EQ(request(c.client, "/form", "secret=1").code, 0);
    ks_client_set_session("", "");
    ASSERT_EQ(request(c.client, "/ok").code, 0);
    FakeManagementServer::Request got = lastRequest("/ok");
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.cookie, "");
    EXPECT_EQ(got.body, "");
}

// The lines have the Netscape cookie format that libcurl uses: seven fields separated by tabs, the
// name sixth and the value seventh. An empty value counts as found, and a #HttpOnly_ prefix does
// not turn the line into a comment.
TEST(ClientCookieLineTest, TokenComesFromTheNameAndValueFields) {
    const std::pair<const char*, const char*> found[] = {
        {"127.0.0.1\tFALSE\t/\tFALSE\t0\ttoken\tabc", "abc"},
        {"#HttpOnly_example.org\tTRUE\t/api\tTRUE\t1700000000\ttoken\tA-very-long-token-value-"
         "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0123456789",
         "A-very-long-token-value-"
         "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0123456789"},
        {"h\tFALSE\t/\tFALSE\t0\ttoken\t", ""},
    };
    for (const auto& [line, value] : found) {
        std::string token;
        EXPECT_TRUE(ks_client_token_from_cookie_line(line, &token)) << line;
        EXPECT_EQ(token, value);
    }
    // Near misses: another name, a name that merely starts with token, a line that ends before the
    // value field, and a line with too few fields.
    const char* notFound[] = {"h\tFALSE\t/\tFALSE\t0\tPHPSESSID\tabc", "h\tFALSE\t/\tFALSE\t0\ttokens\tabc",
                              "h\tFALSE\t/\tFALSE\t0\ttoken", "token\tabc", ""};
    for (const char* line : notFound) {
        std::string token;
        EXPECT_FALSE(ks_client_token_from_cookie_line(line, &token)) << line;
    }
}

// The certificates are made once and shared; the servers are not, because each test needs one with
// its own certificate.
class ClientHttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certificates_ = new kestrova::peers::TestCertificates();
        std::string error;
        if (!certificates_->make(&error)) FAIL() << error;
    }
    static void TearDownTestSuite() {
        // The CA file is a setting of the process, not of a client, so it is put back before later
        // suites run.
        ks_client_set_test_ca_file("");
        delete certificates_;
    }
    static kestrova::peers::TestCertificates* certificates_;
};

kestrova::peers::TestCertificates* ClientHttpsTest::certificates_ = nullptr;

// The host is a parameter because libcurl checks it against the names in the certificate, so one
// server can answer correctly under one name and fail under another.
Outcome httpsRequest(int port, const char* host) {
    ks_client_config_t config = configFor(port, 10, true, host);
    ClientGuard c{ks_client_context_new(&config)};
    ks_asynch_result_t* result = ks_asynch_result_new();
    ks_client_submit(result, c.client, "/ok", "", true);
    Outcome outcome = waitFor(result);
    ks_asynch_result_free(result);
    return outcome;
}

// The same server and certificate are used throughout. First the certificate must hold for both
// the address and the name, then the CA setting alone changes, so the last failure can only come
// from trust.
TEST_F(ClientHttpsTest, CertificateOfTheTestCaIsTrustedAndAnyOtherRefused) {
    FakeManagementServer server;
    FakeManagementServer::Options options;
    options.certFile = certificates_->serverCert();
    options.keyFile = certificates_->serverKey();
    std::string error;
    ASSERT_TRUE(server.start(kScript, options, &error)) << error;
    ks_client_set_test_ca_file(certificates_->caFile().c_str());
    EXPECT_EQ(httpsRequest(server.port(), "127.0.0.1").code, 0);
    EXPECT_EQ(httpsRequest(server.port(), "localhost").code, 0);
    ks_client_set_test_ca_file("");  // the system's bundle knows no test CA
    EXPECT_EQ(httpsRequest(server.port(), "127.0.0.1").code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(ClientHttpsTest, SelfSignedCertificateGivesAVerificationFailure) {
    FakeManagementServer server;
    FakeManagementServer::Options options;
    options.certFile = certificates_->selfSignedCert();
    options.keyFile = certificates_->selfSignedKey();
    std::string error;
    ASSERT_TRUE(server.start(kScript, options, &error)) << error;
    // The test CA stays configured, so the refusal shows that this certificate is not accepted
    // merely because a private CA is in use.
    ks_client_set_test_ca_file(certificates_->caFile().c_str());
    Outcome outcome = httpsRequest(server.port(), "127.0.0.1");
    EXPECT_EQ(outcome.code, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(outcome.message, curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
}

}  // namespace
