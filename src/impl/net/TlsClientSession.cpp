#include "impl/net/TlsClientSession.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace kestrova {
namespace media {

namespace {

// Decrypted bytes are read in steps of one full record.
const size_t kReadStep = 16384;

}  // namespace

TlsClientSession::TlsClientSession(SSL_CTX* tls, const std::string& host) : host_(host) {
    if (tls != nullptr) ssl_ = SSL_new(tls);
}

TlsClientSession::~TlsClientSession() { SSL_free(ssl_); }

TlsClientSession::Status TlsClientSession::fail(const char* what, int code) {
    // OpenSSL's queue holds the reason; the thread's queue is left empty for
    // the next session.
    unsigned long queued = ERR_get_error();
    std::string reason;
    if (queued != 0) {
        char text[256];
        ERR_error_string_n(queued, text, sizeof text);
        const char* brief = ERR_reason_error_string(queued);
        reason = brief != nullptr ? brief : text;
    } else if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_SSL) {
        reason = "the connection ended during the TLS handshake";
    } else {
        reason = "error " + std::to_string(code);
    }
    ERR_clear_error();
    error_ = std::string(what) + ": " + reason;
    status_ = Status::Failed;
    return status_;
}

TlsClientSession::Status TlsClientSession::start() {
    if (ssl_ == nullptr) return fail("TLS set-up failed", 0);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (in_ == nullptr || out_ == nullptr) {
        BIO_free(in_);
        BIO_free(out_);
        in_ = out_ = nullptr;
        return fail("TLS set-up failed", 0);
    }
    // An empty input means "wait for more", not the end of the stream.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    // A numeric address is checked as one (OpenSSL takes nothing else
    // here); a name is checked as a name and sent as SNI, which carries
    // names only.
    bool set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str()) == 1 ||
               (SSL_set1_host(ssl_, host_.c_str()) == 1 &&
                SSL_set_tlsext_host_name(ssl_, host_.c_str()) == 1);
    if (!set) return fail("TLS set-up failed", 0);
    SSL_set_connect_state(ssl_);
    int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        status_ = Status::Open;
        return status_;
    }
    int code = SSL_get_error(ssl_, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return status_;
    return fail("TLS handshake failed", code);
}

TlsClientSession::Status TlsClientSession::receive(const uint8_t* data, size_t length,
                                                   std::vector<uint8_t>& plain) {
    if (status_ == Status::Failed || status_ == Status::Closed || in_ == nullptr) return status_;
    if (length > 0 && BIO_write(in_, data, static_cast<int>(length)) != static_cast<int>(length))
        return fail("TLS failed", 0);
    if (status_ == Status::Handshaking) {
        int result = SSL_do_handshake(ssl_);
        if (result != 1) {
            int code = SSL_get_error(ssl_, result);
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return status_;
            return fail("TLS handshake failed", code);
        }
        status_ = Status::Open;
    }
    // Everything decrypted now: nothing may wait inside the session, where
    // no socket event would announce it.
    for (;;) {
        size_t before = plain.size();
        plain.resize(before + kReadStep);
        int got = SSL_read(ssl_, plain.data() + before, static_cast<int>(kReadStep));
        plain.resize(before + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got > 0) continue;
        int code = SSL_get_error(ssl_, got);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return status_;
        if (code == SSL_ERROR_ZERO_RETURN) {
            status_ = Status::Closed;
            return status_;
        }
        return fail("TLS failed", code);
    }
}

bool TlsClientSession::send(const void* data, size_t length) {
    if (length == 0) return status_ != Status::Failed;
    if (status_ != Status::Open) return false;
    // A memory output takes everything at once.
    int written = SSL_write(ssl_, data, static_cast<int>(length));
    if (written == static_cast<int>(length)) return true;
    fail("TLS failed", SSL_get_error(ssl_, written));
    return false;
}

bool TlsClientSession::hasOutput() const { return out_ != nullptr && BIO_ctrl_pending(out_) > 0; }

void TlsClientSession::takeOutput(std::string& out) {
    if (out_ == nullptr) return;
    size_t pending = BIO_ctrl_pending(out_);
    if (pending == 0) return;
    size_t before = out.size();
    out.resize(before + pending);
    int got = BIO_read(out_, &out[before], static_cast<int>(pending));
    out.resize(before + (got > 0 ? static_cast<size_t>(got) : 0));
}

}  // namespace media
}  // namespace kestrova
