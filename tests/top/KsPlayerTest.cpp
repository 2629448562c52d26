// The player interface driven through the scripted producer: sessions,
// control calls from host threads and from inside callbacks, destroy in
// every situation of a context, and the configuration mapping.

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ks_player.h"
#include "ks_player_context.h"
#include "ks_player_internal.h"
#include "top/PlayerLifeCheck.h"
#include "top/ScriptedProducerImpl.h"

namespace {

using namespace std::chrono_literals;

// Polls a condition until it holds or the time is up, which is how the tests below follow sessions
// that run on other threads. Each test builds a Host, passes it as client data through newPlayer,
// opens a scripted URL and then compares what the callbacks stored in the Host with what the
// producer's record shows. Callbacks write to the Host from the session's threads, so it has to
// outlive the session, and its flags and actions are set before the open. The condition is called
// with no lock held and may take the Host's mutex itself.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // Checked after the condition, so even a timeout of zero tests the condition once, and one
        // that came true during the last sleep still counts.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The host side of one context: what reached it and what it does from
// inside its callbacks.
struct Host {
    ks_player_context_t* ctx = nullptr;
    // Guards the vectors below. It is not recursive, so it must not be held across a player call
    // that may report back on the same thread.
    std::mutex mutex;
    // The four state vectors grow together under one lock: index i in each of them belongs to the
    // same report.
    std::vector<int> states;
    std::vector<int> codes;
    std::vector<std::string> messages;
    std::vector<std::thread::id> stateThreads;
    std::vector<int> recordingStatuses;
    std::atomic<int> frames{0};
    std::atomic<bool> destroyed{false};
    std::atomic<int> callbacksAfterDestroy{0};
    std::atomic<int> recordStarts{0};  // start_recording results that were true
    std::atomic<int> recordRefusals{0};
    // Plain fields, read by callbacks on other threads without the mutex; the tests settle them
    // before they open a session.
    bool playOnOpened = true;
    bool recordOnPlaying = false;
    // Runs with the mutex free, so an action may call the player and the helpers below.
    std::function<void()> onFrameAction;
    std::function<void(int)> onStateAction;

    void noteCallback() {
        // Counts only after destroyPlayer has set the flag. Tests that call ks_player_destroy
        // directly leave it unset and check silence in other ways.
        if (destroyed) ++callbacksAfterDestroy;
    }
    bool sawState(int state) {
        std::lock_guard<std::mutex> lock(mutex);
        for (int s : states)
            if (s == state) return true;
        return false;
    }
    size_t stateCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return states.size();
    }
};

void hostFrame(const ks_player_frame_t*, const ks_player_time_range_t*, unsigned, void* data) {
    auto* host = static_cast<Host*>(data);
    host->noteCallback();
    // Counted before the action runs, so the action sees the number of its own frame: the fifth
    // callback reads 5.
    ++host->frames;
    if (host->onFrameAction) host->onFrameAction();
}

void hostState(int state, const ks_player_result_t* result, void* data) {
    auto* host = static_cast<Host*>(data);
    host->noteCallback();
    {
        // The lock ends before the calls below, because they can bring another state or recording
        // report on this same thread, which would lock the mutex again.
        std::lock_guard<std::mutex> lock(host->mutex);
        host->states.push_back(state);
        host->codes.push_back(result->code);
        host->messages.push_back(result->message);
        host->stateThreads.push_back(std::this_thread::get_id());
    }
    // The action comes before the play, so a test sees OPENED before the stream it leads to.
    if (host->onStateAction) host->onStateAction(state);
    if (state == OPENED && host->playOnOpened) ks_player_play(host->ctx);
    if (state == PLAY_FROM_SERVER && host->recordOnPlaying) {
        if (ks_player_start_recording(host->ctx, "host.mov", nullptr))
            ++host->recordStarts;
        else
            ++host->recordRefusals;
    }
}

void hostRecording(const ks_player_recording_status_t* status, void* data) {
    auto* host = static_cast<Host*>(data);
    host->noteCallback();
    std::lock_guard<std::mutex> lock(host->mutex);
    // A start_recording call reports its first status before it returns, so this can run nested
    // inside hostState, which has let go of the mutex by then.
    host->recordingStatuses.push_back(status->status);
}

void hostLog(const char*, void* data) { static_cast<Host*>(data)->noteCallback(); }

ks_player_callbacks_t hostCallbacks() {
    ks_player_callbacks_t callbacks = {};
    callbacks.on_frame = hostFrame;
    callbacks.on_state_changed = hostState;
    callbacks.on_recording_status = hostRecording;
    callbacks.on_log = hostLog;
    return callbacks;
}

ks_player_context_t* newPlayer(Host& host, ks_player_config_t config = {1, 3, 2, 0, 0, nullptr}) {
    // Replaces whatever client data the caller's config holds, so the tests pass nullptr there.
    // The Host must stay at this address while callbacks can arrive.
    config.client_data = &host;
    host.ctx = ks_player_create(&config);
    ks_player_callbacks_t callbacks = hostCallbacks();
    ks_player_set_callbacks(host.ctx, &callbacks);
    return host.ctx;
}

void destroyPlayer(Host& host) {
    ks_player_destroy(host.ctx);
    // Set after the return, so callbacks delivered while destroy is still at work are not counted
    // as late.
    host.destroyed = true;
}

class KsPlayer : public ::testing::Test {
protected:
    // Runs before the fixture's factory is destroyed, so no producer of this test outlives the
    // factory or shows up in the next test's overlap and alive checks.
    void TearDown() override { EXPECT_TRUE(waitForScriptedProducersGone(60)); }
    ScriptedFactory factory;
};

TEST(KsPlayerStateName, NamesTheSevenStatesAndNothingElse) {
    // The numbers are written out instead of the enum names, so that a renumbering of the public
    // values fails here. 7 and -1 lie just outside the range on either side.
    const struct {
        int state;
        const char* name;
    } cases[] = {{0, "IDLE"},    {1, "PLAY_FROM_SERVER"}, {2, "PLAY_FROM_BUFFER"},
                 {3, "STOPPED"}, {4, "OPENING"},          {5, "BUFFERING"},
                 {6, "OPENED"},  {7, "UNKNOWN"},          {-1, "UNKNOWN"},
                 {1000, "UNKNOWN"}};
    for (const auto& c : cases) EXPECT_STREQ(ks_player_state_name(c.state), c.name) << c.state;
}

// Calls with a result return false on a null context and the void ones must simply return. A null
// config gives a null context.
TEST(KsPlayerNullContext, EveryCallDoesNothing) {
    ks_player_callbacks_t callbacks = {};
    ks_player_set_callbacks(nullptr, &callbacks);
    EXPECT_FALSE(ks_player_open(nullptr, "scripted:x", 1.0f, nullptr));
    EXPECT_FALSE(ks_player_store(nullptr, "scripted:x", "/tmp"));
    ks_player_play(nullptr);
    ks_player_pause(nullptr);
    EXPECT_FALSE(ks_player_resume(nullptr, 1));
    ks_player_set_step_mode(nullptr, 1);
    ks_player_set_playback_speed(nullptr, 2.0f);
    ks_player_set_jitter_buffer_len(nullptr, 10);
    ks_player_move_to_ts(nullptr, 1000);
    EXPECT_FALSE(ks_player_start_recording(nullptr, "a.mov", nullptr));
    EXPECT_FALSE(ks_player_end_recording(nullptr));
    ks_player_destroy(nullptr);
    EXPECT_EQ(ks_player_create(nullptr), nullptr);
}

TEST(KsPlayerDeathTest, WrongMagicAborts) {
    ks_player_config_t config = {1, 0, 0, 0, 0, nullptr};
    ks_player_context_t* ctx = ks_player_create(&config);
    // EXPECT_DEATH runs its call in a child process, so the abort does not end this one and the
    // context stays allocated here.
    ctx->magic = 0;
    EXPECT_DEATH(ks_player_play(ctx), "ctx->magic == 0x3C3D3E3F");
    EXPECT_DEATH(ks_player_destroy(ctx), "ctx->magic == 0x3C3D3E3F");
    // The real magic goes back in, or the destroy that frees the context would abort this process.
    ctx->magic = KS_PLAYER_CONTEXT_MAGIC;
    ks_player_destroy(ctx);
}

TEST_F(KsPlayer, IdleContextIgnoresControlCalls) {
    Host host;
    newPlayer(host);
    ks_player_play(host.ctx);
    ks_player_pause(host.ctx);
    // Resume reports success even with no session, unlike the two recording calls, which report
    // false.
    EXPECT_TRUE(ks_player_resume(host.ctx, 1));
    EXPECT_FALSE(ks_player_start_recording(host.ctx, "a.mov", nullptr));
    EXPECT_FALSE(ks_player_end_recording(host.ctx));
    EXPECT_EQ(host.stateCount(), 0u);
    destroyPlayer(host);
}

TEST_F(KsPlayer, UrlWithoutProducerFailsAndLeavesTheContextUsable) {
    Host host;
    newPlayer(host);
    // Neither an unclaimed scheme nor a null URL may get as far as creating a producer, which the
    // empty record list shows. The open after them must then work as on a fresh context.
    EXPECT_FALSE(ks_player_open(host.ctx, "gopher://nowhere", 1.0f, nullptr));
    EXPECT_FALSE(ks_player_open(host.ctx, nullptr, 1.0f, nullptr));
    EXPECT_TRUE(factory.records().empty());
    EXPECT_TRUE(ks_player_open(host.ctx, "scripted:after", 1.0f, nullptr));
    EXPECT_TRUE(waitFor([&] { return host.frames > 0; }));
    destroyPlayer(host);
}

TEST_F(KsPlayer, OpenAndStoreMapTheConfigurationIntoTheProducer) {
    // One row holds the configuration, the arguments of the open and the values the producer must
    // then have. In the store row speed and p are not passed on, and the producer's speed is 2 all
    // the same.
    struct Case {
        const char* name;
        ks_player_config_t config;
        bool store;
        float speed;
        const char* p;
        bool rtpOverTcp;
        int cacheBytes;
        float producerSpeed;
        int jitterMs;
        int decoderMode;  // -1: setDecodingParams not called
        int pixelFormat;
    } cases[] = {
        {"udp, software decoding", {1, 3, 2, 0, 0, nullptr}, false, 1.0f, nullptr, false, 0, 1.0f,
         0, 3, 2},
        {"interleaved, cache, jitter", {0, 1, 4, 8, 300, nullptr}, false, 0.5f, nullptr, true,
         8 << 20, 0.5f, 300, 1, 4},
        {"speed 0 becomes 1", {1, 2, 1, 0, 0, nullptr}, false, 0.0f, nullptr, false, 0, 1.0f, 0,
         2, 1},
        {"fourth argument drops the jitter buffer", {1, 3, 2, 0, 250, nullptr}, false, 1.0f, "",
         false, 0, 1.0f, 0, 3, 2},
        {"no decoding", {1, 0, 3, 0, 0, nullptr}, false, 1.0f, nullptr, false, 0, 1.0f, 0, -1,
         -1},
        {"huge cache is capped", {1, 3, 2, 4096, 0, nullptr}, false, 1.0f, nullptr, false,
         0x7fffffff, 1.0f, 0, 3, 2},
        {"store", {1, 3, 2, 1, 500, nullptr}, true, 0.0f, nullptr, false, 1 << 20, 2.0f, 0, 3, 2},
    };
    for (const Case& c : cases) {
        Host host;
        // Without the play on OPENED the session does not go on to stream while its record is
        // compared.
        host.playOnOpened = false;
        newPlayer(host, c.config);
        bool started = c.store ? ks_player_store(host.ctx, "scripted:store", "/base/dir")
                               : ks_player_open(host.ctx, "scripted:open", c.speed, c.p);
        ASSERT_TRUE(started) << c.name;
        // Read straight after the open with no waiting: the producer has to exist and be
        // configured by the time the call returns.
        auto record = factory.last();
        ASSERT_TRUE(record) << c.name;
        {
            std::lock_guard<std::mutex> lock(record->mutex);
            EXPECT_EQ(record->args.rtpOverTcp, c.rtpOverTcp) << c.name;
            EXPECT_EQ(record->args.cacheBytes, c.cacheBytes) << c.name;
            EXPECT_FLOAT_EQ(record->args.speed, c.producerSpeed) << c.name;
            EXPECT_EQ(record->args.jitterBufferMs, c.jitterMs) << c.name;
            EXPECT_EQ(record->args.reserved, 0) << c.name;
            EXPECT_EQ(record->args.storeMode, c.store) << c.name;
            EXPECT_EQ(record->args.baseDirectory, c.store ? "/base/dir" : "") << c.name;
            EXPECT_EQ(record->decoderMode, c.decoderMode) << c.name;
            EXPECT_EQ(record->pixelFormat, c.pixelFormat) << c.name;
        }
        destroyPlayer(host);
    }
}

TEST_F(KsPlayer, OpenOnARunningSessionReturnsTrueAndChangesNothing) {
    Host host;
    newPlayer(host);
    ASSERT_TRUE(ks_player_open(host.ctx, "scripted:first", 1.0f, nullptr));
    EXPECT_TRUE(ks_player_open(host.ctx, "scripted:second", 2.0f, nullptr));
    // A URL that fails on an idle context returns true here, so the running session is noticed
    // before the URL is looked at.
    EXPECT_TRUE(ks_player_open(host.ctx, "gopher://ignored", 1.0f, nullptr));
    ASSERT_EQ(factory.records().size(), 1u);
    EXPECT_EQ(factory.last()->args.url, "scripted:first");
    destroyPlayer(host);
}

TEST_F(KsPlayer, PlayAndRecordingStartFromCallbacksTakeEffect) {
    Host host;
    host.recordOnPlaying = true;
    newPlayer(host);
    ASSERT_TRUE(ks_player_open(host.ctx, "scripted:record", 1.0f, nullptr));
    // Frames come only after the play made in the OPENED callback, so five of them show that the
    // call from inside the callback took effect.
    ASSERT_TRUE(waitFor([&] { return host.frames >= 5; }));
    EXPECT_EQ(host.recordStarts, 1);
    EXPECT_EQ(host.recordRefusals, 0);
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        ASSERT_GE(host.states.size(), 3u);
        EXPECT_EQ(host.states[0], OPENING);
        EXPECT_EQ(host.states[1], OPENED);
        EXPECT_EQ(host.states[2], PLAY_FROM_SERVER);
        ASSERT_FALSE(host.recordingStatuses.empty());
        EXPECT_EQ(host.recordingStatuses[0], 1);  // STARTED, inside the call
    }
    EXPECT_TRUE(ks_player_end_recording(host.ctx));
    // The first call has already ended the recording, so the second finds nothing to end, even
    // though the ENDED report may still be on its way.
    EXPECT_FALSE(ks_player_end_recording(host.ctx));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(host.mutex);
        // The list was found non-empty above, which back() needs.
        return host.recordingStatuses.back() == 3;  // ENDED, from the producer's thread
    }));
    destroyPlayer(host);
    EXPECT_EQ(host.callbacksAfterDestroy, 0);
}

TEST_F(KsPlayer, StateChangeOfAControlCallArrivesOnTheCallingThreadBeforeItReturns) {
    Host host;
    newPlayer(host);
    ASSERT_TRUE(ks_player_open(host.ctx, "scripted:pause", 1.0f, nullptr));
    ASSERT_TRUE(waitFor([&] { return host.sawState(PLAY_FROM_SERVER); }));
    // The plus signs turn the lambdas into plain function pointers, which gives both entries of
    // the list one type.
    for (auto call : {+[](ks_player_context_t* c) { ks_player_pause(c); },
                      +[](ks_player_context_t* c) { ks_player_move_to_ts(c, 1234); }}) {
        // Reports from before the call are skipped by index. Other threads may add reports during
        // the call, so the search below also asks for this thread's id.
        size_t before = host.stateCount();
        call(host.ctx);
        // Locked only after the call, since hostState takes the same mutex on this thread while
        // the call runs.
        std::lock_guard<std::mutex> lock(host.mutex);
        bool found = false;
        for (size_t i = before; i < host.states.size(); ++i)
            if (host.states[i] == IDLE && host.stateThreads[i] == std::this_thread::get_id())
                found = true;
        EXPECT_TRUE(found);
    }
    destroyPlayer(host);
}

TEST_F(KsPlayer, StartRecordingBuildsTheMetadataMap) {
    Host host;
    newPlayer(host);
    ASSERT_TRUE(ks_player_open(host.ctx, "scripted:meta", 1.0f, nullptr));
    ASSERT_TRUE(waitFor([&] { return host.sawState(PLAY_FROM_SERVER); }));
    char a[] = "a", b[] = "b", one[] = "1", two[] = "2";
    ks_kv_t first = {a, one}, second = {a, two}, third = {b, nullptr}, fourth = {nullptr, one};
    // The null pointer ends the list. A repeated key keeps its last value, and entries with a null
    // key or a null value are dropped, so of four entries only a=2 is left.
    ks_kv_t* list[] = {&first, &second, &third, &fourth, nullptr};
    EXPECT_TRUE(ks_player_start_recording(host.ctx, "m.mov", list));
    auto record = factory.last();
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        EXPECT_EQ(record->recordingFile, "m.mov");
        EXPECT_EQ(record->recordingMetadata, (std::map<std::string, std::string>{{"a", "2"}}));
    }
    EXPECT_TRUE(ks_player_end_recording(host.ctx));
    // The null file name reaches the producer, as its record shows, and the refusal comes back as
    // false. The metadata of the earlier call must be gone as well.
    EXPECT_FALSE(ks_player_start_recording(host.ctx, nullptr, nullptr));
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        EXPECT_TRUE(record->recordingFileNull);
        EXPECT_TRUE(record->recordingMetadata.empty());
    }
    destroyPlayer(host);
}

TEST_F(KsPlayer, CallbackTableIsTakenWhenTheSessionOpens) {
    Host host;
    newPlayer(host);
    ASSERT_TRUE(ks_player_open(host.ctx, "scripted:table", 1.0f, nullptr));
    ks_player_callbacks_t none = {};
    ks_player_set_callbacks(host.ctx, &none);
    int before = host.frames;
    // The empty table was set while the session ran, so more frames can arrive only through the
    // table taken at the open. Asking for more than three extra allows for one that was already
    // under way.
    EXPECT_TRUE(waitFor([&] { return host.frames > before + 3; }));
    destroyPlayer(host);
}

TEST_F(KsPlayer, DestroyFreesAnUnopenedContextAtOnce) {
    Host host;
    newPlayer(host);
    destroyPlayer(host);  // a leak or a late use shows under the sanitizers
    // No session was opened, so destroy has no producer to close or wait for.
    EXPECT_TRUE(factory.records().empty());
}

TEST_F(KsPlayer, SessionThatStopsByItselfLeavesAnIdleReusableContext) {
    Script script;
    script.mode = ScriptMode::StopsByItself;
    script.framesBeforeStop = 5;
    factory.setScript("scripted:stops", script);
    Host host;
    newPlayer(host);
    ASSERT_TRUE(ks_player_open(host.ctx, "scripted:stops", 1.0f, nullptr));
    auto first = factory.last();
    // Waits for the deletion and not just for STOPPED, because the context takes a new session
    // only once the old one is gone.
    ASSERT_TRUE(waitFor([&] { return first->deleted.load(); }));
    EXPECT_TRUE(host.sawState(STOPPED));
    int plays = first->plays;
    ks_player_play(host.ctx);
    // The record outlives its producer, so an unchanged count shows that the play did not reach
    // the ended session.
    EXPECT_EQ(first->plays, plays);
    EXPECT_FALSE(ks_player_end_recording(host.ctx));
    ASSERT_TRUE(ks_player_open(host.ctx, "scripted:again", 1.0f, nullptr));
    // A second record means that the open built a new producer, where an open on a running session
    // would have returned true without one.
    EXPECT_EQ(factory.records().size(), 2u);
    EXPECT_TRUE(waitFor([&] { return factory.last()->plays > 0; }));
    destroyPlayer(host);
}

TEST_F(KsPlayer, FailedOpenIsReportedAndTheContextCanOpenAgain) {
    Script script;
    script.mode = ScriptMode::FailsToOpen;
    factory.setScript("scripted:fails", script);
    Host host;
    newPlayer(host);
    // The open returns true although the session fails: the failure comes later, as a STOPPED
    // state with its code and message.
    ASSERT_TRUE(ks_player_open(host.ctx, "scripted:fails", 1.0f, nullptr));
    ASSERT_TRUE(waitFor([&] { return factory.last()->deleted.load(); }));
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        // Exactly two reports, so OPENED must not appear. The size is asserted first because index
        // 1 is read next.
        ASSERT_EQ(host.states.size(), 2u);
        EXPECT_EQ(host.states[1], STOPPED);
        EXPECT_EQ(host.codes[1], KS_RESULT_FAILURE);
        EXPECT_EQ(host.messages[1], "scripted failure");
    }
    destroyPlayer(host);  // after the session ended: freed at once
}

TEST_F(KsPlayer, DestroyWhileRunningReturnsAtOnceAndSilencesTheSession) {
    Host host;
    newPlayer(host);
    ASSERT_TRUE(ks_player_open(host.ctx, "scripted:running", 1.0f, nullptr));
    ASSERT_TRUE(waitFor([&] { return host.frames > 3; }));
    auto record = factory.last();
    destroyPlayer(host);
    // The close has to have happened, once, by the time destroy returns.
    EXPECT_EQ(record->closes, 1);
    EXPECT_TRUE(waitFor([&] { return record->deleted.load(); }));
    EXPECT_EQ(host.callbacksAfterDestroy, 0);
}

// The producer plays the whole stream inside the host's OPENED callback, on
// the open thread, from a socket that never ends by itself.
TEST_F(KsPlayer, DestroyEndsAStreamPlayedInsideTheOpenedCallback) {
    Script script;
    // In this mode the play made in the OPENED callback keeps that callback from returning, so
    // destroy has to end the stream from this thread while the open thread is still inside host
    // code.
    script.mode = ScriptMode::BlockingPlay;
    factory.setScript("scripted:blocking", script);
    Host host;
    newPlayer(host);
    ASSERT_TRUE(ks_player_open(host.ctx, "scripted:blocking", 1.0f, nullptr));
    ASSERT_TRUE(waitFor([&] { return host.frames > 10; }));
    auto record = factory.last();
    // A destroy that did not end the stream would wait for its whole clean-up bound.
    kestrova::playertest::DestroyWait longBound(2min);
    auto start = std::chrono::steady_clock::now();
    destroyPlayer(host);
    // The limit lies well below the two-minute bound, so running into the bound fails the test
    // while a slow machine does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(record->deleted.load()) << "destroy returned before the session was deleted";
    EXPECT_EQ(host.callbacksAfterDestroy, 0);
}

// A host may exit as soon as destroy returns: nothing of the session may
// still be running then, however long the producer takes to go away.
TEST_F(KsPlayer, DestroyReturnsOnlyOnceTheClosedSessionIsDeleted) {
    // Covers both a session that runs its own loop and one that is still inside a host callback
    // when destroy is called.
    for (ScriptMode mode : {ScriptMode::EventLoop, ScriptMode::BlockingPlay}) {
        Script script;
        script.mode = mode;
        // Long enough that a destroy returning before the clean-up would find the producer not yet
        // deleted.
        script.teardownMs = 300;
        factory.setScript("scripted:slowteardown", script);
        Host host;
        newPlayer(host);
        ASSERT_TRUE(ks_player_open(host.ctx, "scripted:slowteardown", 1.0f, nullptr));
        ASSERT_TRUE(waitFor([&] { return host.frames > 3; }));
        auto record = factory.last();
        // Beyond the slowest clean-up of a busy machine: destroy waits for the clean-up, not
        // for its bound.
        kestrova::playertest::DestroyWait longBound(2min);
        destroyPlayer(host);
        EXPECT_TRUE(record->deleted.load()) << "mode " << static_cast<int>(mode);
        EXPECT_EQ(ScriptedProducerImpl::alive(), 0);
        EXPECT_EQ(host.callbacksAfterDestroy, 0);
    }
}

// A producer that takes longer than the bound to go away: destroy returns
// at the bound and the session's thread frees the context afterwards.
TEST_F(KsPlayer, DestroyWaitsForTheCleanUpNoLongerThanItsBound) {
    Script script;
    script.teardownMs = 12000;
    factory.setScript("scripted:stuckteardown", script);
    Host host;
    newPlayer(host);
    ASSERT_TRUE(ks_player_open(host.ctx, "scripted:stuckteardown", 1.0f, nullptr));
    ASSERT_TRUE(waitFor([&] { return host.frames > 3; }));
    auto record = factory.last();
    std::chrono::steady_clock::duration took{};
    {
        // The short bound covers the destroy alone and ends with this block.
        kestrova::playertest::DestroyWait shortBound(100ms);
        auto start = std::chrono::steady_clock::now();
        destroyPlayer(host);
        took = std::chrono::steady_clock::now() - start;
    }
    // A destroy that ignored its bound would wait the twelve seconds of the teardown.
    EXPECT_LT(took, 6s);
    // The teardown takes twelve seconds and destroy gave up after about a tenth of one, so the
    // producer must still be there.
    EXPECT_FALSE(record->deleted.load());
    // Also keeps the Host alive until the session has ended, since the callbacks were given its
    // address.
    EXPECT_TRUE(waitFor([&] { return record->deleted.load(); }));
    EXPECT_EQ(host.callbacksAfterDestroy, 0);
}

TEST_F(KsPlayer, ResumeFromACallbackAndTwiceInARow) {
    Host host;
    std::atomic<int> resumes{0};
    host.onFrameAction = [&] {
        // Counts only accepted calls and stops at three, with directions 1, -1 and 1.
        if (resumes < 3 && ks_player_resume(host.ctx, resumes % 2 ? -1 : 1)) ++resumes;
    };
    newPlayer(host);
    ASSERT_TRUE(ks_player_open(host.ctx, "scripted:resume", 1.0f, nullptr));
    ASSERT_TRUE(waitFor([&] { return resumes >= 3; }));
    EXPECT_TRUE(ks_player_resume(host.ctx, 1));
    EXPECT_TRUE(ks_player_resume(host.ctx, -1));
    EXPECT_TRUE(waitFor([&] { return host.sawState(PLAY_FROM_BUFFER); }));
    auto record = factory.last();
    // Three calls from the frame callback and two from this thread make five, and the last one
    // asked for -1.
    EXPECT_EQ(record->directions, 5);
    EXPECT_EQ(record->lastDirection, -1);
    destroyPlayer(host);
    EXPECT_TRUE(waitFor([&] { return record->deleted.load(); }));
    EXPECT_EQ(host.callbacksAfterDestroy, 0);
}

// setJitterBufferLen joins the producer's jitter-buffer thread, whose frame
// callbacks call back into the player; from a host thread and from inside a
// callback.
TEST_F(KsPlayer, JitterBufferChangesDoNotDeadlockWithCallbacksThatCallBack) {
    Host host;
    std::atomic<int> fromCallback{0};
    host.onFrameAction = [&] {
        ks_player_play(host.ctx);
        if (host.frames % 7 == 0) {
            // Every seventh frame changes the length from inside the callback: frames 7 and 14 set
            // 5, and frame 21, which divides by 3, sets 0.
            ks_player_set_jitter_buffer_len(host.ctx, host.frames % 3 ? 5 : 0);
            ++fromCallback;
        }
    };
    newPlayer(host);
    ASSERT_TRUE(ks_player_open(host.ctx, "scripted:jitter", 1.0f, nullptr));
    for (unsigned i = 0; i < 30; ++i) {
        // Runs through 3, 4, 5, 0, 7, 3 and so on, so the buffer is switched off every fourth time
        // and resized in between, while the callbacks change it too.
        ks_player_set_jitter_buffer_len(host.ctx, i % 4 == 3 ? 0 : 3 + i % 5);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(waitFor([&] { return fromCallback > 3; }));
    destroyPlayer(host);
    EXPECT_EQ(host.callbacksAfterDestroy, 0);
    // Changes from this thread and from the callback must still reach the producer one at a time.
    EXPECT_EQ(ScriptedProducerImpl::overlaps(), 0);
}

TEST_F(KsPlayer, DestroyFromInsideACallbackIsDeferredToTheSessionEnd) {
    Host host;
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration took{};
    host.onFrameAction = [&] {
        // Each callback has its own frame number, so the destroy is made just once.
        if (host.frames == 5) {
            auto start = std::chrono::steady_clock::now();
            ks_player_destroy(host.ctx);
            took = std::chrono::steady_clock::now() - start;
            // Set last: the test thread reads the plain variable took only after it has seen this
            // atomic flag.
            done = true;
        }
    };
    newPlayer(host);
    // A destroy that waited for the clean-up would wait for its whole bound.
    kestrova::playertest::DestroyWait longBound(2min);
    ASSERT_TRUE(ks_player_open(host.ctx, "scripted:selfdestroy", 1.0f, nullptr));
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    EXPECT_TRUE(waitFor([&] { return factory.last()->deleted.load(); }));
    // Checked after the producer is deleted, when no more frames can come. Still 5 means that none
    // followed the destroy.
    EXPECT_EQ(host.frames, 5);
    // The clean-up joins this very thread: destroy must not wait for it.
    EXPECT_LT(took, 30s);
}

// The host destroys the context from the callback of its own control call:
// the session ends and frees the context while the call is still
// returning, which must not touch it any more.
TEST_F(KsPlayer, DestroyFromTheCallbackOfItsOwnControlCall) {
    // A destroy that waited for the clean-up would wait for its whole bound.
    kestrova::playertest::DestroyWait longBound(2min);
    // Repeated because the session's end races with the return of the pause call, and one round
    // may miss the bad order.
    for (int round = 0; round < 20; ++round) {
        Host host;
        std::atomic<bool> destroyed{false};
        newPlayer(host);
        ks_player_context_t* ctx = host.ctx;
        host.onStateAction = [&](int state) {
            // The exchange lets only the first IDLE report destroy the context, as a second
            // destroy would use freed memory.
            if (state == IDLE && !destroyed.exchange(true)) ks_player_destroy(ctx);
        };
        ASSERT_TRUE(ks_player_open(ctx, "scripted:owncall", 1.0f, nullptr));
        // The session has to be playing first, so that the pause below has a change to IDLE to
        // report on this thread.
        ASSERT_TRUE(waitFor([&] { return host.sawState(PLAY_FROM_SERVER); }));
        // The clean-up waits for this call's pin: destroy inside it must
        // not wait for the clean-up.
        auto start = std::chrono::steady_clock::now();
        ks_player_pause(ctx);
        ASSERT_LT(std::chrono::steady_clock::now() - start, 30s);
        ASSERT_TRUE(destroyed.load());
        ASSERT_TRUE(waitFor([&] { return factory.last()->deleted.load(); }));
        // The Host of this round goes out of scope next, so its producer must be gone before the
        // next round starts.
        ASSERT_TRUE(waitForScriptedProducersGone(60));
    }
}

}  // namespace
