#pragma once
// What every WebSocket player of the process shares around libwebsockets:
// - one lock around calls into the library (it formats every log line in a
//   single buffer for the whole process); its callbacks give the lock up for
//   the kit's own work;
// - its log lines (all levels, to standard error), those a thread logs
//   during one call written together when the call ends;
// - the client TLS set-up of a player's context, whose certificate check
//   needs nothing the library keeps process-wide, so that a context may be
//   created while other players' handshakes are under way;
// - name lookups on a helper thread: the library would resolve a name
//   inside a call (under the lock) and report no failure when the lookup
//   fails, so a player hands it an address.
//
// Threads: Call, Callback and the log emitter on any thread (each player's
// open thread); a Lookup is started and read by one thread, its helper
// thread touches only the lookup's shared state.
#include <openssl/ssl.h>

#include <memory>
#include <string>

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

    // A client TLS context for one library context (given to it as its
    // provided client context, freed by the caller after the library context
    // is destroyed). The server's chain is verified against the trusted
    // certificates of OpenSSL's default places (SSL_CERT_FILE included) when
    // trustSystemStore, against none otherwise; the library sets the host
    // name that each connection's certificate must carry. Null on failure.
    static SSL_CTX* newClientTls(bool trustSystemStore);

    // One name lookup on a helper thread. A numeric address is answered at
    // once, without a thread. A lookup that outlives its owner ends alone.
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
        // After finished(): the first address as numeric text, or empty with
        // error() telling why.
        std::string address() const;
        std::string error() const;

    private:
        struct Shared;
        std::shared_ptr<Shared> shared_;
    };
};

}  // namespace media
}  // namespace kestrova
