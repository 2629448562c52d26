#pragma once
// The client's side of one TLS session over a byte stream that someone else
// moves: the bytes the server sent are fed in, the decrypted bytes come out,
// and what the session has to send (its handshake, encrypted data) waits in
// an output that the owner writes to the connection. The SSL_CTX decides
// what is trusted; the session checks the server's certificate against the
// host it was made for (a name, with SNI, or a numeric address). One thread
// at a time.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova {
namespace media {

class TlsClientSession {
public:
    enum class Status {
        Handshaking,  // more from the server is needed
        Open,         // the handshake is through: data flows
        Closed,       // the server ended the session (close_notify)
        Failed,       // error() tells why; nothing more is read
    };

    // tls: verification set-up (not owned, outlives the session); host: the
    // name or numeric address the certificate must carry.
    TlsClientSession(SSL_CTX* tls, const std::string& host);
    ~TlsClientSession();
    TlsClientSession(const TlsClientSession&) = delete;
    TlsClientSession& operator=(const TlsClientSession&) = delete;

    // Puts the client's hello into the output. Failed when no session could
    // be set up.
    Status start();
    // Bytes from the server, read where they lie; the decrypted ones are
    // plain() (plainLength() bytes), valid until the next call.
    Status receive(const uint8_t* data, size_t length);
    const uint8_t* plain() const { return plain_.data(); }
    size_t plainLength() const { return plainLength_; }
    // Encrypts length bytes into the output (once Open); false on failure.
    bool send(const void* data, size_t length);
    // Appends what waits to go to the server to out, and forgets it.
    void takeOutput(std::string& out);
    bool hasOutput() const;
    Status status() const { return status_; }
    // The OpenSSL session, for settings of the owner's (null on failure).
    SSL* handle() const { return ssl_; }
    const std::string& error() const { return error_; }

private:
    Status fail(const char* what, int code);

    // Room for decrypted bytes kept from one call to the next.
    static const size_t kKeptPlainBytes = 262144;

    static BIO_METHOD* inputMethod();
    static int readInput(BIO* bio, char* out, int size);

    SSL* ssl_ = nullptr;
    // From the server: reads the bytes of the current receive where they
    // lie (OpenSSL keeps a record's first part itself until the rest
    // comes); owned by ssl_.
    BIO* in_ = nullptr;
    const uint8_t* input_ = nullptr;
    size_t inputLength_ = 0;
    BIO* out_ = nullptr;  // to the server, owned by ssl_
    std::vector<uint8_t> plain_;  // all of it room; plainLength_ used
    size_t plainLength_ = 0;
    std::string host_;
    Status status_ = Status::Handshaking;
    std::string error_;
};

}  // namespace media
}  // namespace kestrova
