// The process-wide reactor thread runs every REST request: a handler that throws on it (an
// answer's parse out of memory, say) is written down and the loop goes on; the thread does
// not end the process through std::terminate, and later work still runs.
#include <gtest/gtest.h>

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "client/KS_Asynch_Delivery.h"
#include "client/KS_Asynch_Result.h"
#include "client/ka_client_ini.h"
#include "ks_client.h"

namespace {

class ThrowingTimer : public ACE_Event_Handler {
public:
    int handle_timeout(const ACE_Time_Value&, const void*) override {
        ++calls;
        throw std::runtime_error("handler went wrong");
    }
    std::atomic<int> calls{0};
};

TEST(KsReactorFailure, AThrowingHandlerLeavesTheLoopRunning) {
    ACE_Reactor* reactor = ka_client_ini::reactor();
    ASSERT_NE(reactor, nullptr);
    static ThrowingTimer timers[2];  // the reactor may still refer to them at exit
    for (ThrowingTimer& timer : timers) {
        ASSERT_NE(reactor->schedule_timer(&timer, nullptr, ACE_Time_Value::zero), -1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (timer.calls.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(timer.calls.load(), 1);
        // Work handed over after the throw still runs: the outcome reaches its waiter.
        ks_asynch_result_t* marker = ks_asynch_result_new();
        KS_Asynch_Delivery::post(marker->result, ks_result_new(0, "after the throw"));
        const ks_result_t* outcome = ks_asynch_result_wait(marker, 60000);
        ASSERT_NE(outcome, nullptr);
        EXPECT_STREQ(outcome->message, "after the throw");
        ks_asynch_result_free(marker);
    }
}

}  // namespace
