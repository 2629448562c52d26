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
#include "impl/FrameDescription.h"
#include "impl/MediaStreamHandler.h"
#include "impl/OperationResult.h"
#include "impl/StreamDescription.h"
#include "impl/TimeRange.h"
#include "impl/producer/MediaStreamProducerImpl.h"
#include "ks_player_internal.h"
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

// ---- two destroys of one handle -----------------------------------------------

// A window closed from two places at once: two host threads destroy one
// handle together, round after round. One of them destroys, the other returns
// at once, and neither reads the context once it may be freed (which the
// first destroy does at its very end without a session, and with one once the
// session's clean-up is over): AddressSanitizer reports a use after free,
// ThreadSanitizer the magic read racing the destructor.
TEST(KsPlayerDestroyTwice, FromTwoHostThreadsAtOnce) {
    struct Case {
        const char* name;
        bool session;
        int rounds;
    } cases[] = {{"without a session", false, 20000}, {"with a session", true, 300}};
    ResourceCount before;
    ScriptedFactory factory;
    factory.setScript("twice", Script{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<ks_player_context_t*> shared{nullptr};
        std::atomic<int> round{0};
        std::atomic<int> finished{0};
        std::atomic<bool> over{false};
        auto destroyer = [&] {
            for (int seen = 1;; ++seen) {
                while (round.load() < seen && !over.load()) std::this_thread::yield();
                if (over.load()) return;
                ks_player_destroy(shared.load());
                ++finished;
            }
        };
        std::thread first(destroyer);
        std::thread second(destroyer);
        mustFinish("two destroys of one handle", kGenerous * 3, [&] {
            for (int r = 1; r <= c.rounds; ++r) {
                ks_player_config_t config = {};
                ks_player_context_t* ctx = ks_player_create(&config);
                ASSERT_NE(ctx, nullptr);
                if (c.session) ASSERT_TRUE(ks_player_open(ctx, "scripted:twice", 0.0f, nullptr));
                shared = ctx;
                round = r;
                while (finished.load() < 2 * r) std::this_thread::yield();
            }
        });
        over = true;
        first.join();
        second.join();
        EXPECT_EQ(finished.load(), 2 * c.rounds);
    }
    EXPECT_TRUE(waitForScriptedProducersGone(20)) << "a session outlived its destroy";
    EXPECT_TRUE(before.restored()) << before.now();
}

// ---- no callback once a destroy from another player's callback returned ---------

// What the two players of the next case share: the announcing player's
// open thread tells when it begins its announcement, the partner's frame
// callback destroys that player then, and the announcing player's callbacks
// count what reaches them after that destroy has returned.
struct Announcement {
    std::mutex mutex;
    std::condition_variable changed;
    bool partnerWaits = false;  // the partner's callback waits to destroy
    bool go = false;            // the producer may announce
    bool announcing = false;    // it is about to
    int producersGone = 0;      // both players' producers have been deleted
    std::atomic<bool> returned{false};  // the partner's destroy has returned
    std::atomic<int> late{0};           // callbacks that began after that
    kestrova::media::StreamDescription stream;  // with many parameters

    template <typename Predicate>
    bool wait(Predicate done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kGenerous, done);
    }
    // Notified under the lock: the last producer's notice may be what lets
    // the case end and this record go.
    void set(bool Announcement::*flag) {
        std::lock_guard<std::mutex> lock(mutex);
        this->*flag = true;
        changed.notify_all();
    }
    void set(int Announcement::*count) {
        std::lock_guard<std::mutex> lock(mutex);
        ++(this->*count);
        changed.notify_all();
    }
};

// Reports OPENED on its open thread and then, for "announce:" once told to,
// the stream with its parameters, or for "tick:" a frame every millisecond,
// until it is closed.
class AnnouncingProducer : public kestrova::media::MediaStreamProducerImpl {
public:
    AnnouncingProducer(const KS_Player_Producer_Args& args, Announcement& shared)
        : shared_(shared), ticks_(args.url.find("tick:") != std::string::npos) {
        handler_ = args.handler;
        url_ = args.url;
    }
    void open() override {
        kestrova::media::OperationResult result{0, ""};
        handler_->onStateChanged(OPENED, &result);
        if (ticks_) {
            timeval now{1, 0};
            kestrova::media::FrameDescription frame;
            frame.stream = &shared_.stream;
            frame.time = &now;
            kestrova::media::TimeRange range{};
            while (!stopped_.load()) {
                handler_->onFrame(&frame, &range, 0);
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_for(lock, 1ms, [this] { return stopped_.load(); });
            }
            return;
        }
        {
            std::unique_lock<std::mutex> lock(shared_.mutex);
            shared_.changed.wait(lock, [this] { return shared_.go || stopped_.load(); });
            if (stopped_.load()) return;
            shared_.announcing = true;
        }
        shared_.changed.notify_all();
        handler_->onNewStream(&shared_.stream);
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopped_.load(); });
    }
    void play() override {}
    void pause() override {}
    void stop() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        // The announcing thread may wait for the go.
        std::lock_guard<std::mutex> lock(shared_.mutex);
        shared_.changed.notify_all();
    }
    void close() override { stop(); }
    ~AnnouncingProducer() override { shared_.set(&Announcement::producersGone); }
    void setDirection(int) override {}
    void setStepMode(bool) override {}
    void setPlaybackSpeed(float) override {}
    void jumpToTimestamp(time_t, bool) override {}

private:
    Announcement& shared_;
    const bool ticks_;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// A player whose open thread has passed the test of its handler before a
// destroy made from the partner player's callback, and builds a long record
// (a stream with many parameters): its callback must not begin once that
// destroy has returned. Several rounds, each with fresh players.
TEST(KsPlayerDestroyPartners, NoCallbackBeginsAfterADestroyFromThePartnersCallbackReturned) {
    ResourceCount before;
    Announcement shared;
    shared.stream.mediaType = kestrova::media::MEDIA_TYPE_VIDEO;
    shared.stream.codecName = "H264";
    for (int i = 0; i < 30000; ++i)
        shared.stream.parameters["key" + std::to_string(i)] = "value" + std::to_string(i);
    ks_player_set_producer_factory([&shared](const KS_Player_Producer_Args& args) {
        return std::unique_ptr<kestrova::media::MediaStreamProducerImpl>(
            new AnnouncingProducer(args, shared));
    });
    struct Side {
        Announcement* shared;
        ks_player_context_t* announcer;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.partnerWaits = shared.go = shared.announcing = false;
        }
        shared.returned = false;
        Side side{&shared, nullptr};
        ks_player_config_t config = {};
        config.client_data = &side;
        side.announcer = ks_player_create(&config);
        ks_player_context_t* partner = ks_player_create(&config);
        ks_player_callbacks_t announcerTable = {};
        announcerTable.on_new_stream = [](const ks_player_stream_info_t*, void* data) {
            if (static_cast<Side*>(data)->shared->returned.load()) ++static_cast<Side*>(data)->shared->late;
        };
        announcerTable.on_state_changed = [](int, const ks_player_result_t*, void* data) {
            if (static_cast<Side*>(data)->shared->returned.load()) ++static_cast<Side*>(data)->shared->late;
        };
        ks_player_set_callbacks(side.announcer, &announcerTable);
        ks_player_callbacks_t partnerTable = {};
        partnerTable.on_frame = [](const ks_player_frame_t*, const ks_player_time_range_t*,
                                   unsigned, void* data) {
            Side& s = *static_cast<Side*>(data);
            if (s.announcer == nullptr) return;
            ks_player_context_t* announcer = s.announcer;
            s.announcer = nullptr;
            s.shared->set(&Announcement::partnerWaits);
            EXPECT_TRUE(s.shared->wait([&s] { return s.shared->announcing; }));
            ks_player_destroy(announcer);
            s.shared->returned = true;
        };
        ks_player_set_callbacks(partner, &partnerTable);

        ks_player_context_t* announcer = side.announcer;
        ASSERT_TRUE(ks_player_open(announcer, "announce:", 0.0f, nullptr));
        ASSERT_TRUE(ks_player_open(partner, "tick:", 0.0f, nullptr));
        ASSERT_TRUE(shared.wait([&shared] { return shared.partnerWaits; }));
        shared.set(&Announcement::go);
        mustFinish("the partner's destroy", kGenerous, [&] {
            EXPECT_TRUE(eventually([&] { return shared.returned.load(); }));
            ks_player_destroy(partner);
            // The sessions' threads are done with the shared stream.
            EXPECT_TRUE(shared.wait([&shared, round] { return shared.producersGone == 2 * (round + 1); }));
        });
    }
    ks_player_set_producer_factory(nullptr);
    EXPECT_TRUE(before.restored()) << before.now();
    EXPECT_EQ(shared.late.load(), 0) << "callbacks began after the destroy had returned";
}

}  // namespace
