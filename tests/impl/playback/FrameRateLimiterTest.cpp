/*
 * Checks how a total frame rate, 120 per second by default, is split evenly among clients known by
 * their address. Each client has a due time that a granted frame moves on by one interval; adding
 * a client or lowering the rate sets due times back to now, while removing one keeps them. The
 * fixture's tests move a clock by hand and so give exact counts, and the others run on the
 * limiter's own clock. A replacement gettimeofday lets one test set the wall clock back.
 */
#include "impl/playback/FrameRateLimiter.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace clockshift {
// The wall clock of this process as gettimeofday tells it, shifted by this much.
std::atomic<int64_t> wallClockShiftUs{0};
}  // namespace clockshift

// Defined in the test program, this takes the place of the C library's function for the whole
// process. It reads clock_gettime, since calling gettimeofday here would recurse.
extern "C" int gettimeofday(struct timeval* tv, void*) noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + clockshift::wallClockShiftUs.load();
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

namespace kestrova::media {
namespace {

// A limiter on a clock the test moves by hand.
class FrameRateLimiterTest : public ::testing::Test {
protected:
    FrameRateLimiterTest() : limiter_([this] { return now_.load(); }) {}

    void advanceMs(int64_t ms) { now_ += ms * 1000; }
    // Asks every `stepMs` for `totalMs`; the frames granted.
    int askFor(const void* key, int64_t totalMs, int64_t stepMs) {
        // Asks before it advances, so the first ask is at 0 and the last one step before
        // `totalMs`. With 1000 and 1 the last is at 999 ms, just before the 121st frame falls due
        // at 999.96 ms.
        int granted = 0;
        for (int64_t t = 0; t < totalMs; t += stepMs) {
            if (limiter_.isFrameDue(key)) ++granted;
            advanceMs(stepMs);
        }
        return granted;
    }

    // Declared before the limiter, whose clock reads it, so it is set before the limiter is
    // constructed.
    std::atomic<int64_t> now_{INT64_C(1700000000) * 1000000};
    FrameRateLimiter limiter_;
    int a_ = 0, b_ = 0;
};

TEST_F(FrameRateLimiterTest, UnknownOrNoClientsAreNeverDue) {
    EXPECT_FALSE(limiter_.isFrameDue(&a_));
    limiter_.addClient(&a_);
    EXPECT_FALSE(limiter_.isFrameDue(&b_));
    limiter_.removeClient(&a_);
    EXPECT_FALSE(limiter_.isFrameDue(&a_));
}

TEST_F(FrameRateLimiterTest, OneClientGetsTheWholeRate) {
    limiter_.addClient(&a_);
    EXPECT_FLOAT_EQ(limiter_.perClientRate(), 120.0f);
    // Interval 8333 us: frames at 0, 8.333 ms, ... 991.6 ms.
    EXPECT_EQ(askFor(&a_, 1000, 1), 120);
}

TEST_F(FrameRateLimiterTest, SecondClientHalvesTheRateAndResetsDueTimes) {
    limiter_.addClient(&a_);
    EXPECT_TRUE(limiter_.isFrameDue(&a_));
    EXPECT_FALSE(limiter_.isFrameDue(&a_));  // next due in 8.3 ms
    limiter_.addClient(&b_);
    EXPECT_FLOAT_EQ(limiter_.perClientRate(), 60.0f);
    // Both due now: the debt earned at the higher rate is gone.
    EXPECT_TRUE(limiter_.isFrameDue(&a_));
    EXPECT_TRUE(limiter_.isFrameDue(&b_));
    // At 60 fps the interval is 16.666 ms, so 16 ms is too early and 17 ms is enough.
    advanceMs(16);
    EXPECT_FALSE(limiter_.isFrameDue(&a_));
    advanceMs(1);
    EXPECT_TRUE(limiter_.isFrameDue(&a_));
}

TEST_F(FrameRateLimiterTest, RemovingAClientRaisesTheRateWithoutReset) {
    limiter_.addClient(&a_);
    limiter_.addClient(&b_);
    EXPECT_TRUE(limiter_.isFrameDue(&a_));  // next due in 16.6 ms
    limiter_.removeClient(&b_);
    EXPECT_FLOAT_EQ(limiter_.perClientRate(), 120.0f);
    // 10 ms is past the new 8.3 ms interval but before the old due time of 16.6 ms, which tells a
    // kept due time from a reset one.
    advanceMs(10);
    EXPECT_FALSE(limiter_.isFrameDue(&a_)) << "due time kept, not reset to now";
    advanceMs(7);
    EXPECT_TRUE(limiter_.isFrameDue(&a_));
}

TEST_F(FrameRateLimiterTest, SameTotalRateChangesNothing) {
    limiter_.addClient(&a_);
    EXPECT_TRUE(limiter_.isFrameDue(&a_));
    // A reset here would make the client due again, and the next ask would be granted.
    limiter_.setTotalRate(120.0f);
    EXPECT_FALSE(limiter_.isFrameDue(&a_));
    limiter_.setTotalRate(60.0f);  // lower: reset to now
    EXPECT_TRUE(limiter_.isFrameDue(&a_));
}

TEST_F(FrameRateLimiterTest, IdleClientCatchesUpInABurst) {
    limiter_.addClient(&a_);
    advanceMs(1000);
    // Each grant moves the due time on by one interval, not up to now, so missed frames are handed
    // out until the due time passes the clock.
    int burst = 0;
    while (limiter_.isFrameDue(&a_)) ++burst;
    EXPECT_EQ(burst, 121);  // due at 0 and every 8333 us up to 1 s
}

TEST_F(FrameRateLimiterTest, BelowOneFramePerSecondCarriesWholeSeconds) {
    std::vector<int> keys(200);
    // The reference matters: the address of each vector element is the client's key, so the vector
    // must not grow afterwards.
    for (int& key : keys) limiter_.addClient(&key);
    EXPECT_FLOAT_EQ(limiter_.perClientRate(), 0.6f);
    // Interval 1.666666 s: frames at 0, 1.67, 3.33, 5.0, 6.67 and 8.33 s.
    EXPECT_EQ(askFor(&keys[7], 10000, 100), 6);
    limiter_.setTotalRate(2.0f);  // 0.01 fps: 100 s apart
    EXPECT_TRUE(limiter_.isFrameDue(&keys[7]));
    advanceMs(99900);
    EXPECT_FALSE(limiter_.isFrameDue(&keys[7]));
    advanceMs(200);
    EXPECT_TRUE(limiter_.isFrameDue(&keys[7]));
}

TEST_F(FrameRateLimiterTest, RefusesRatesThatDivideByNothing) {
    limiter_.addClient(&a_);
    // A refused rate leaves the previous one in force, with no change to the total or to the
    // client's share.
    for (float rate : {0.0f, -5.0f, std::nanf(""), INFINITY}) {
        limiter_.setTotalRate(rate);
        EXPECT_FLOAT_EQ(limiter_.totalRate(), 120.0f);
        EXPECT_FLOAT_EQ(limiter_.perClientRate(), 120.0f);
    }
    EXPECT_TRUE(limiter_.isFrameDue(&a_));
}

TEST_F(FrameRateLimiterTest, TinyRatesGrantOneFrameAndWaitTheLongestInterval) {
    limiter_.addClient(&a_);
    // At 1e-30 the interval would be 1e36 microseconds, far beyond 64 bits, so it has to be capped
    // before it becomes an integer.
    for (float rate : {1e-30f, 1e-45f, 1e-4f}) {
        SCOPED_TRACE(rate);
        limiter_.setTotalRate(rate);  // lower: due now
        int granted = 0;
        for (int i = 0; i < 10; ++i) granted += limiter_.isFrameDue(&a_) ? 1 : 0;
        EXPECT_EQ(granted, 1);
        advanceMs(FrameRateLimiter::kMaxFrameIntervalUs / 1000 - 1);
        EXPECT_FALSE(limiter_.isFrameDue(&a_));
        advanceMs(1);
        EXPECT_TRUE(limiter_.isFrameDue(&a_));
        // Back up to 120 so that the next tiny rate counts as lower and resets the due time. Going
        // straight from 1e-45 to 1e-4 would be a raise and leave the client waiting.
        limiter_.setTotalRate(120.0f);
    }
}

TEST(FrameRateLimiterClockTest, WallClockSetBackDoesNotStarveClients) {
    FrameRateLimiter limiter;
    int key = 0;
    limiter.addClient(&key);
    EXPECT_TRUE(limiter.isFrameDue(&key));
    // Due times taken from the shifted clock would now lie an hour ahead, and the ask after the
    // sleep would be refused.
    clockshift::wallClockShiftUs = -INT64_C(3600) * 1000000;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // 8.3 ms a frame
    bool due = limiter.isFrameDue(&key);
    clockshift::wallClockShiftUs = 0;
    EXPECT_TRUE(due);
}

TEST(FrameRateLimiterInstanceTest, OneInstance) {
    EXPECT_EQ(&FrameRateLimiter::instance(), &FrameRateLimiter::instance());
}

TEST(FrameRateLimiterThreadsTest, ClientsOnSeveralThreadsShareOneBudget) {
    FrameRateLimiter& limiter = FrameRateLimiter::instance();
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&limiter, &granted] {
            int key = 0;
            limiter.addClient(&key);
            for (int n = 0; n < 2000; ++n) {
                if (limiter.isFrameDue(&key)) ++granted;
                // Alternates 240 and 120 so that rate changes run against asks and client changes
                // on the other threads.
                if (n % 500 == 0) limiter.setTotalRate(n % 1000 == 0 ? 240.0f : 120.0f);
            }
            limiter.removeClient(&key);
        });
    }
    for (std::thread& t : threads) t.join();
    // Only a lower bound, one frame per thread, because the total depends on how long the threads
    // run.
    EXPECT_GE(granted.load(), 4);
    // The instance is shared by the whole process, and the threads may finish with 240 set.
    limiter.setTotalRate(120.0f);
}

}  // namespace
}  // namespace kestrova::media
