// A player opened when the process has no descriptors left: the open fails
// and the host hears STOPPED with the open-failure code; the process goes on,
// also where the host destroys the player in that STOPPED callback, and for
// a file as for a stream from a server.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ks_player.h"
#include "peers/OutOfDescriptors.h"

namespace {

struct Seen {
    int state = -1;
    int code = -1;
    ks_player_context_t* ctx = nullptr;  // destroyed on STOPPED when set
};

void onState(int state, const ks_player_result_t* result, void* clientData) {
    Seen* seen = static_cast<Seen*>(clientData);
    seen->state = state;
    seen->code = result != nullptr ? result->code : -1;
    if (state == STOPPED && seen->ctx != nullptr) ks_player_destroy(seen->ctx);
}

// In the death test's child: opens `url` without descriptors and ends the
// process with 0 when the open was refused after a STOPPED with the failure
// code. The report comes inside ks_player_open; a host that destroys there
// leaves the context to be freed once the open has returned.
void openWithoutDescriptors(const char* url, bool destroyOnStopped) {
    // One open while descriptors are free: the undefined-behaviour
    // checks learn each dynamic type they meet through a pipe of
    // their own, which a process without descriptors cannot open.
    Seen warmUp;
    ks_player_config_t warmUpConfig = {};
    warmUpConfig.client_data = &warmUp;
    ks_player_context_t* first = ks_player_create(&warmUpConfig);
    if (first == nullptr) _exit(2);
    ks_player_open(first, url, 0.0f, nullptr);
    ks_player_destroy(first);
    Seen seen;
    ks_player_config_t config = {};
    config.client_data = &seen;
    ks_player_context_t* ctx = ks_player_create(&config);
    if (ctx == nullptr) _exit(2);
    if (destroyOnStopped) seen.ctx = ctx;
    ks_player_callbacks_t table = {};
    table.on_state_changed = onState;
    ks_player_set_callbacks(ctx, &table);
    if (!exhaustFileDescriptors()) _exit(3);
    bool opened = ks_player_open(ctx, url, 0.0f, nullptr);
    bool reported = seen.state == STOPPED && seen.code == KS_RESULT_FAILURE;
    _exit(!opened && reported ? 0 : 1);
}

TEST(KsPlayerOutOfDescriptorsDeathTest, OpenFailsAndReportsStoppedInsteadOfEndingTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(openWithoutDescriptors("rtsp://127.0.0.1:1/stream", false),
                ::testing::ExitedWithCode(0), "");
}

TEST(KsPlayerOutOfDescriptorsDeathTest, DestroyInTheStoppedCallbackOfTheFailedOpen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(openWithoutDescriptors("rtsp://127.0.0.1:1/stream", true),
                ::testing::ExitedWithCode(0), "");
}

TEST(KsPlayerOutOfDescriptorsDeathTest, FileOpenFailsAndReportsStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(openWithoutDescriptors("file:///nonexistent/clip.mp4", true),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
