// Asynchronous results: waiting, callbacks and release, with outcomes delivered on the reactor
// thread as the transport delivers them.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/KS_Asynch_Delivery.h"
#include "client/KS_Asynch_Result.h"
#include "client/ka_client_ini.h"
#include "ks_client.h"

namespace {

// Exercises the life of an asynchronous result handle: a test creates one, has an outcome posted
// to its inner result, and then waits for it, attaches a callback or frees it at different
// moments. The callbacks record and releaseItself store what they saw in structs of atomics, which
// the test thread reads afterwards. A wait proves only that the outcome is there, so tests that
// expect something of the reactor thread drain it before they read those structs.
void deliver(ks_asynch_result_t* result, int code, const char* message) {
    KS_Asynch_Delivery::post(result->result, ks_result_new(code, message));
}

// Waits (briefly) until the reactor thread has run everything scheduled before this call.
void drainReactor() {
    // The marker is posted behind the work already queued, so its arrival shows that the earlier
    // work has run.
    ks_asynch_result_t* marker = ks_asynch_result_new();
    deliver(marker, 0, "");
    ASSERT_NE(ks_asynch_result_wait(marker, 5000), nullptr);
    ks_asynch_result_free(marker);
}

// Atomic because the reactor thread may write while the test thread reads. The field thread is
// plain and is read only where the callback ran on the reading thread itself. A code of -1 means
// that no callback has stored one.
struct CallRecord {
    std::atomic<int> calls{0};
    std::atomic<bool> onReactor{false};
    std::atomic<int> code{-1};
    pthread_t thread{};
};

// The counter is raised last, so whoever sees the new count also sees the other fields filled in.
void record(ks_asynch_result_t* result, void* user) {
    CallRecord* call = static_cast<CallRecord*>(user);
    call->code = ks_asynch_result_wait(result, 0)->code;  // already there inside its callback
    call->onReactor = ka_client_ini::onReactorThread();
    call->thread = pthread_self();
    ++call->calls;
}

TEST(AsynchResultTest, WaitWithZeroReturnsAtOnceWithOrWithoutTheOutcome) {
    ks_asynch_result_t* result = ks_asynch_result_new();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ks_asynch_result_wait(result, 0), nullptr);
    // Nothing delivers meanwhile: a wait that took 0 for "no limit" would never return.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(ks_asynch_result_ready(result), 0);
    deliver(result, 7, "done");
    ASSERT_NE(ks_asynch_result_wait(result, 5000), nullptr);
    // Waiting does not use up the outcome: the result stays ready and a further wait returns the
    // value again.
    EXPECT_EQ(ks_asynch_result_ready(result), 1);
    ks_result_t* value = ks_asynch_result_wait(result, 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->code, 7);
    EXPECT_STREQ(value->message, "done");
    ks_asynch_result_free(result);
}

TEST(AsynchResultTest, AWaiterWhoseTimeRunsOutGetsNullAndALaterWaitTheOutcome) {
    ks_asynch_result_t* result = ks_asynch_result_new();
    EXPECT_EQ(ks_asynch_result_wait(result, 50), nullptr);
    std::thread late([result] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        deliver(result, 3, "late");
    });
    ks_result_t* value = ks_asynch_result_wait(result, 5000);
    // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable ends the process.
    late.join();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->code, 3);
    ks_asynch_result_free(result);
}

TEST(AsynchResultTest, CallbackRunsOnceOnTheReactorThreadAtDelivery) {
    CallRecord call;
    ks_asynch_result_t* result = ks_asynch_result_new();
    ks_asynch_result_set_callback(result, record, &call);
    EXPECT_EQ(call.calls.load(), 0);
    deliver(result, 4, "x");
    ASSERT_NE(ks_asynch_result_wait(result, 5000), nullptr);
    drainReactor();
    EXPECT_EQ(call.calls.load(), 1);
    EXPECT_TRUE(call.onReactor.load());
    EXPECT_EQ(call.code.load(), 4);
    ks_asynch_result_free(result);
}

TEST(AsynchResultTest, CallbackAttachedAfterDeliveryRunsAtOnceOnTheCallingThread) {
    CallRecord call;
    ks_asynch_result_t* result = ks_asynch_result_new();
    deliver(result, 0, "ok");
    // The outcome must have arrived first, or the callback would run on the reactor thread. Here
    // it runs inside ks_asynch_result_set_callback, so no draining is needed before the count.
    ASSERT_NE(ks_asynch_result_wait(result, 5000), nullptr);
    ks_asynch_result_set_callback(result, record, &call);
    EXPECT_EQ(call.calls.load(), 1);
    EXPECT_FALSE(call.onReactor.load());
    EXPECT_TRUE(pthread_equal(call.thread, pthread_self()));
    ks_asynch_result_free(result);
}

TEST(AsynchResultTest, SecondCallbackReplacesTheFirst) {
    CallRecord first, second;
    ks_asynch_result_t* result = ks_asynch_result_new();
    ks_asynch_result_set_callback(result, record, &first);
    ks_asynch_result_set_callback(result, record, &second);
    deliver(result, 0, "ok");
    ASSERT_NE(ks_asynch_result_wait(result, 5000), nullptr);
    drainReactor();
    EXPECT_EQ(first.calls.load(), 0);
    EXPECT_EQ(second.calls.load(), 1);
    ks_asynch_result_free(result);
}

TEST(AsynchResultTest, ResultReleasedBeforeDeliveryRunsNoCallback) {
    CallRecord call;
    ks_asynch_result_t* result = ks_asynch_result_new();
    ks_asynch_result_set_callback(result, record, &call);
    // The copied reference keeps the inner result alive after the handle is freed, so there is
    // still something to post to.
    KS_Asynch_Result_Ref future = result->result;  // as a transfer in flight holds it
    ks_asynch_result_free(result);
    // Lets the deferred release of the handle finish, so that the post below meets a result that
    // is already released.
    drainReactor();
    KS_Asynch_Delivery::post(future, ks_result_new(0, "unseen"));
    future.reset();
    drainReactor();  // the outcome is freed with the last reference (ASan watches)
    EXPECT_EQ(call.calls.load(), 0);
}

// The flag returned is set last and tells the test that valueSeenAfterFree is final.
struct SelfRelease {
    std::atomic<bool> returned{false};
    std::atomic<bool> valueSeenAfterFree{false};
};

void releaseItself(ks_asynch_result_t* result, void* user) {
    SelfRelease* self = static_cast<SelfRelease*>(user);
    ks_asynch_result_free(result);
    // The release is deferred to a later reactor turn: the handle is still valid here.
    self->valueSeenAfterFree = result->value != nullptr && result->value->code == 9;
    self->returned = true;
}

TEST(AsynchResultTest, CallbackMayReleaseItsOwnResult) {
    SelfRelease self;
    ks_asynch_result_t* result = ks_asynch_result_new();
    ks_asynch_result_set_callback(result, releaseItself, &self);
    deliver(result, 9, "bye");
    // Polls the flag for up to five seconds instead of waiting on the result, because the callback
    // frees the handle and the test must not touch it after delivery.
    for (int i = 0; i < 500 && !self.returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    drainReactor();
    EXPECT_TRUE(self.returned.load());
    EXPECT_TRUE(self.valueSeenAfterFree.load());
}

}  // namespace
