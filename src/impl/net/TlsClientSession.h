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
    // Bytes from the server; the decrypted ones are appended to plain.
    Status receive(const uint8_t* data, size_t length, std::vector<uint8_t>& plain);
    // Encrypts length bytes into the output (once Open); false on failure.
    bool send(const void* data, size_t length);
    // Appends what waits to go to the server to out, and forgets it.
    void takeOutput(std::string& out);
    bool hasOutput() const;
    Status status() const { return status_; }
    const std::string& error() const { return error_; }

private:
    Status fail(const char* what, int code);

    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;   // from the server, owned by ssl_
    BIO* out_ = nullptr;  // to the server, owned by ssl_
    std::string host_;
    Status status_ = Status::Handshaking;
    std::string error_;
};

}  // namespace media
}  // namespace kestrova
