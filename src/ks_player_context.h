#pragma once
// The state behind one ks_player_context_t handle: the configuration, the
// callback table, the session (producer and handler) and the two locks.
// Used by the host's threads, the open thread, the resume threads and every
// media thread of the session (through the handler's callbacks). How the
// control lock and the callback lock work together is described at the top
// of ks_player.cpp.

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "ks_player.h"

namespace kestrova {
namespace media {
class MediaStreamProducer;
}
}  // namespace kestrova
class KS_Media_Stream_Handler;

// Present while the context is alive; checked by every call.
constexpr int KS_PLAYER_CONTEXT_MAGIC = 0x3C3D3E3F;

struct ks_player_context_t {
    explicit ks_player_context_t(const ks_player_config_t& configuration)
        : config(configuration) {}
    virtual ~ks_player_context_t() { magic = 0; }

    ks_player_context_t(const ks_player_context_t&) = delete;
    ks_player_context_t& operator=(const ks_player_context_t&) = delete;

    // Held by the handler around every host callback. Entering waits while
    // another thread is inside a callback of this context; once the context
    // is being destroyed it no longer waits and the (then disabled) handler
    // makes no call.
    class CallbackScope {
    public:
        explicit CallbackScope(ks_player_context_t* context);
        ~CallbackScope();
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;
        bool entered() const { return entered_; }

    private:
        ks_player_context_t* context_;
        bool entered_;
    };

    // Around a producer operation that waits for one of the session's
    // threads (to end, or to deliver a report of this call): that thread
    // may be inside a callback that makes a control call, so the caller
    // lends out its control lock and its callback lock until the operation
    // returns.
    class SessionWait {
    public:
        explicit SessionWait(ks_player_context_t* context);
        ~SessionWait();
        SessionWait(const SessionWait&) = delete;
        SessionWait& operator=(const SessionWait&) = delete;

    private:
        ks_player_context_t* context_;
        bool ownedControl_;
        bool controlWasLendable_;
        int callbackDepth_;
    };

    // Around a play that receives the whole stream on the calling thread
    // (inside the host's OPENED callback) or replays the frame cache there:
    // the caller gives up its control lock and its callback lock entirely
    // until the play returns, so other threads' control calls and the
    // stream's own callbacks go on meanwhile.
    class StreamPlay {
    public:
        explicit StreamPlay(ks_player_context_t* context);
        ~StreamPlay();
        StreamPlay(const StreamPlay&) = delete;
        StreamPlay& operator=(const StreamPlay&) = delete;

    private:
        ks_player_context_t* context_;
        int controlDepth_;
        int callbackDepth_;
    };

    // The control lock. False once the context is being destroyed.
    bool acquireControl();
    void releaseControl();
    // Whether the calling thread holds the control lock (is inside a
    // control call, its own or a borrowed one).
    bool ownsControl();
    // Whether any thread holds the callback lock.
    bool callbackHeld();
    // Host callbacks in progress on threads other than the calling one.
    // Call with `monitor` held.
    int callbacksElsewhere() const;
    // Hands the control lock back to the owner it was borrowed from, or
    // frees it. Call with `monitor` held.
    void giveBackControl();

    // The session's producer for the duration of one use (a control call, a
    // resume thread, destroy's close), or NULL when no session runs or it is
    // ending. The session is not deleted while a use is pinned.
    kestrova::media::MediaStreamProducer* pinProducer();
    void unpinProducer();

    ks_player_config_t config;
    ks_player_callbacks_t callbacks = {};
    kestrova::media::MediaStreamProducer* producer = nullptr;  // owned, NULL without a session
    KS_Media_Stream_Handler* handler = nullptr;  // owned, NULL without a session
    bool destroy_pending = false;
    // Everything below is guarded by `monitor`, which is only ever held for
    // short bookkeeping: never around a producer call, a host callback or a
    // join.
    std::mutex monitor;
    std::condition_variable changed;  // any change below; waiters re-test
    struct LentControl {
        pthread_t owner;
        int depth;
    };
    bool control_held = false;
    pthread_t control_owner{};
    int control_depth = 0;
    // The owner waits, in a known place, for something a callback thread
    // holds: a callback thread may borrow the lock meanwhile.
    bool control_lendable = false;
    std::vector<LentControl> control_lenders;  // owners whose lock is borrowed, innermost last
    bool callback_held = false;
    pthread_t callback_owner{};
    int callback_depth = 0;
    // One entry per host callback entered afresh and not yet returned, by
    // the thread it runs on: a thread whose callback plays a stream or a
    // replay (StreamPlay) keeps its entry while its nested callbacks add
    // their own. The one count of callbacks in progress.
    std::vector<pthread_t> callback_threads;
    bool closing = false;           // ks_player_destroy has begun
    bool session = false;           // a producer exists or is being deleted
    bool session_ending = false;    // the clean-up has begun
    // The last session's open thread until someone joins it (the next open or
    // destroy), or it detaches itself when destroy left the context to it.
    pthread_t open_thread{};
    bool open_thread_joinable = false;
    int producer_users = 0;         // pins, resume threads included
    int magic = KS_PLAYER_CONTEXT_MAGIC;
};
