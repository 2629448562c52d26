// strobin's per-player record against the scripted producer: the recording
// loop of -f/-r/-l.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "StrobinOptions.h"
#include "TestPlayer.h"
#include "top/ScriptedProducerImpl.h"

namespace {

// The bound only ends a test whose condition never comes; a busy machine may take seconds.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

// The stream is paused when the stop thread looks at it between two
// recordings and plays again right after: the loop goes on.
TEST(TestPlayer, RecordLoopGoesOnWhenTheStreamPlaysAgainAsTheLoopEnds) {
    ScriptedFactory factory;
    Script script;
    script.endOfChunkAfterFrames = 20;  // then IDLE until the next play
    factory.setScript("scripted:loop", script);
    StrobinOptions options;
    options.recordTime = 1;
    options.recordLoop = 1;
    {
        TestPlayer player(options, 0);
        ASSERT_TRUE(player.init());
        player.setRecordFile("loop.mov");
        std::atomic<int> checks{0};
        player.setLoopCheckHook([&] {
            if (checks++ != 0) return;
            // The state read was IDLE (end of chunk); playing again now
            // reports PLAY_FROM_SERVER before the loop acts on what it read.
            int frames = player.frameCount();
            player.play();
            waitFor([&] { return player.frameCount() > frames; });
        });
        ASSERT_TRUE(player.open("scripted:loop"));
        std::shared_ptr<ScriptedRecord> record = factory.last();
        ASSERT_TRUE(waitFor([&] { return record->recordingStarts.load() >= 1; }));
        EXPECT_TRUE(waitFor([&] { return record->recordingStarts.load() >= 2; }));
        player.destroy();
    }
    EXPECT_TRUE(waitForScriptedProducersGone(60));
}
