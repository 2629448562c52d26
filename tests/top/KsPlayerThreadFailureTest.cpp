// A session whose work throws, on each thread that runs it (the open thread, a resume thread,
// the host's own thread in ks_player_play, the open thread again when the host plays from its
// OPENED callback): the host hears STOPPED with the failure code and the exception's text,
// the call returns, and destroy ends the player; nothing reaches std::terminate.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "impl/OperationResult.h"
#include "impl/MediaStreamHandler.h"
#include "impl/producer/MediaStreamProducerImpl.h"
#include "ks_player.h"
#include "ks_player_internal.h"

using namespace std::chrono_literals;

namespace {

// Makes a session's producer throw at a chosen point and checks what the host is told. A scripted
// producer, installed through the factory hook, throws from open() or play(), while a recording
// host collects the state changes that arrive through the C callback. The test runs one player per
// case, starts playback from the thread the case names, waits for STOPPED and compares its code
// and text. The context has to be stored in the host before the open call, because the callback
// may use it to play.
enum class Throws { InOpen, InPlay, BadAllocInPlay };

// Opens (OPENED straight to the handler) and waits for its stop; throws where it is told.
class ThrowingProducer : public kestrova::media::MediaStreamProducerImpl {
public:
    ThrowingProducer(const KS_Player_Producer_Args& args, Throws where)
        : MediaStreamProducerImpl(args.handler, args.url, 0, 0, 1.0f), where_(where) {}

    // OPENED goes out before the wait, so a host that plays from its callback does so while this
    // call is still in progress. Without a throw, the call then holds its thread until stop().
    void open() override {
        if (where_ == Throws::InOpen) throw std::runtime_error("open went wrong");
        kestrova::media::OperationResult opened{0, ""};
        handler_->onStateChanged(::OPENED, &opened);
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers a stop() that came before the wait: stop_ is already true and the
        // wait returns at once.
        stopped_.wait(lock, [this] { return stop_; });
    }
    void play() override {
        if (where_ == Throws::InPlay) throw std::logic_error("play went wrong");
        if (where_ == Throws::BadAllocInPlay) throw std::bad_alloc();
    }
    // Repeated calls are harmless, and close() relies on that. stop_ is never reset, so one
    // producer serves one open.
    void stop() override {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        stopped_.notify_all();
    }
    void close() override { stop(); }
    void pause() override {}
    void setDirection(int) override {}
    void setStepMode(bool) override {}
    void setPlaybackSpeed(float) override {}
    void jumpToTimestamp(time_t, bool) override {}

private:
    Throws where_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
};

struct StateChange {
    int state;
    int code;
    // An owned copy, so the text stays readable after the callback's result is gone.
    std::string message;
};

enum class PlayFrom { OpenedCallback, HostThread, ResumeThread, Nowhere };

struct Host {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<StateChange> states;
    PlayFrom playFrom = PlayFrom::Nowhere;
    ks_player_context_t* ctx = nullptr;

    static void onState(int state, const ks_player_result_t* result, void* clientData) {
        Host* host = static_cast<Host*>(clientData);
        {
            std::lock_guard<std::mutex> lock(host->mutex);
            host->states.push_back({state, result->code, result->message});
        }
        host->changed.notify_all();
        // The lock is released by now: a failing play can report STOPPED into this same function
        // on this thread, and std::mutex is not recursive.
        if (state == OPENED && host->playFrom == PlayFrom::OpenedCallback) ks_player_play(host->ctx);
    }
    // Searches all recorded states, so one that arrived before the call still counts. Gives the
    // first match, or false after 60 seconds with seen left untouched.
    bool waitFor(int state, StateChange* seen) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] {
            for (const StateChange& s : states)
                if (s.state == state) {
                    *seen = s;
                    return true;
                }
            return false;
        });
    }
};

TEST(KsPlayerThreadFailure, AThrowOnAnyThreadOfTheSessionIsReportedAsStopped) {
    struct Case {
        const char* name;
        Throws where;
        PlayFrom playFrom;
        const char* message;
    };
    // Each expected text is a fixed prefix plus the exception's what(): "open went wrong" becomes
    // "The stream failed: open went wrong".
    const Case cases[] = {
        {"open thread", Throws::InOpen, PlayFrom::Nowhere, "The stream failed: open went wrong"},
        {"play from the OPENED callback", Throws::InPlay, PlayFrom::OpenedCallback,
         "The stream failed: play went wrong"},
        {"play on the host's thread", Throws::InPlay, PlayFrom::HostThread,
         "The stream failed: play went wrong"},
        {"resume thread", Throws::BadAllocInPlay, PlayFrom::ResumeThread,
         "The stream failed: std::bad_alloc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied so that the factory, which stays installed beyond this iteration, holds no
        // reference to the case.
        Throws where = c.where;
        ks_player_set_producer_factory([where](const KS_Player_Producer_Args& args) {
            return std::unique_ptr<kestrova::media::MediaStreamProducerImpl>(
                new ThrowingProducer(args, where));
        });
        Host host;
        host.playFrom = c.playFrom;
        ks_player_config_t config = {};
        config.client_data = &host;
        host.ctx = ks_player_create(&config);
        ASSERT_NE(host.ctx, nullptr);
        ks_player_callbacks_t table = {};
        table.on_state_changed = Host::onState;
        ks_player_set_callbacks(host.ctx, &table);
        ASSERT_TRUE(ks_player_open(host.ctx, "scripted://throws", 0.0f, nullptr));
        StateChange seen;
        // The other two cases need no step here: the callback has its own play call, and a
        // throwing open never announces OPENED.
        if (c.playFrom == PlayFrom::HostThread || c.playFrom == PlayFrom::ResumeThread) {
            ASSERT_TRUE(host.waitFor(OPENED, &seen));
            if (c.playFrom == PlayFrom::HostThread)
                ks_player_play(host.ctx);
            else
                ks_player_resume(host.ctx, 1);
        }
        ASSERT_TRUE(host.waitFor(STOPPED, &seen));
        EXPECT_EQ(seen.code, KS_RESULT_FAILURE);
        EXPECT_EQ(seen.message, c.message);
        // Must come before host leaves scope, since the player holds a pointer to it as client
        // data.
        ks_player_destroy(host.ctx);
    }
    ks_player_set_producer_factory(nullptr);
}

}  // namespace
