#pragma once
// The two locks of a player context and who holds them: the control lock
// (held by every control call) and the callback lock (held around every host
// callback), both recursive ownerships kept under one short-held monitor so
// that a thread can wait for several conditions at once and ownership can be
// lent. ks_player.cpp describes how the player uses them; this unit only
// keeps the books. Any thread.
//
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
//   destroy waits on.
// * Closing: once set, no control lock and no callback lock is granted any
//   more (the context is being destroyed).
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

    // Call with `monitor` held:
    // Host callbacks in progress on threads other than the calling one.
    int callbacksElsewhere() const;
    // Whether a host callback is on the calling thread's stack.
    bool inCallback() const;
    // Whether the calling thread holds the control lock.
    bool holdsControl() const;
    // Whether another thread holds it.
    bool controlHeldElsewhere() const { return control_held && !holdsControl(); }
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
};
