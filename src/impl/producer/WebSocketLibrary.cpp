#include "impl/producer/WebSocketLibrary.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <libwebsockets.h>
#include <netdb.h>
#include <pthread.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "impl/RunReporting.h"

namespace kestrova {
namespace media {

namespace {

// All of the library's levels (errors, warnings, notices, information,
// debug) go to standard error, for every player of the process.
struct LibraryLogSetup {
    LibraryLogSetup() {
        lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_INFO | LLL_DEBUG,
                          &WebSocketLibrary::log);
    }
    // The library may stay loaded when the kit is unloaded (a host that uses
    // it too): its log must not call into the kit's unmapped code then. Its
    // own mask and emitter are put back.
    ~LibraryLogSetup() { lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, &lwsl_emit_stderr); }
};
LibraryLogSetup gLibraryLogSetup;

// The library formats every log line in one buffer for the whole process,
// and any call into it may log: the players' threads call into it in turn,
// under one lock.
std::mutex& libraryMutex() {
    // Never destroyed: a session thread may still end its connection at exit.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
thread_local bool tInLibrary = false;

// At the log mask asked for, the library writes some ten debug lines for
// each message it receives, and one write to the unbuffered standard error
// per line was most of what its logging cost (and was done under the lock).
// The lines a thread logs during one call into the library are collected
// and written at once when the thread leaves the library (its call returns
// or a callback of the kit begins), so they still precede the kit's own
// output of that thread.
class LibraryLogBatch {
public:
    LibraryLogBatch() { text_.reserve(kFlushBytes + 1024); }
    ~LibraryLogBatch() { flush(); }
    void add(const char* line) {
        text_ += line;
        if (text_.size() >= kFlushBytes) flush();
    }
    void flush() {
        if (text_.empty()) return;
        fwrite(text_.data(), 1, text_.size(), stderr);
        text_.clear();
    }

private:
    static const size_t kFlushBytes = 16384;
    std::string text_;
};
thread_local LibraryLogBatch tLibraryLog;

// The chain is checked with OpenSSL's own per-certificate check: the trusted
// certificates of the context, and the host name that the session set
// before the handshake began. The check keeps its reason for the
// connection's error report: OpenSSL's error queue holds nothing telling why.
int keepVerdict(int ok, X509_STORE_CTX* /*store*/) { return ok; }

// The slot of a session's own verdict: one for the process.
int verdictSlot() {
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

int verifyChain(X509_STORE_CTX* store, void* arg) {
    X509_STORE_CTX_set_verify_cb(store, &keepVerdict);
    bool trusted = X509_verify_cert(store) == 1;
    auto* verdict = static_cast<WebSocketLibrary::CertificateVerdict*>(arg);
    SSL* session = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    void* own = session != nullptr && verdictSlot() >= 0 ? SSL_get_ex_data(session, verdictSlot())
                                                         : nullptr;
    if (own != nullptr) verdict = static_cast<WebSocketLibrary::CertificateVerdict*>(own);
    if (verdict != nullptr) {
        verdict->clear();
        if (!trusted) {
            int error = X509_STORE_CTX_get_error(store);
            verdict->refused = true;
            verdict->reason = X509_verify_cert_error_string(error);
            verdict->depth = X509_STORE_CTX_get_error_depth(store);
        }
    }
    return trusted ? 1 : 0;
}

bool isNumericAddress(const std::string& host) {
    unsigned char bytes[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

// ---- Lock and log -----------------------------------------------------------

WebSocketLibrary::Call::Call() : entered_(!tInLibrary) {
    if (!entered_) return;
    libraryMutex().lock();
    tInLibrary = true;
}

WebSocketLibrary::Call::~Call() {
    if (!entered_) return;
    tInLibrary = false;
    libraryMutex().unlock();
    tLibraryLog.flush();
}

WebSocketLibrary::Callback::Callback() : left_(tInLibrary) {
    if (!left_) return;
    tInLibrary = false;
    libraryMutex().unlock();
    tLibraryLog.flush();
}

WebSocketLibrary::Callback::~Callback() {
    if (!left_) return;
    libraryMutex().lock();
    tInLibrary = true;
}

bool WebSocketLibrary::inCall() { return tInLibrary; }

void WebSocketLibrary::log(int /*level*/, const char* line) {
    if (line == nullptr) return;
    if (tInLibrary) {
        tLibraryLog.add(line);
        return;
    }
    fputs(line, stderr);
}

// ---- TLS --------------------------------------------------------------------

std::string WebSocketLibrary::CertificateVerdict::message() const {
    return "Certificate check failed: " + reason + " (depth " + std::to_string(depth) + ")";
}

SSL_CTX* WebSocketLibrary::newClientTls(bool trustSystemStore, CertificateVerdict* verdict) {
    SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
    if (tls == nullptr) return nullptr;
    SSL_CTX_set_options(tls, SSL_OP_NO_COMPRESSION);
    if (trustSystemStore) SSL_CTX_set_default_verify_paths(tls);
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(tls, &verifyChain, verdict);
    return tls;
}

std::shared_ptr<SSL_CTX> WebSocketLibrary::sharedClientTls(bool trustSystemStore) {
    // Never destroyed: a session thread may still end its connection at exit.
    static std::mutex* mutex = new std::mutex;
    static std::weak_ptr<SSL_CTX>* shared = new std::weak_ptr<SSL_CTX>[2];
    std::lock_guard<std::mutex> lock(*mutex);
    std::weak_ptr<SSL_CTX>& entry = shared[trustSystemStore ? 1 : 0];
    std::shared_ptr<SSL_CTX> tls = entry.lock();
    if (tls) return tls;
    SSL_CTX* made = newClientTls(trustSystemStore);
    if (made == nullptr) return nullptr;
    tls.reset(made, &SSL_CTX_free);
    entry = tls;
    return tls;
}

void WebSocketLibrary::setVerdict(SSL* session, CertificateVerdict* verdict) {
    if (session != nullptr && verdictSlot() >= 0) SSL_set_ex_data(session, verdictSlot(), verdict);
}

// ---- Name lookup ------------------------------------------------------------

struct WebSocketLibrary::Lookup::Shared {
    std::mutex mutex;
    bool finished = false;
    std::vector<std::string> addresses;
    std::string error;

    void finish(const std::vector<std::string>& found, const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        addresses = found;
        error = why;
        finished = true;
    }
};

namespace {

// Every address the system gives for host, in its order of preference.
void lookUp(const std::string& host, std::vector<std::string>& addresses, std::string& error) {
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0 || found == nullptr) {
        std::string reason = status == 0            ? "no address"
                             : status == EAI_SYSTEM ? std::strerror(errno)
                                                    : gai_strerror(status);
        error = "could not resolve host '" + host + "': " + reason;
        if (found != nullptr) freeaddrinfo(found);
        return;
    }
    for (const struct addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        const void* bytes = nullptr;
        if (entry->ai_family == AF_INET) {
            bytes = &reinterpret_cast<const struct sockaddr_in*>(entry->ai_addr)->sin_addr;
        } else if (entry->ai_family == AF_INET6) {
            bytes = &reinterpret_cast<const struct sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        }
        if (bytes == nullptr || inet_ntop(entry->ai_family, bytes, text, sizeof text) == nullptr)
            continue;
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.push_back(text);
    }
    freeaddrinfo(found);
    if (addresses.empty()) error = "could not resolve host '" + host + "': no usable address";
}

// The process's lookups. All lookups of one name share one run: a player that asks for a name
// already being looked up gets that run's answer, so a name whose lookup hangs (an unreachable
// DNS server costs glibc 5 s per try) holds one thread and delays only the players of that
// name. Each run has a thread of its own, which takes the next waiting name when its own is
// answered and ends when none waits; at most kLookupThreads names are looked up at once, later
// names wait their turn in order. Queued owners are held weakly: a name whose players have
// all dropped their lookups before its turn is not looked up.
//
// A child of fork() gets a pool of its own: the parent's threads were not copied, and its
// lock and condition may be held by them. A lookup cannot be cancelled, so once one has run
// the library stays loaded until the process ends: its thread may still be inside the
// system's resolver when a host unloads the library.
class LookupPool {
public:
    using Shared = std::shared_ptr<WebSocketLibrary::Lookup::Shared>;

    static LookupPool& instance() {
        static const bool forkHandlerSet = [] {
            gPool.store(new LookupPool(nullptr));
            pthread_atfork(nullptr, nullptr, &LookupPool::forkedChild);
            return true;
        }();
        (void)forkHandlerSet;
        return *gPool.load();
    }

    // False when no thread could be started to run it.
    bool add(const Shared& shared, const std::string& host) {
        std::lock_guard<std::mutex> lock(mutex_);
        Name& name = names_[host];
        name.prune();
        name.owners.push_back(shared);
        if (name.running || name.queued) return true;
        if (running_ < WebSocketLibrary::kLookupThreads) {
            try {
                stayLoaded();
                std::thread([this, host] { run(host); }).detach();
                name.running = true;
                ++running_;
                return true;
            } catch (const std::system_error&) {
                if (running_ == 0) {
                    names_.erase(host);
                    return false;
                }
                // A running thread takes it when its own name is answered.
            }
        }
        name.queued = true;
        waiting_.push_back(host);
        return true;
    }

private:
    using Owner = std::weak_ptr<WebSocketLibrary::Lookup::Shared>;

    struct Name {
        std::vector<Owner> owners;
        bool running = false;
        bool queued = false;
        void prune() {
            owners.erase(std::remove_if(owners.begin(), owners.end(), [](const Owner& o) { return o.expired(); }),
                         owners.end());
        }
    };

    explicit LookupPool(LookupPool* parents) : parents_(parents) {}

    static void forkedChild() {
        // The parent's pool stays reachable (and untouched) through the new one.
        gPool.store(new LookupPool(gPool.load()));
    }

    static void stayLoaded() {
        static const bool pinned = [] {
            Dl_info self{};
            if (dladdr(reinterpret_cast<void*>(&LookupPool::forkedChild), &self) != 0 &&
                self.dli_fname != nullptr)
                dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return true;
        }();
        (void)pinned;
    }

    void run(std::string host) {
        for (;;) {
            std::vector<std::string> addresses;
            std::string error;
            // A lookup that throws (no memory for its texts) fails that name
            // alone, and the thread goes on with the next.
            runReporting([&] { lookUp(host, addresses, error); },
                         [&](const char* text) {
                             addresses.clear();
                             error = "could not resolve host '" + host + "': " + text;
                         });
            std::vector<Owner> owners;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto done = names_.find(host);
                owners.swap(done->second.owners);
                names_.erase(done);
                host.clear();
                while (!waiting_.empty() && host.empty()) {
                    std::string next = std::move(waiting_.front());
                    waiting_.pop_front();
                    Name& name = names_[next];
                    name.prune();
                    name.queued = false;
                    if (name.owners.empty()) {
                        names_.erase(next);
                        continue;
                    }
                    name.running = true;
                    host = std::move(next);
                }
                if (host.empty()) --running_;
            }
            for (const Owner& owner : owners)
                if (Shared shared = owner.lock()) shared->finish(addresses, error);
            if (host.empty()) return;
        }
    }

    static std::atomic<LookupPool*> gPool;

    LookupPool* const parents_;  // the pool this one replaced in a child of fork()
    std::mutex mutex_;
    std::map<std::string, Name> names_;  // being looked up, or waiting
    std::deque<std::string> waiting_;    // names without a thread yet, in order
    int running_ = 0;                    // threads
};

std::atomic<LookupPool*> LookupPool::gPool{nullptr};

}  // namespace

WebSocketLibrary::Lookup::Lookup() = default;
WebSocketLibrary::Lookup::~Lookup() = default;

void WebSocketLibrary::Lookup::start(const std::string& host) {
    shared_ = std::make_shared<Shared>();
    if (isNumericAddress(host)) {
        shared_->finish({host}, "");
        return;
    }
    if (!LookupPool::instance().add(shared_, host))
        shared_->finish({}, "could not resolve host '" + host + "': no thread for the lookup");
}

bool WebSocketLibrary::Lookup::started() const { return shared_ != nullptr; }

bool WebSocketLibrary::Lookup::finished() const {
    if (!shared_) return false;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->finished;
}

std::vector<std::string> WebSocketLibrary::Lookup::addresses() const {
    if (!shared_) return {};
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->addresses;
}

std::string WebSocketLibrary::Lookup::address() const {
    std::vector<std::string> all = addresses();
    return all.empty() ? std::string() : all.front();
}

std::string WebSocketLibrary::Lookup::error() const {
    if (!shared_) return std::string();
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->error;
}

}  // namespace media
}  // namespace kestrova
