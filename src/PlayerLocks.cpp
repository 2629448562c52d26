#include "PlayerLocks.h"

#include <iterator>

namespace {

bool isSelf(bool held, pthread_t owner) { return held && pthread_equal(owner, pthread_self()); }

// Callback scopes entered afresh and control calls on this thread, of any
// player.
thread_local int tlsPlayerDepth = 0;

}  // namespace

bool PlayerLocks::acquireControl() {
    std::unique_lock<std::mutex> lock(monitor);
    for (;;) {
        if (closing) return false;
        if (isSelf(control_held, control_owner)) {
            ++control_depth;
            return true;
        }
        if (!control_held) {
            control_held = true;
            control_owner = pthread_self();
            control_depth = 1;
            control_lendable = false;
            return true;
        }
        // The owner waits for something this callback thread holds: borrow.
        if (control_lendable && isSelf(callback_held, callback_owner)) {
            control_lenders.push_back({control_owner, control_depth});
            control_owner = pthread_self();
            control_depth = 1;
            control_lendable = false;
            return true;
        }
        changed.wait(lock);
    }
}

void PlayerLocks::releaseControl() {
    std::lock_guard<std::mutex> lock(monitor);
    // Not taken back after a long play or a wait that closing ended.
    if (!isSelf(control_held, control_owner)) return;
    if (--control_depth > 0) return;
    giveBackControl();
}

void PlayerLocks::giveBackControl() {
    if (!control_lenders.empty()) {
        // Back to the owner it was borrowed from, which still waits.
        control_owner = control_lenders.back().owner;
        control_depth = control_lenders.back().depth;
        control_lenders.pop_back();
        control_lendable = true;
    } else {
        control_held = false;
        control_depth = 0;
        control_lendable = false;
    }
    changed.notify_all();
}

bool PlayerLocks::ownsControl() {
    std::lock_guard<std::mutex> lock(monitor);
    return isSelf(control_held, control_owner);
}

bool PlayerLocks::callbackHeld() {
    std::lock_guard<std::mutex> lock(monitor);
    return callback_held;
}

int PlayerLocks::callbacksElsewhere() const {
    pthread_t self = pthread_self();
    int count = 0;
    for (pthread_t thread : callback_threads)
        if (!pthread_equal(thread, self)) ++count;
    return count;
}

PlayerLocks::CallbackScope::CallbackScope(PlayerLocks* context)
    : context_(context), entered_(false), fresh_(false) {
    PlayerLocks& c = *context_;
    std::unique_lock<std::mutex> lock(c.monitor);
    if (isSelf(c.callback_held, c.callback_owner)) {
        ++c.callback_depth;
        entered_ = true;
    } else if (!c.closing) {
        // Waiting here while owning the control lock: lend it meanwhile.
        bool ownsControl = isSelf(c.control_held, c.control_owner);
        bool wasLendable = c.control_lendable;
        if (ownsControl) {
            c.control_lendable = true;
            c.changed.notify_all();
        }
        c.changed.wait(lock, [&c, ownsControl] {
            if (c.closing) return true;
            bool controlBack = !ownsControl || isSelf(c.control_held, c.control_owner);
            return controlBack && !c.callback_held;
        });
        if (ownsControl && isSelf(c.control_held, c.control_owner)) c.control_lendable = wasLendable;
        if (!c.closing) {
            c.callback_held = true;
            c.callback_owner = pthread_self();
            c.callback_depth = 1;
            c.callback_threads.push_back(pthread_self());
            c.retainLocked();
            ++tlsPlayerDepth;
            entered_ = true;
            fresh_ = true;
        }
    }
}

PlayerLocks::CallbackScope::~CallbackScope() {
    if (!entered_) return;
    PlayerLocks& c = *context_;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(c.monitor);
        // Not held when a long play or a wait ended by closing could not
        // take it back.
        if (isSelf(c.callback_held, c.callback_owner) && --c.callback_depth == 0)
            c.callback_held = false;
        if (fresh_) {
            // This callback's entry: the latest of this thread (an outer one
            // that plays a stream keeps its own).
            for (auto it = c.callback_threads.rbegin(); it != c.callback_threads.rend(); ++it) {
                if (pthread_equal(*it, pthread_self())) {
                    c.callback_threads.erase(std::next(it).base());
                    break;
                }
            }
            last = --c.refs_ == 0;
        }
        c.changed.notify_all();
    }
    if (fresh_) --tlsPlayerDepth;
    if (last) delete context_;
}

PlayerLocks::Use::Use(PlayerLocks* context) : context_(context) {
    {
        std::lock_guard<std::mutex> lock(context_->monitor);
        context_->retainLocked();
    }
    ++tlsPlayerDepth;
}

PlayerLocks::Use::~Use() {
    --tlsPlayerDepth;
    context_->release();
}

void PlayerLocks::release() {
    bool last;
    {
        std::lock_guard<std::mutex> lock(monitor);
        last = --refs_ == 0;
    }
    if (last) delete this;
}

bool PlayerLocks::insidePlayer() { return tlsPlayerDepth > 0; }

PlayerLocks::SessionWait::SessionWait(PlayerLocks* context)
    : context_(context), ownedControl_(false), controlWasLendable_(false), callbackDepth_(0) {
    PlayerLocks& c = *context_;
    std::lock_guard<std::mutex> lock(c.monitor);
    ownedControl_ = isSelf(c.control_held, c.control_owner);
    if (ownedControl_) {
        controlWasLendable_ = c.control_lendable;
        c.control_lendable = true;
    }
    if (isSelf(c.callback_held, c.callback_owner)) {
        callbackDepth_ = c.callback_depth;
        c.callback_held = false;
        c.callback_depth = 0;
    }
    c.changed.notify_all();
}

PlayerLocks::SessionWait::~SessionWait() {
    PlayerLocks& c = *context_;
    {
        std::unique_lock<std::mutex> lock(c.monitor);
        // Closing ends the wait: the other thread may be waiting for this
        // one's callback to return, and nothing of the context starts any more.
        c.changed.wait(lock, [this, &c] {
            if (c.closing) return true;
            bool controlBack = !ownedControl_ || isSelf(c.control_held, c.control_owner);
            return controlBack && (callbackDepth_ == 0 || !c.callback_held);
        });
        if (ownedControl_ && isSelf(c.control_held, c.control_owner))
            c.control_lendable = controlWasLendable_;
        if (callbackDepth_ > 0 && !c.callback_held) {
            c.callback_held = true;
            c.callback_owner = pthread_self();
            c.callback_depth = callbackDepth_;
        }
    }
}

PlayerLocks::StreamPlay::StreamPlay(PlayerLocks* context)
    : context_(context), controlDepth_(0), callbackDepth_(0) {
    PlayerLocks& c = *context_;
    std::lock_guard<std::mutex> lock(c.monitor);
    // The callback lock is given up, but this thread's callback stays
    // counted: the host's callback is still on its stack.
    if (isSelf(c.callback_held, c.callback_owner)) {
        callbackDepth_ = c.callback_depth;
        c.callback_held = false;
        c.callback_depth = 0;
    }
    if (isSelf(c.control_held, c.control_owner)) {
        controlDepth_ = c.control_depth;
        c.giveBackControl();
    }
    c.changed.notify_all();
}

PlayerLocks::StreamPlay::~StreamPlay() {
    PlayerLocks& c = *context_;
    {
        // Both taken back at once: never one held while waiting for the other.
        // Back into a callback, a control lock lent out meanwhile is borrowed
        // as a callback thread borrows it: its owner may be waiting for this
        // thread to deliver a report it caused (a pause that ended the
        // replay, handed to this thread's outer delivery).
        // Closing ends the wait (the holder may be waiting for this thread);
        // what cannot be taken back then stays given up.
        std::unique_lock<std::mutex> lock(c.monitor);
        auto controlFree = [this, &c] {
            return !c.control_held || (callbackDepth_ > 0 && c.control_lendable);
        };
        c.changed.wait(lock, [this, &c, &controlFree] {
            if (c.closing) return true;
            return (controlDepth_ == 0 || controlFree()) &&
                   (callbackDepth_ == 0 || !c.callback_held);
        });
        if (controlDepth_ > 0 && controlFree()) {
            if (c.control_held) c.control_lenders.push_back({c.control_owner, c.control_depth});
            c.control_held = true;
            c.control_owner = pthread_self();
            c.control_depth = controlDepth_;
            c.control_lendable = false;
        }
        if (callbackDepth_ > 0 && !c.callback_held) {
            c.callback_held = true;
            c.callback_owner = pthread_self();
            c.callback_depth = callbackDepth_;
        }
    }
}

void PlayerLocks::close() {
    std::lock_guard<std::mutex> lock(monitor);
    closing = true;
    changed.notify_all();
}

bool PlayerLocks::beginBufferWrite() {
    std::lock_guard<std::mutex> lock(monitor);
    if (closing) return false;
    buffer_writers.push_back(pthread_self());
    return true;
}

void PlayerLocks::endBufferWrite() {
    std::lock_guard<std::mutex> lock(monitor);
    for (auto it = buffer_writers.begin(); it != buffer_writers.end(); ++it) {
        if (pthread_equal(*it, pthread_self())) {
            buffer_writers.erase(it);
            changed.notify_all();
            return;
        }
    }
}

bool PlayerLocks::bufferWrittenElsewhere() const {
    for (pthread_t thread : buffer_writers)
        if (!pthread_equal(thread, pthread_self())) return true;
    return false;
}

bool PlayerLocks::inCallback() const {
    return callbacksElsewhere() < static_cast<int>(callback_threads.size());
}

bool PlayerLocks::holdsControl() const { return isSelf(control_held, control_owner); }
