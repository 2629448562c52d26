// A player opened when the process has no descriptors left: the open fails
// and the host hears STOPPED with the open-failure code; the process goes on.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ks_player.h"
#include "peers/OutOfDescriptors.h"

namespace {

struct Seen {
    int state = -1;
    int code = -1;
};

void onState(int state, const ks_player_result_t* result, void* clientData) {
    Seen* seen = static_cast<Seen*>(clientData);
    seen->state = state;
    seen->code = result != nullptr ? result->code : -1;
}

TEST(KsPlayerOutOfDescriptorsDeathTest, OpenFailsAndReportsStoppedInsteadOfEndingTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // One open while descriptors are free: the undefined-behaviour
            // checks learn each dynamic type they meet through a pipe of
            // their own, which a process without descriptors cannot open.
            Seen warmUp;
            ks_player_config_t warmUpConfig = {};
            warmUpConfig.client_data = &warmUp;
            ks_player_context_t* first = ks_player_create(&warmUpConfig);
            if (first == nullptr) _exit(2);
            ks_player_open(first, "rtsp://127.0.0.1:1/stream", 0.0f, nullptr);
            ks_player_destroy(first);
            Seen seen;
            ks_player_config_t config = {};
            config.client_data = &seen;
            ks_player_context_t* ctx = ks_player_create(&config);
            if (ctx == nullptr) _exit(2);
            ks_player_callbacks_t table = {};
            table.on_state_changed = onState;
            ks_player_set_callbacks(ctx, &table);
            if (!exhaustFileDescriptors()) _exit(3);
            bool opened = ks_player_open(ctx, "rtsp://127.0.0.1:1/stream", 0.0f, nullptr);
            bool reported = seen.state == STOPPED && seen.code == KS_RESULT_FAILURE;
            _exit(!opened && reported ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
