// The client's TLS session over bytes moved by hand: an OpenSSL server in
// the test on memory buffers, the server's bytes fed to the session in
// pieces of every size, so that records split anywhere; names and
// addresses checked against a test CA's certificate; the server's close.

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <string>

#include "impl/net/TlsClientSession.h"
#include "impl/producer/WebSocketLibrary.h"
#include "peers/FakeWsStreamServer.h"

using kestrova::media::TlsClientSession;
using kestrova::media::WebSocketLibrary;
using Status = TlsClientSession::Status;

namespace {

// An OpenSSL server on memory buffers.
class Server {
public:
    // The key and certificate come from PEM files, and the calls that load them are not checked
    // here. A file that fails to load shows up later as a handshake that never opens.
    Server(const std::string& certificate, const std::string& key) {
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(context_, certificate.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM);
        ssl_ = SSL_new(context_);
        // The two buffers take the place of a socket: in_ holds bytes from the client that OpenSSL
        // has not yet read, out_ holds what OpenSSL wants sent.
        BIO* in = BIO_new(BIO_s_mem());
        in_ = in;
        out_ = BIO_new(BIO_s_mem());
        // An empty buffer answers -1, which OpenSSL takes as "try again". A 0 would read as the
        // end of the stream, and a record that has only half arrived would end the connection.
        BIO_set_mem_eof_return(in, -1);
        // This hands both buffers over to ssl_, so the destructor frees only ssl_ and context_.
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_accept_state(ssl_);
    }
    ~Server() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        // OpenSSL's error queue belongs to the thread, not to the connection. Entries left by a
        // refused handshake could otherwise be taken for errors of the next case.
        ERR_clear_error();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void feed(const std::string& bytes) {
        // Once the handshake is finished the bytes just wait in in_ until read() decrypts them.
        if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
        if (!open()) SSL_do_handshake(ssl_);
    }
    // What it has to send.
    std::string take() {
        return drain([this](char* chunk, int size) { return BIO_read(out_, chunk, size); });
    }
    bool open() const { return SSL_is_init_finished(ssl_) == 1; }
    // Encrypts into out_, which grows as needed, so nothing reaches the session until take() is
    // called.
    void send(const std::string& text) { SSL_write(ssl_, text.data(), static_cast<int>(text.size())); }
    // What it has decrypted.
    std::string read() {
        // SSL_read gives nothing positive both when a record is incomplete and when the connection
        // is over, so an empty result does not tell the two apart.
        return drain([this](char* chunk, int size) { return SSL_read(ssl_, chunk, size); });
    }
    // Puts the close alert into out_ behind the data already sent and does not wait for the
    // client's answer.
    void closeNotify() { SSL_shutdown(ssl_); }

private:
    template <typename Read>
    static std::string drain(Read read) {
        std::string bytes;
        char chunk[4096];
        int n;
        while ((n = read(chunk, static_cast<int>(sizeof chunk))) > 0) bytes.append(chunk, n);
        return bytes;
    }

    SSL_CTX* context_;
    SSL* ssl_;
    BIO* in_;
    BIO* out_;
};

// The certificates are made once for the suite, while the TLS context and the verdict are new for
// each test. Sessions within one test share both.
class TlsClientSessionTest : public ::testing::Test {
protected:
    // Runs before the first SetUp, so the variable is in place before newClientTls makes a
    // context.
    static void SetUpTestSuite() {
        certificates = new kestrova::peers::TestCertificates;
        certificates->server("server", "DNS:camera.invalid,IP:127.0.0.1");
        // OpenSSL's default places honour it when the trust store is read.
        setenv("SSL_CERT_FILE", certificates->pem("ca").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
        unsetenv("SSL_CERT_FILE");
    }
    void SetUp() override {
        // The tests find the outcome of a handshake's certificate check in verdict, whose address
        // is given here, so it has to live as long as tls.
        tls = WebSocketLibrary::newClientTls(true, &verdict);
        ASSERT_NE(tls, nullptr);
    }
    // Runs even when the assertion in SetUp has failed; SSL_CTX_free accepts null.
    void TearDown() override { SSL_CTX_free(tls); }

    // Moves bytes both ways until neither side has any, the server's to
    // the session in pieces of at most step bytes; the session's decrypted
    // bytes are appended to received.
    Status pump(TlsClientSession& session, Server& server, size_t step, std::string& received) {
        // With nothing to move, the caller gets the state the session is already in.
        Status status = session.status();
        // One round carries the client's bytes over and the server's answer back. The bound ends a
        // conversation that never falls quiet, so the test fails instead of hanging.
        for (int round = 0; round < 100; ++round) {
            std::string toServer;
            session.takeOutput(toServer);
            server.feed(toServer);
            std::string toClient = server.take();
            if (toServer.empty() && toClient.empty()) break;
            // With a step of 5, an answer of 12 bytes goes in as 5, 5 and 2.
            for (size_t at = 0; at < toClient.size(); at += step) {
                size_t length = std::min(step, toClient.size() - at);
                status = session.receive(reinterpret_cast<const uint8_t*>(toClient.data() + at),
                                         length);
                // Appended after each piece, so plain() must hold only what this receive
                // decrypted; older bytes left in it would appear twice in received.
                received.append(reinterpret_cast<const char*>(session.plain()),
                                session.plainLength());
                if (status == Status::Failed) return status;
            }
        }
        return status;
    }

    static kestrova::peers::TestCertificates* certificates;
    SSL_CTX* tls = nullptr;
    WebSocketLibrary::CertificateVerdict verdict;
};
kestrova::peers::TestCertificates* TlsClientSessionTest::certificates = nullptr;

TEST_F(TlsClientSessionTest, DataBothWaysInPiecesOfEverySize) {
    // Larger than a record: it comes in several, and the pieces split them.
    std::string large;
    for (size_t i = 0; i < 100000; ++i) large += static_cast<char>('a' + i % 26);
    // A step of 1 splits every record header and body at each byte; 1 << 20 is more than the
    // server sends at once here, so all of it arrives in one piece.
    for (size_t step : {size_t(1), size_t(5), size_t(1000), size_t(1) << 20}) {
        SCOPED_TRACE(step);
        Server server(certificates->pem("server"), certificates->key("server"));
        TlsClientSession session(tls, "camera.invalid");
        ASSERT_EQ(session.start(), Status::Handshaking);
        ASSERT_TRUE(session.hasOutput());
        std::string received;
        ASSERT_EQ(pump(session, server, step, received), Status::Open) << session.error();
        ASSERT_TRUE(server.open());
        EXPECT_FALSE(verdict.refused);

        // 18 counts the request's characters without the terminating null.
        ASSERT_TRUE(session.send("GET / HTTP/1.1\r\n\r\n", 18));
        std::string toServer;
        session.takeOutput(toServer);
        EXPECT_FALSE(session.hasOutput());
        server.feed(toServer);
        EXPECT_EQ(server.read(), "GET / HTTP/1.1\r\n\r\n");

        server.send("first");
        // A TLS record carries at most 16384 bytes of plain text, so the 100000 bytes need at
        // least seven records.
        server.send(large);
        EXPECT_EQ(pump(session, server, step, received), Status::Open) << session.error();
        // received was not cleared after the handshake, so this also shows that the handshake gave
        // out no plain bytes.
        EXPECT_EQ(received, "first" + large);

        // Data and close alert leave in one take(). With the largest step a single receive gets
        // both, and must hand out "last" although it reports Closed.
        server.send("last");
        server.closeNotify();
        received.clear();
        EXPECT_EQ(pump(session, server, step, received), Status::Closed);
        EXPECT_EQ(received, "last");
    }
}

TEST_F(TlsClientSessionTest, NameOrAddressMustBeTheCertificates) {
    struct Case {
        const char* host;
        const char* refusal;  // null: accepted
    };
    const Case cases[] = {
        {"camera.invalid", nullptr},
        {"127.0.0.1", nullptr},
        {"other.invalid", "Certificate check failed: hostname mismatch (depth 0)"},
        {"127.0.0.2", "Certificate check failed: IP address mismatch (depth 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Server server(certificates->pem("server"), certificates->key("server"));
        TlsClientSession session(tls, c.host);
        ASSERT_EQ(session.start(), Status::Handshaking);
        std::string received;
        Status status = pump(session, server, 1 << 20, received);
        if (c.refusal == nullptr) {
            EXPECT_EQ(status, Status::Open) << session.error();
            EXPECT_FALSE(verdict.refused);
        } else {
            EXPECT_EQ(status, Status::Failed);
            EXPECT_FALSE(session.error().empty());
            EXPECT_TRUE(verdict.refused);
            // Depth 0 is the server's own certificate, not the CA's. A host written as an address
            // is checked against the certificate's IP entries, and so fails with a different text
            // than a name.
            EXPECT_EQ(verdict.message(), c.refusal);
            // Nothing more is read once failed.
            EXPECT_EQ(session.receive(reinterpret_cast<const uint8_t*>("x"), 1), Status::Failed);
        }
        verdict.clear();
    }
}

}  // namespace
