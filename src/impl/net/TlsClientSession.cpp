#include "impl/net/TlsClientSession.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace kestrova {
namespace media {

namespace {

// Decrypted bytes are read in steps of one full record.
const size_t kReadStep = 16384;

long inputControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

}  // namespace

BIO_METHOD* TlsClientSession::inputMethod() {
    // Made once for the process, and kept.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "input");
        if (m != nullptr) {
            BIO_meth_set_read(m, &TlsClientSession::readInput);
            BIO_meth_set_ctrl(m, &inputControl);
        }
        return m;
    }();
    return method;
}

int TlsClientSession::readInput(BIO* bio, char* out, int size) {
    TlsClientSession* self = static_cast<TlsClientSession*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (self->inputLength_ == 0 || size <= 0) {
        // Nothing more now: wait for the next piece, not the end.
        BIO_set_retry_read(bio);
        return -1;
    }
    size_t count = self->inputLength_ < static_cast<size_t>(size) ? self->inputLength_
                                                                   : static_cast<size_t>(size);
    memcpy(out, self->input_, count);
    self->input_ += count;
    self->inputLength_ -= count;
    return static_cast<int>(count);
}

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
        const char* brief = ERR_reason_error_string(queued);
        char text[256];
        ERR_error_string_n(queued, text, sizeof text);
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
    BIO_METHOD* method = inputMethod();
    if (ssl_ == nullptr || method == nullptr) return fail("TLS set-up failed", 0);
    in_ = BIO_new(method);
    out_ = BIO_new(BIO_s_mem());
    if (in_ == nullptr || out_ == nullptr) {
        BIO_free(in_);
        BIO_free(out_);
        in_ = out_ = nullptr;
        return fail("TLS set-up failed", 0);
    }
    BIO_set_data(in_, this);
    BIO_set_init(in_, 1);
    SSL_set_bio(ssl_, in_, out_);
    // A numeric address is checked as one (OpenSSL takes nothing else
    // here); a name is checked as a name and sent as SNI, which carries
    // names only.
    bool set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str()) == 1 ||
               (SSL_set1_host(ssl_, host_.c_str()) == 1 &&
                SSL_set_tlsext_host_name(ssl_, host_.c_str()) == 1);
    if (!set) return fail("TLS set-up failed", 0);
    // The piece at hand is read in one go rather than a record's header and
    // body at a time.
    SSL_set_read_ahead(ssl_, 1);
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

TlsClientSession::Status TlsClientSession::receive(const uint8_t* data, size_t length) {
    plainLength_ = 0;
    // The room is used again unless a large message made it large.
    if (plain_.size() > kKeptPlainBytes) std::vector<uint8_t>().swap(plain_);
    if (status_ == Status::Failed || status_ == Status::Closed || in_ == nullptr) return status_;
    // OpenSSL reads until the piece is used up (it keeps a record's part).
    input_ = data;
    inputLength_ = length;
    if (status_ == Status::Handshaking) {
        int result = SSL_do_handshake(ssl_);
        if (result != 1) {
            int code = SSL_get_error(ssl_, result);
            input_ = nullptr;
            inputLength_ = 0;
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return status_;
            return fail("TLS handshake failed", code);
        }
        status_ = Status::Open;
    }
    // Everything decrypted now: nothing may wait inside the session, where
    // no socket event would announce it.
    for (;;) {
        if (plain_.size() - plainLength_ < kReadStep) {
            size_t grown = plain_.size() * 2;
            plain_.resize(grown > plainLength_ + kReadStep ? grown : plainLength_ + kReadStep);
        }
        int got = SSL_read(ssl_, plain_.data() + plainLength_,
                           static_cast<int>(plain_.size() - plainLength_));
        if (got > 0) {
            plainLength_ += static_cast<size_t>(got);
            continue;
        }
        int code = SSL_get_error(ssl_, got);
        input_ = nullptr;
        inputLength_ = 0;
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
