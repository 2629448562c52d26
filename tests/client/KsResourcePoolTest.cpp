// The transfer-handle pool, with counted test handles in place of libcurl's.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "client/KS_Resource_Pool.h"

namespace {
std::atomic<int> gMade{0};
std::atomic<int> gReset{0};
std::atomic<int> gDestroyed{0};
}  // namespace

template <>
struct KS_Resource_Traits<int> {
    static int* create() {
        ++gMade;
        return new int(gMade.load());
    }
    static void reset(int*) { ++gReset; }
    static void destroy(int* handle) {
        ++gDestroyed;
        delete handle;
    }
};

namespace {

using Pool = KS_Resource_Pool<int>;

constexpr int kLongWaitMs = 60000;  // longer than any test here runs

class ResourcePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        gMade = gReset = gDestroyed = 0;
        pool_ = Pool::create();
    }
    void TearDown() override {
        if (pool_ != nullptr) Pool::releaseSelf(pool_);
    }
    Pool* pool_ = nullptr;
};

TEST_F(ResourcePoolTest, LastReturnedHandleGoesOutFirstAndIsReset) {
    int* first;
    int* second;
    {
        KS_Resource<int> a = pool_->take(kLongWaitMs);
        KS_Resource<int> b = pool_->take(kLongWaitMs);
        first = a.get();
        second = b.get();
        EXPECT_NE(first, second);
        EXPECT_EQ(pool_->out(), 2);
    }  // b goes back first, then a
    EXPECT_EQ(pool_->out(), 0);
    EXPECT_EQ(gReset.load(), 2);
    KS_Resource<int> again = pool_->take(kLongWaitMs);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(gMade.load(), 2);  // reused, not made anew
}

TEST_F(ResourcePoolTest, CopiesShareOneHandleThatReturnsWithTheLastCopy) {
    KS_Resource<int> original = pool_->take(kLongWaitMs);
    {
        KS_Resource<int> copy(original);
        EXPECT_EQ(copy.get(), original.get());
        EXPECT_EQ(pool_->out(), 1);
    }
    EXPECT_EQ(pool_->out(), 1);
    original = KS_Resource<int>();
    EXPECT_EQ(pool_->out(), 0);
}

TEST_F(ResourcePoolTest, FullPoolMakesTheSeventeenthTakerWaitUntilAHandleComesBack) {
    std::vector<KS_Resource<int>> out;
    for (int i = 0; i < Pool::kLimit; ++i) out.push_back(pool_->take(kLongWaitMs));
    EXPECT_TRUE(pool_->full());
    EXPECT_FALSE(pool_->take(0).out());  // without waiting: nothing taken

    std::atomic<bool> taken{false};
    int* got = nullptr;
    std::thread taker([&] {
        KS_Resource<int> seventeenth = pool_->take(kLongWaitMs);
        got = seventeenth.get();
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(taken.load());
    int* returned = out.back().get();
    out.pop_back();
    taker.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(got, returned);
}

// The wait is bounded: a taker of a pool that stays full gets nothing, and however many takers
// wait at once, the notice is printed once for their episode and the count once at its end.
TEST_F(ResourcePoolTest, WaitOnAFullPoolEndsAtItsLimitWithOneNoticePerEpisode) {
    std::vector<KS_Resource<int>> out;
    for (int i = 0; i < Pool::kLimit; ++i) out.push_back(pool_->take(kLongWaitMs));
    testing::internal::CaptureStdout();
    std::vector<std::thread> takers;
    std::atomic<int> empty{0};
    for (int i = 0; i < 4; ++i)
        takers.emplace_back([&] {
            if (!pool_->take(1500).out()) ++empty;
        });
    for (std::thread& taker : takers) taker.join();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(empty.load(), 4);
    auto count = [&](const std::string& what) {
        int n = 0;
        for (size_t at = printed.find(what); at != std::string::npos; at = printed.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("No more resources available. Waiting for somehow put resource back (limit=16, counter=16)\n"), 1)
        << printed;
    EXPECT_EQ(count("Waited for a free transfer handle "), 1) << printed;
    EXPECT_EQ(pool_->out(), Pool::kLimit);
}

TEST_F(ResourcePoolTest, PoolOutlivesItsOwnerWhileAHandleIsOut) {
    KS_Resource<int> held = pool_->take(kLongWaitMs);
    Pool::releaseSelf(pool_);
    pool_ = nullptr;
    EXPECT_EQ(gDestroyed.load(), 0);
    held = KS_Resource<int>();  // last reference: the pool goes and cleans up its handle
    EXPECT_EQ(gDestroyed.load(), 1);
}

}  // namespace
