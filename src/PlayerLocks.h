#pragma once
// The two locks of a player context and who holds them: the control lock
// (held by every control call) and the callback lock (held around every host
// callback), both recursive ownerships kept under one short-held monitor so
// that a thread can wait for several conditions at once and ownership can be
// lent; and the one count of references that decides when the context is
// freed. ks_player.cpp describes how the player uses them; this unit only
// keeps the books. Any thread.
//
// * References: the handle holds one (released by the first destroy), a
//   session holds one until its clean-up is over, and every callback scope
//   entered afresh and every control call (Use) holds one while it runs.
//   Whoever releases the last one deletes the object; nobody else ever
//   frees it, so it is freed exactly once, after every callback and control
//   call has returned.
// * Control lock: exclusive between threads, recursive on one. While its
//   owner waits to enter the callback lock (or waits for a session thread
//   around a producer call, SessionWait) it is "lendable": the thread that
//   holds the callback lock borrows it instead of waiting, and gives it back
//   to the waiting owner when its own control call ends. Lenders form a
//   stack, innermost last.
// * Callback lock: exclusive between threads, recursive on one.
// * Callbacks in progress: one entry per host callback entered afresh and not
//   yet returned, by thread. A callback whose play runs a stream or a replay
//   on its own thread (StreamPlay) gives both locks up meanwhile but keeps its
//   entry (the host's callback is still on that stack); its nested callbacks
//   add entries of their own. callbacksElsewhere() is the one count a
//   destroy from a host thread waits on.
// * Closing: once set, no control lock and no callback lock is granted any
//   more (the context is being destroyed), and no wait of these books lasts
//   beyond it: a lock that cannot be taken back then is not taken back (its
//   release is then a no-op), as nothing of the context may start anyway.
// * Buffer writes: the threads writing a picture into the host's buffers
//   (from on_allocate_buffers) right now, each between an accepted lock and
//   its unlock. None is accepted once closing is set, and such a write waits
//   for nothing (it converts one picture), so a destroy from any thread waits
//   for the writes in progress and the host may free its buffers once
//   destroy has returned.
//
// Everything below is guarded by `monitor`, which is only ever held for
// short bookkeeping: never around a producer call, a host callback or a
// join. `changed` is notified on every change; waiters re-test.

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <vector>

class PlayerLocks {
public:
    PlayerLocks() = default;
    virtual ~PlayerLocks() = default;
    PlayerLocks(const PlayerLocks&) = delete;
    PlayerLocks& operator=(const PlayerLocks&) = delete;

    // Held around every host callback. Entering waits while another thread
    // holds the callback lock (lending the caller's control lock meanwhile);
    // once closing is set it no longer waits and enters nothing.
    class CallbackScope {
    public:
        explicit CallbackScope(PlayerLocks* locks);
        ~CallbackScope();
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;
        bool entered() const { return entered_; }

    private:
        PlayerLocks* context_;
        bool entered_;
        bool fresh_;  // entered afresh: holds an entry and a reference
    };

    // A reference held for the duration of a control call (or open): the
    // object outlives the call even when a callback inside it destroys.
    // Counted per thread too: see insidePlayer().
    class Use {
    public:
        explicit Use(PlayerLocks* locks);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        PlayerLocks* context_;
    };

    // Around a producer operation that waits for one of the session's
    // threads (to end, or to deliver a report of this call): that thread
    // may be inside a callback that makes a control call, so the caller
    // lends out its control lock and gives up its callback lock until the
    // operation returns.
    class SessionWait {
    public:
        explicit SessionWait(PlayerLocks* locks);
        ~SessionWait();
        SessionWait(const SessionWait&) = delete;
        SessionWait& operator=(const SessionWait&) = delete;

    private:
        PlayerLocks* context_;
        bool ownedControl_;
        bool controlWasLendable_;
        int callbackDepth_;
    };

    // Around a play that receives the whole stream on the calling thread
    // (inside the host's OPENED callback) or replays the frame cache there:
    // the caller gives up its control lock (back to its lender, if borrowed)
    // and its callback lock until the play returns, so other threads'
    // control calls and the stream's own callbacks go on meanwhile. Both are
    // taken back together at the end.
    class StreamPlay {
    public:
        explicit StreamPlay(PlayerLocks* locks);
        ~StreamPlay();
        StreamPlay(const StreamPlay&) = delete;
        StreamPlay& operator=(const StreamPlay&) = delete;

    private:
        PlayerLocks* context_;
        int controlDepth_;
        int callbackDepth_;
    };

    // The control lock. False once closing is set.
    bool acquireControl();
    void releaseControl();
    // Whether the calling thread holds the control lock (is inside a
    // control call, its own or a borrowed one).
    bool ownsControl();
    // Whether any thread holds the callback lock.
    bool callbackHeld();
    // Sets closing and wakes every waiter.
    void close();
    // Around one write into the host's buffers on the calling thread: false
    // (write nothing) once closing is set.
    bool beginBufferWrite();
    void endBufferWrite();
    // Gives up one reference; the last one out deletes the object.
    void release();
    // Whether the calling thread is inside a callback or a control call of
    // any player: such a thread may be what other threads wait for, so it
    // must not wait for them.
    static bool insidePlayer();

    // Call with `monitor` held:
    // One more reference (the caller holds one already, or the handle does).
    void retainLocked() { ++refs_; }
    // Host callbacks in progress on threads other than the calling one.
    int callbacksElsewhere() const;
    // Whether a host callback is on the calling thread's stack.
    bool inCallback() const;
    // Whether the calling thread holds the control lock.
    bool holdsControl() const;
    // Whether another thread holds it.
    bool controlHeldElsewhere() const { return control_held && !holdsControl(); }
    // Whether a thread other than the calling one is writing into the
    // host's buffers.
    bool bufferWrittenElsewhere() const;
    // Hands the control lock back to the owner it was borrowed from, or
    // frees it.
    void giveBackControl();

    std::mutex monitor;
    std::condition_variable changed;
    bool closing = false;

private:
    struct LentControl {
        pthread_t owner;
        int depth;
    };
    bool control_held = false;
    pthread_t control_owner{};
    int control_depth = 0;
    bool control_lendable = false;
    std::vector<LentControl> control_lenders;
    bool callback_held = false;
    pthread_t callback_owner{};
    int callback_depth = 0;
    std::vector<pthread_t> callback_threads;
    std::vector<pthread_t> buffer_writers;
    int refs_ = 1;  // the handle's
};
