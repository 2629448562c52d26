// ks_player_destroy made from a callback while another thread is busy with
// the same player: a play nested in its OPENED callback, a jitter-buffer
// change that joins the destroying thread, a destroy of its own, or the
// partner player's destroy. Each case ends within a generous bound, frees
// the context once (a second free or a use after it shows under
// AddressSanitizer) and gives back its threads and descriptors. Then an open
// racing a destroy, many rounds: no session outlives its destroy.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ks_player.h"
#include "top/PlayerLifeCheck.h"
#include "top/ScriptedProducerImpl.h"

namespace {

using namespace std::chrono_literals;
using kestrova::playertest::mustFinish;
using kestrova::playertest::ResourceCount;

// A bound that only a hang exceeds.
constexpr auto kGenerous = 20s;

// Waits until the predicate holds; false after the bound.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = kGenerous) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// One player whose callbacks run the case's hooks on the player's threads.
struct Player {
    ks_player_context_t* ctx = nullptr;
    std::function<void(Player&, int)> onState;
    std::function<void(Player&)> onFrame;
    std::atomic<bool> destroyed{false};        // a destroy has been called (or is due)
    std::atomic<bool> destroyReturned{false};  // the destroy of the case has returned
    std::thread::id openThreadId;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> states;

    explicit Player(int jitterMs = 0) {
        ks_player_config_t config = {};
        config.jitter_buffer_ms = jitterMs;
        config.client_data = this;
        ctx = ks_player_create(&config);
        ks_player_callbacks_t table = {};
        table.on_frame = [](const ks_player_frame_t*, const ks_player_time_range_t*, unsigned,
                            void* data) {
            Player& player = *static_cast<Player*>(data);
            if (player.onFrame) player.onFrame(player);
        };
        table.on_state_changed = [](int state, const ks_player_result_t*, void* data) {
            Player& player = *static_cast<Player*>(data);
            {
                std::lock_guard<std::mutex> lock(player.mutex);
                player.states.push_back(state);
                if (state == OPENED) player.openThreadId = std::this_thread::get_id();
            }
            player.changed.notify_all();
            if (player.onState) player.onState(player, state);
        };
        table.on_log = [](const char*, void*) {};
        ks_player_set_callbacks(ctx, &table);
    }
    ~Player() {
        if (!destroyed.exchange(true)) ks_player_destroy(ctx);
    }
    // The destroy of the case, once, from wherever the case calls it.
    void destroyOnce() {
        if (destroyed.exchange(true)) return;
        ks_player_destroy(ctx);
        destroyReturned = true;
    }
    bool onOpenThread() {
        std::lock_guard<std::mutex> lock(mutex);
        return openThreadId == std::this_thread::get_id();
    }
    bool sawState(int state) {
        std::lock_guard<std::mutex> lock(mutex);
        for (int s : states)
            if (s == state) return true;
        return false;
    }
};

void playOnOpened(Player& player, int state) {
    if (state == OPENED) ks_player_play(player.ctx);
}

// ---- destroy from a callback while another thread is busy -----------------

enum class Other {
    NestedPlay,    // the open thread plays the whole stream inside its OPENED callback
    BufferChange,  // a host thread replaces the jitter buffer, joining the destroying thread
    OwnDestroy,    // a host thread destroys the player too
    HostPause,     // a host thread pauses; its IDLE callback destroys (others play nested)
};

struct DestroyCase {
    const char* name;
    Other other;
};

void PrintTo(const DestroyCase& c, std::ostream* os) { *os << c.name; }

class KsPlayerDestroyFromACallback : public ::testing::TestWithParam<DestroyCase> {
protected:
    ScriptedFactory factory;
};

TEST_P(KsPlayerDestroyFromACallback, ReturnsFreesOnceAndLeavesNoThread) {
    const DestroyCase& c = GetParam();
    ResourceCount before;
    Script script;
    switch (c.other) {
    case Other::NestedPlay:
    case Other::HostPause:
        script.mode = ScriptMode::BlockingPlay;
        script.playRunsStream = true;
        break;
    case Other::BufferChange:
        // Frames come from the jitter buffer's thread only.
        script.frameIntervalMs = 3600 * 1000;
        break;
    case Other::OwnDestroy:
        break;
    }
    factory.setScript("destroy", script);
    {
        Player player;
        player.onState = playOnOpened;
        std::atomic<bool> inCallback{false};
        switch (c.other) {
        case Other::NestedPlay:
            // A frame of the jitter buffer's thread destroys while the open
            // thread plays inside its OPENED callback.
            player.onFrame = [](Player& p) {
                if (!p.onOpenThread()) p.destroyOnce();
            };
            break;
        case Other::BufferChange:
            player.onFrame = [&](Player& p) {
                if (inCallback.exchange(true)) return;
                // The host thread is inside its buffer change, about to join
                // this thread.
                EXPECT_TRUE(eventually([&] { return factory.last()->jitterChanges >= 2; }));
                p.destroyOnce();
            };
            break;
        case Other::OwnDestroy:
            player.onFrame = [&](Player& p) {
                if (inCallback.exchange(true)) return;
                // The host thread's destroy has begun (it closed the session)
                // and waits for this callback: a second destroy.
                EXPECT_TRUE(eventually([&] { return factory.last()->closes >= 1; }));
                ks_player_destroy(p.ctx);
                p.destroyReturned = true;
            };
            break;
        case Other::HostPause:
            player.onState = [](Player& p, int state) {
                playOnOpened(p, state);
                if (state == IDLE && !p.onOpenThread()) p.destroyOnce();
            };
            break;
        }
        ASSERT_TRUE(ks_player_open(player.ctx, "scripted:destroy", 0.0f, nullptr));
        std::shared_ptr<ScriptedRecord> record = factory.last();
        ASSERT_TRUE(record != nullptr);
        ASSERT_TRUE(player.sawState(OPENED) || eventually([&] { return player.sawState(OPENED); }));

        mustFinish(c.name, kGenerous, [&] {
            switch (c.other) {
            case Other::NestedPlay:
                // Frames on the buffer's thread while the stream plays.
                ASSERT_TRUE(eventually([&] { return record->plays >= 1; }));
                ks_player_set_jitter_buffer_len(player.ctx, 5);
                break;
            case Other::BufferChange:
                ks_player_set_jitter_buffer_len(player.ctx, 5);
                ASSERT_TRUE(eventually([&] { return inCallback.load(); }));
                ks_player_set_jitter_buffer_len(player.ctx, 7);
                break;
            case Other::OwnDestroy:
                ASSERT_TRUE(eventually([&] { return inCallback.load(); }));
                player.destroyed = true;
                ks_player_destroy(player.ctx);
                break;
            case Other::HostPause:
                ASSERT_TRUE(eventually([&] { return record->plays >= 1; }));
                ks_player_pause(player.ctx);
                break;
            }
            EXPECT_TRUE(eventually([&] { return player.destroyReturned.load(); }));
        });
        EXPECT_TRUE(record->closes >= 1);
    }
    EXPECT_TRUE(waitForScriptedProducersGone(20)) << "a session outlived its destroy";
    EXPECT_TRUE(before.restored()) << before.now();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KsPlayerDestroyFromACallback,
    ::testing::Values(DestroyCase{"FrameOfTheBufferThreadWhileAPlayRunsInOpened", Other::NestedPlay},
                      DestroyCase{"FrameWhileAHostThreadJoinsItsBuffer", Other::BufferChange},
                      DestroyCase{"FrameWhileAHostThreadDestroys", Other::OwnDestroy},
                      DestroyCase{"IdleOfAHostPauseWhileAPlayRunsInOpened", Other::HostPause}),
    [](const ::testing::TestParamInfo<DestroyCase>& info) { return info.param.name; });

// A host pairs two streams and destroys the partner when one stops; both stop
// at once.
TEST(KsPlayerDestroyPartners, StoppedCallbacksThatDestroyEachOtherReturn) {
    ResourceCount before;
    {
        ScriptedFactory factory;
        Script script;
        script.mode = ScriptMode::StopsByItself;
        script.framesBeforeStop = 5;
        factory.setScript("partner", script);
        auto first = std::make_unique<Player>();
        auto second = std::make_unique<Player>();
        std::atomic<int> stopped{0};
        // Played from OPENED, as a host does; each stops after a few frames
        // and destroys its partner from the STOPPED callback.
        auto destroyPartner = [&stopped](Player& partner) {
            return [&stopped, &partner](Player& p, int state) {
                if (state == OPENED) ks_player_play(p.ctx);
                if (state != STOPPED) return;
                ++stopped;
                // Both STOPPED callbacks are in progress before either destroys.
                EXPECT_TRUE(eventually([&] { return stopped.load() == 2; }));
                partner.destroyOnce();
            };
        };
        first->onState = destroyPartner(*second);
        second->onState = destroyPartner(*first);
        mustFinish("partners destroying each other", kGenerous, [&] {
            ASSERT_TRUE(ks_player_open(first->ctx, "scripted:partner", 0.0f, nullptr));
            ASSERT_TRUE(ks_player_open(second->ctx, "scripted:partner", 0.0f, nullptr));
            EXPECT_TRUE(eventually([&] {
                return first->destroyReturned.load() && second->destroyReturned.load();
            }));
        });
        first.reset();
        second.reset();
        EXPECT_TRUE(waitForScriptedProducersGone(20)) << "a session outlived its destroy";
    }
    EXPECT_TRUE(before.restored()) << before.now();
}

// ---- open racing destroy ----------------------------------------------------

// A host thread opens while another destroys as soon as the open is building
// its producer (which takes a little while): either the session is closed or
// it never starts.
TEST(KsPlayerDestroyRacingOpen, NoSessionOutlivesItsDestroy) {
    ResourceCount before;
    {
        ScriptedFactory factory;
        Script script;
        script.constructionMs = 5;
        factory.setScript("race", script);
        for (int round = 0; round < 100; ++round) {
            Player player;
            player.onState = playOnOpened;
            size_t built = factory.records().size();
            std::thread opener([&] { ks_player_open(player.ctx, "scripted:race", 0.0f, nullptr); });
            ASSERT_TRUE(eventually([&] { return factory.records().size() > built; }));
            mustFinish("destroy racing an open", kGenerous, [&] { player.destroyOnce(); });
            opener.join();
            std::shared_ptr<ScriptedRecord> record = factory.last();
            ASSERT_TRUE(waitForScriptedProducersGone(20))
                << "round " << round << ": the session outlived its destroy";
            if (record->opened) {
                EXPECT_GE(record->closes, 1) << "round " << round;
            }
        }
    }
    EXPECT_TRUE(before.restored()) << before.now();
}

}  // namespace
