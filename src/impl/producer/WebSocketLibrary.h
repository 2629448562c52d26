#pragma once
// What every WebSocket player of the process shares around libwebsockets:
// - one lock around calls into the library (it formats every log line in a
//   single buffer for the whole process); its callbacks give the lock up for
//   the kit's own work;
// - its log lines (all levels, to standard error), those a thread logs
//   during one call written together when the call ends;
// - the client TLS set-up of a player's connection (the kit's own TLS over
//   the bytes the library moves), whose certificate check needs nothing
//   kept process-wide, so that players' handshakes never disturb one
//   another;
// - name lookups on a bounded pool of helper threads for the process, one
//   per name: the library would resolve a name inside a call (under the
//   lock) and report no failure when the lookup fails, so a player hands it
//   each address in turn.
//
// Threads: Call, Callback and the log emitter on any thread (each player's
// open thread); a Lookup is started and read by one thread, the pool's
// threads touch only the lookup's shared state.
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrova {
namespace media {

class WebSocketLibrary {
public:
    // Held around one call into the library; a call made while the thread is
    // already inside it (no callback between) takes nothing.
    class Call {
    public:
        Call();
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        bool entered_;
    };

    // Inside a callback of the library: the lock is given up until the
    // callback returns, and the lines logged so far are written.
    class Callback {
    public:
        Callback();
        ~Callback();
        Callback(const Callback&) = delete;
        Callback& operator=(const Callback&) = delete;

    private:
        bool left_;
    };

    // True while the calling thread is inside a Call (and not in a Callback).
    static bool inCall();

    // The library's log emitter: a line logged inside a call waits for the
    // call's end (or the next callback), any other is written at once.
    static void log(int level, const char* line);

    // Why the last certificate check of a TLS context refused the server:
    // written by the check during a handshake, read on the same thread (the
    // one that runs the context's connection).
    struct CertificateVerdict {
        bool refused = false;
        std::string reason;  // OpenSSL's text, "certificate has expired"
        int depth = 0;       // 0: the server's own certificate
        void clear() { *this = CertificateVerdict(); }
        // "Certificate check failed: <reason> (depth <n>)".
        std::string message() const;
    };

    // A client TLS context for one player's connection (also given to its
    // library context, which then makes none of its own; freed by the
    // caller after the library context is destroyed). The server's chain is
    // verified against the trusted certificates of OpenSSL's default places
    // (SSL_CERT_FILE included) when trustSystemStore, against none
    // otherwise; each session sets the host name that the certificate must
    // carry. A refusal is written to verdict when given (it must outlive the
    // context). Null on failure.
    static SSL_CTX* newClientTls(bool trustSystemStore, CertificateVerdict* verdict = nullptr);

    // A client TLS context of newClientTls shared by the players that are
    // open at the same time: the trust store is read when the first of them
    // opens (OpenSSL reads its whole file then), and again for players
    // opened after the last one has gone. Null on failure.
    static std::shared_ptr<SSL_CTX> sharedClientTls(bool trustSystemStore);
    // Where the check of one session's server writes its refusal (before
    // the context's own verdict); it must outlive the session's handshake.
    static void setVerdict(SSL* session, CertificateVerdict* verdict);

    // The most names looked up at once in the process, each on a thread of
    // its own; later names wait their turn.
    static const int kLookupThreads = 16;

    // One name lookup on the process's lookup pool. A numeric address is
    // answered at once, without the pool. Lookups of a name that is being
    // looked up share that run's answer, so a name whose lookup hangs holds
    // up only the lookups of that name. A lookup whose owner has dropped it
    // before its turn is never run; one under way ends alone. A child of
    // fork() starts with a pool of its own.
    class Lookup {
    public:
        Lookup();
        ~Lookup();
        Lookup(const Lookup&) = delete;
        Lookup& operator=(const Lookup&) = delete;

        // Starts looking up host (a name or a numeric address); a lookup
        // still running is abandoned.
        void start(const std::string& host);
        // Forgets the lookup (a running one is abandoned): not started.
        void reset() { shared_.reset(); }
        bool started() const;
        bool finished() const;
        // After finished(): every address as numeric text, in the
        // resolver's order, or none with error() telling why.
        std::vector<std::string> addresses() const;
        // The first of them, or empty.
        std::string address() const;
        std::string error() const;

        // Its state, shared with the pool's thread that runs it.
        struct Shared;

    private:
        std::shared_ptr<Shared> shared_;
    };
};

}  // namespace media
}  // namespace kestrova
