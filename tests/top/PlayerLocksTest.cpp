// The books of a player's two locks: a callback thread borrows the control
// lock of an owner that waits for it, a play that runs a stream inside a
// callback hands both back and keeps its callback counted once, and closing
// grants nothing more. Threads stand in for the host's and the session's.

#include "PlayerLocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Waits (briefly) for a condition another thread makes true.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

int elsewhere(PlayerLocks& locks) {
    std::lock_guard<std::mutex> lock(locks.monitor);
    return locks.callbacksElsewhere();
}

bool inCallback(PlayerLocks& locks) {
    std::lock_guard<std::mutex> lock(locks.monitor);
    return locks.inCallback();
}

TEST(PlayerLocks, ControlIsExclusiveBetweenThreadsAndRecursiveOnOne) {
    PlayerLocks locks;
    ASSERT_TRUE(locks.acquireControl());
    ASSERT_TRUE(locks.acquireControl());
    std::atomic<bool> got{false};
    std::thread other([&] {
        got = locks.acquireControl();
        locks.releaseControl();
    });
    locks.releaseControl();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got) << "taken while still held once";
    locks.releaseControl();
    other.join();
    EXPECT_TRUE(got);
    EXPECT_FALSE(locks.ownsControl());
}

// A control call that delivers a report waits for the callback lock that a
// callback thread holds; that thread's own control call borrows the lock
// instead of waiting, and gives it back when it ends.
TEST(PlayerLocks, CallbackThreadBorrowsTheControlOfAnOwnerThatWaitsForIt) {
    PlayerLocks locks;
    std::promise<void> inside;
    std::promise<void> ownerWaits;
    std::atomic<bool> borrowed{false};
    std::atomic<bool> ownerDelivered{false};
    std::thread callbackThread([&] {
        PlayerLocks::CallbackScope scope(&locks);
        inside.set_value();
        ownerWaits.get_future().wait();
        std::this_thread::sleep_for(20ms);  // the owner is in its wait
        // The owner is waiting for this callback: the control call goes on.
        borrowed = locks.acquireControl();
        EXPECT_TRUE(locks.ownsControl());
        locks.releaseControl();
    });
    inside.get_future().wait();
    ASSERT_TRUE(locks.acquireControl());
    ownerWaits.set_value();
    {
        PlayerLocks::CallbackScope report(&locks);  // waits for the callback thread
        EXPECT_TRUE(report.entered());
        EXPECT_TRUE(locks.ownsControl()) << "entered without its control lock back";
        ownerDelivered = true;
    }
    locks.releaseControl();
    callbackThread.join();
    EXPECT_TRUE(borrowed);
}

// A play that runs the stream inside a callback gives both locks up: other
// threads' control calls and callbacks go on. The outer callback stays
// counted once; a callback nested in the play counts too, but only other
// threads' entries are "elsewhere", so a destroy from the nested callback
// does not wait for its own thread.
TEST(PlayerLocks, StreamPlayInsideACallbackKeepsItCountedOnce) {
    PlayerLocks locks;
    std::promise<void> playing;
    std::promise<void> checked;
    std::atomic<int> elsewhereSeenNested{-1};
    std::atomic<bool> nestedInCallback{false};
    std::thread openThread([&] {
        PlayerLocks::CallbackScope opened(&locks);
        ASSERT_TRUE(locks.acquireControl());  // the play's control call
        {
            PlayerLocks::StreamPlay play(&locks);
            playing.set_value();
            checked.get_future().wait();
            PlayerLocks::CallbackScope frame(&locks);  // a frame of the stream
            elsewhereSeenNested = elsewhere(locks);
            nestedInCallback = inCallback(locks);
        }
        EXPECT_TRUE(locks.ownsControl()) << "the play did not take its control lock back";
        locks.releaseControl();
    });
    playing.get_future().wait();
    // Meanwhile another thread's control call and callback get through.
    EXPECT_TRUE(locks.acquireControl());
    locks.releaseControl();
    {
        PlayerLocks::CallbackScope other(&locks);
        EXPECT_TRUE(other.entered());
        EXPECT_EQ(elsewhere(locks), 1) << "the playing callback counts once";
    }
    checked.set_value();
    openThread.join();
    EXPECT_EQ(elsewhereSeenNested.load(), 0);
    EXPECT_TRUE(nestedInCallback);
    EXPECT_EQ(elsewhere(locks), 0);
}

// A play started from a borrowed control lock hands it back to the owner it
// was borrowed from (which waits to deliver a report) and borrows it again
// when it ends.
TEST(PlayerLocks, StreamPlayOnABorrowedControlLockReturnsItToItsOwner) {
    PlayerLocks locks;
    std::promise<void> inside;
    std::promise<void> ownerWaits;
    std::atomic<bool> ownerDelivered{false};
    std::thread callbackThread([&] {
        PlayerLocks::CallbackScope scope(&locks);
        inside.set_value();
        ownerWaits.get_future().wait();
        std::this_thread::sleep_for(20ms);  // the owner is in its wait
        ASSERT_TRUE(locks.acquireControl());  // borrowed
        {
            PlayerLocks::StreamPlay play(&locks);
            // The owner gets its lock back and delivers its report now.
            EXPECT_TRUE(eventually([&] { return ownerDelivered.load(); }));
        }
        EXPECT_TRUE(locks.ownsControl());
        locks.releaseControl();
    });
    inside.get_future().wait();
    ASSERT_TRUE(locks.acquireControl());
    ownerWaits.set_value();
    {
        PlayerLocks::CallbackScope report(&locks);
        EXPECT_TRUE(locks.ownsControl());
        ownerDelivered = true;
    }
    locks.releaseControl();
    callbackThread.join();
    EXPECT_FALSE(locks.ownsControl());
}

TEST(PlayerLocks, ClosingGrantsNothingMore) {
    PlayerLocks locks;
    std::promise<void> inside;
    std::promise<void> done;
    std::atomic<bool> waiterGot{true};
    std::atomic<bool> waiterEntered{true};
    std::thread callbackThread([&] {
        PlayerLocks::CallbackScope scope(&locks);
        inside.set_value();
        done.get_future().wait();
    });
    inside.get_future().wait();
    ASSERT_TRUE(locks.acquireControl());
    std::thread waiter([&] {
        waiterGot = locks.acquireControl();       // waits for the control lock
        PlayerLocks::CallbackScope scope(&locks);  // would wait for the callback
        waiterEntered = scope.entered();
    });
    std::this_thread::sleep_for(20ms);
    locks.close();
    waiter.join();
    EXPECT_FALSE(waiterGot);
    EXPECT_FALSE(waiterEntered);
    locks.releaseControl();
    done.set_value();
    callbackThread.join();
}

}  // namespace
