// What the WebSocket players share around libwebsockets: the one lock and
// its release inside callbacks, the library's log lines written per call,
// name lookups beside the caller (through the resolver stand-in), and the
// client TLS check, run here with OpenSSL over a socket pair.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "impl/producer/WebSocketLibrary.h"
#include "peers/FakeWsStreamServer.h"
#include "peers/ResolverStandIn.h"

using kestrova::media::WebSocketLibrary;

namespace {

// The stand-in is loaded by now; the tools this process starts must not
// load it (nor a sanitizer's runtime) again.
const bool kPreloadDropped = [] {
    unsetenv("LD_PRELOAD");
    return true;
}();

bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(WebSocketLibraryLock, OneCallAtATimeAndCallbacksGiveTheLockUp) {
    std::atomic<int> step{0};
    std::atomic<bool> otherInside{false};
    std::thread other;
    {
        WebSocketLibrary::Call call;
        EXPECT_TRUE(WebSocketLibrary::inCall());
        {
            // A nested call on the same thread takes nothing.
            WebSocketLibrary::Call nested;
            EXPECT_TRUE(WebSocketLibrary::inCall());
        }
        EXPECT_TRUE(WebSocketLibrary::inCall());
        other = std::thread([&] {
            step = 1;
            WebSocketLibrary::Call theirs;
            otherInside = true;
            while (step.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        ASSERT_TRUE(waitFor([&] { return step.load() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(otherInside.load());
        {
            WebSocketLibrary::Callback outside;
            EXPECT_FALSE(WebSocketLibrary::inCall());
            EXPECT_TRUE(waitFor([&] { return otherInside.load(); }));
            step = 2;
        }
        // Taken back once the other call has ended.
        EXPECT_TRUE(WebSocketLibrary::inCall());
    }
    other.join();
    EXPECT_FALSE(WebSocketLibrary::inCall());
    // A callback outside any call gives up nothing.
    WebSocketLibrary::Callback outside;
    EXPECT_FALSE(WebSocketLibrary::inCall());
}

// Standard error into a file while it lives.
class CapturedStderr {
public:
    CapturedStderr() {
        char name[] = "/tmp/ks_ws_log_XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        fflush(stderr);
        saved_ = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    ~CapturedStderr() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        unlink(path_.c_str());
    }
    std::string text() const {
        fflush(stderr);
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
    int saved_ = -1;
};

TEST(WebSocketLibraryLog, LinesOfOneCallAreWrittenWhenTheThreadLeavesTheLibrary) {
    CapturedStderr captured;
    WebSocketLibrary::log(0, "outside\n");
    EXPECT_EQ(captured.text(), "outside\n");
    {
        WebSocketLibrary::Call call;
        WebSocketLibrary::log(0, "one\n");
        WebSocketLibrary::log(0, "two\n");
        EXPECT_EQ(captured.text(), "outside\n");
        {
            // The kit's own output inside a callback follows what was logged.
            WebSocketLibrary::Callback outside;
            EXPECT_EQ(captured.text(), "outside\none\ntwo\n");
        }
        WebSocketLibrary::log(0, "three\n");
        EXPECT_EQ(captured.text(), "outside\none\ntwo\n");
    }
    EXPECT_EQ(captured.text(), "outside\none\ntwo\nthree\n");
}

TEST(WebSocketLibraryLookup, NamesAddressesAndFailures) {
    ASSERT_TRUE(kestrova::peers::resolverStandInLoaded()) << "run with the resolver stand-in";
    struct Case {
        std::string host;
        std::vector<std::string> addresses;  // none: fails
    };
    const Case cases[] = {
        {"127.0.0.1", {"127.0.0.1"}},
        {"::1", {"::1"}},
        {kestrova::peers::kLoopbackAliasHost, {"127.0.0.1"}},
        // Every address, in the resolver's order.
        {kestrova::peers::kDualStackHost, {"::1", "127.0.0.1"}},
        {kestrova::peers::kUnresolvableHost, {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        WebSocketLibrary::Lookup lookup;
        EXPECT_FALSE(lookup.started());
        lookup.start(c.host);
        EXPECT_TRUE(lookup.started());
        ASSERT_TRUE(waitFor([&] { return lookup.finished(); }));
        EXPECT_EQ(lookup.addresses(), c.addresses);
        EXPECT_EQ(lookup.address(), c.addresses.empty() ? "" : c.addresses.front());
        if (c.addresses.empty()) {
            EXPECT_EQ(lookup.error().rfind("could not resolve host '" + c.host + "'", 0), 0u)
                << lookup.error();
        } else {
            EXPECT_EQ(lookup.error(), "");
        }
    }
}

TEST(WebSocketLibraryLookup, SlowLookupWaitsBesideTheCaller) {
    ASSERT_TRUE(kestrova::peers::resolverStandInLoaded()) << "run with the resolver stand-in";
    // Each lookup of the slow name lasts 10 s here: a start or a drop that
    // waited for it would return only once it had ended.
    setenv("KS_SLOW_LOOKUP_MS", "10000", 1);
    WebSocketLibrary::Lookup lookup;
    lookup.start(kestrova::peers::kSlowHost);
    EXPECT_FALSE(lookup.finished());
    ASSERT_TRUE(waitFor([&] { return lookup.finished(); }));
    EXPECT_EQ(lookup.address(), "127.0.0.1");

    // One abandoned on the way ends by itself; dropping it waits for nothing:
    // the lookup is still under way when the drop has returned.
    {
        WebSocketLibrary::Lookup dropped;
        dropped.start(kestrova::peers::kSlowHost);
        ASSERT_TRUE(waitFor([] { return kestrova::peers::slowLookupsWaiting() == 1; }));
    }
    EXPECT_EQ(kestrova::peers::slowLookupsWaiting(), 1);
    EXPECT_TRUE(waitFor([] { return kestrova::peers::slowLookupsWaiting() == 0; }));
    unsetenv("KS_SLOW_LOOKUP_MS");
}

// Names whose DNS server never answers, more of them than the old pool had
// threads, and many players of each: a healthy name still resolves while
// every one of them hangs, and the players of one hanging name share one
// lookup.
TEST(WebSocketLibraryLookup, HangingNamesHoldUpOnlyTheirOwnLookups) {
    ASSERT_TRUE(kestrova::peers::resolverStandInLoaded()) << "run with the resolver stand-in";
    const int names = 6;
    const int playersPerName = 3;
    std::vector<WebSocketLibrary::Lookup> hanging(names * playersPerName);
    for (int i = 0; i < names * playersPerName; ++i) hanging[i].start(kestrova::peers::hangingHost(i % names));
    ASSERT_TRUE(waitFor([&] { return kestrova::peers::hangingLookupsWaiting() == names; }))
        << "fewer hanging names are looked up at once than there are";

    WebSocketLibrary::Lookup healthy;
    healthy.start(kestrova::peers::kLoopbackAliasHost);
    const bool answered = waitFor([&] { return healthy.finished(); });
    // Asked while they still hang: an answer that had waited for them would
    // come only after the release below.
    const int stillHanging = kestrova::peers::hangingLookupsWaiting();
    kestrova::peers::releaseHangingLookups();
    ASSERT_TRUE(answered);
    EXPECT_EQ(healthy.address(), "127.0.0.1");
    EXPECT_EQ(stillHanging, names);
    for (WebSocketLibrary::Lookup& lookup : hanging) {
        ASSERT_TRUE(waitFor([&] { return lookup.finished(); }));
        EXPECT_EQ(lookup.address(), "127.0.0.1");
    }
}

// With every thread of the pool on a hanging name, later names wait their
// turn; those whose players all dropped their lookups before it (players
// destroyed) are never looked up, and lookups of a name already under way
// take no thread.
TEST(WebSocketLibraryLookup, PoolBoundsTheNamesAndSkipsDroppedOnes) {
    ASSERT_TRUE(kestrova::peers::resolverStandInLoaded()) << "run with the resolver stand-in";
    const int threads = WebSocketLibrary::kLookupThreads;
    std::vector<WebSocketLibrary::Lookup> hanging(threads);
    for (int i = 0; i < threads; ++i) hanging[i].start(kestrova::peers::hangingHost(i));
    ASSERT_TRUE(waitFor([&] { return kestrova::peers::hangingLookupsWaiting() == threads; }));
    WebSocketLibrary::Lookup sameName;
    sameName.start(kestrova::peers::hangingHost(0));

    const int begunBefore = kestrova::peers::slowLookupsBegun();
    {
        std::vector<WebSocketLibrary::Lookup> dropped(4);
        for (WebSocketLibrary::Lookup& lookup : dropped) lookup.start(kestrova::peers::kSlowHost);
    }
    WebSocketLibrary::Lookup later;
    later.start(kestrova::peers::kLoopbackAliasHost);
    EXPECT_FALSE(later.finished());
    EXPECT_EQ(kestrova::peers::hangingLookupsWaiting(), threads);

    kestrova::peers::releaseHangingLookups();
    // Queued behind the dropped ones: once it has its answer, they have had
    // their turn.
    ASSERT_TRUE(waitFor([&] { return later.finished(); }));
    EXPECT_EQ(later.address(), "127.0.0.1");
    EXPECT_EQ(kestrova::peers::slowLookupsBegun() - begunBefore, 0);
    ASSERT_TRUE(waitFor([&] { return sameName.finished(); }));
    EXPECT_EQ(sameName.address(), "127.0.0.1");
    for (WebSocketLibrary::Lookup& lookup : hanging) {
        ASSERT_TRUE(waitFor([&] { return lookup.finished(); }));
        EXPECT_EQ(lookup.address(), "127.0.0.1");
    }
}

class WebSocketLibraryTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certificates = new kestrova::peers::TestCertificates;
        certificates->server("server", "DNS:camera.invalid");
        certificates->ca("stranger");
    }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
        unsetenv("SSL_CERT_FILE");
    }
    static kestrova::peers::TestCertificates* certificates;
};
kestrova::peers::TestCertificates* WebSocketLibraryTls::certificates = nullptr;

// What the library's own per-certificate check does when it cannot find its
// connection (another context moved its slot): it refuses.
int refusingCheck(int, X509_STORE_CTX*) { return 0; }

// One handshake over a socket pair: the client with a context of
// newClientTls and the host name set on its connection as the library sets
// it, the server with the given certificate. True when the client completed
// it.
bool handshake(SSL_CTX* clientContext, const std::string& name, const std::string& certificate,
               const std::string& key, bool refusingPerCertificateCheck) {
    // A refused handshake leaves one end writing to a closed socket.
    signal(SIGPIPE, SIG_IGN);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
    SSL_CTX* serverContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(serverContext, certificate.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(serverContext, key.c_str(), SSL_FILETYPE_PEM);
    SSL* server = SSL_new(serverContext);
    SSL_set_fd(server, pair[1]);
    std::thread serving([server] { SSL_accept(server); });

    SSL* client = SSL_new(clientContext);
    SSL_set_fd(client, pair[0]);
    SSL_set1_host(client, name.c_str());
    if (refusingPerCertificateCheck) SSL_set_verify(client, SSL_VERIFY_PEER, &refusingCheck);
    bool done = SSL_connect(client) == 1 && SSL_get_verify_result(client) == X509_V_OK;
    // The server's end learns of a refusal through an alert; close either way.
    shutdown(pair[0], SHUT_RDWR);
    serving.join();
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(serverContext);
    close(pair[0]);
    close(pair[1]);
    ERR_clear_error();
    return done;
}

TEST_F(WebSocketLibraryTls, ChainAndNameCheckedWithoutTheLibrarysPerConnectionSlot) {
    struct Case {
        const char* name;
        const char* trusted;
        bool trustSystemStore;
        const char* host;
        bool completes;
    };
    const Case cases[] = {
        {"trusted", "ca", true, "camera.invalid", true},
        {"wrong name", "ca", true, "other.invalid", false},
        {"untrusted", "stranger", true, "camera.invalid", false},
        {"no trust store", "ca", false, "camera.invalid", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("SSL_CERT_FILE", certificates->pem(c.trusted).c_str(), 1);
        SSL_CTX* client = WebSocketLibrary::newClientTls(c.trustSystemStore);
        ASSERT_NE(client, nullptr);
        for (bool refusing : {false, true}) {
            SCOPED_TRACE(refusing);
            EXPECT_EQ(handshake(client, c.host, certificates->pem("server"),
                                certificates->key("server"), refusing),
                      c.completes);
        }
        SSL_CTX_free(client);
    }
}

}  // namespace
