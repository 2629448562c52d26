// The player C interface: contexts, sessions on their open threads, control
// calls, resume threads and destruction. Called from the host's threads and,
// through the callbacks, from every thread of a session.
//
// Lock scheme
// -----------
// Each context has a control lock and a callback lock. Both are recursive
// ownerships kept under one short-held monitor (`monitor`, `changed`), so a
// thread can wait for several conditions at once and ownership can be lent;
// PlayerLocks keeps their books (lending, the lender stack, the one count of
// callbacks in progress) and the session's flags share its monitor.
//
// * Control lock: every control call (everything but create, set_callbacks,
//   state_name and destroy) holds it for its whole duration, so control
//   calls of one context never run concurrently (the long plays below
//   excepted). Host threads wait for it.
// * Callback lock: the handler holds it around every host callback
//   (CallbackScope), so callbacks of one context never run concurrently; a
//   callback that causes another notification on its own thread re-enters.
// * A state change or recording status that a control call causes is
//   delivered on the calling thread, inside the call: the caller owns the
//   control lock and then enters the callback lock.
// * The reverse order happens when a host makes a control call from inside
//   a callback (strobin plays from OPENED and records from PLAY_FROM_SERVER).
//   No two threads wait on each other because the control lock is lent:
//   while its owner waits to enter the callback lock, its control lock is
//   "lendable", and a thread that holds the callback lock borrows it instead
//   of waiting. The borrower runs its control call (the owner is blocked, so
//   the two never run at once) and gives the lock back when its call ends,
//   before it leaves its callback; the owner continues only once it holds
//   both again. The borrowed call takes effect and returns its real result.
// * Joins: ks_player_set_jitter_buffer_len makes the producer join its
//   jitter buffer's thread, which may be inside a callback making a control
//   call. Around that producer call the caller lends its control lock and,
//   when it is itself inside a callback, its callback lock too
//   (SessionWait), so the joined thread can finish. This is the one place
//   where a control call made from a callback may run while another control
//   call (the buffer replacement) is still inside the producer. The
//   clean-up that deletes a producer (joining all its threads) holds no
//   lock at all: it first waits until no control call, resume thread or
//   destroy uses the producer (pins), then deletes it. Nothing else joins
//   under a lock.
// * Long plays: a play that receives the whole stream on the calling
//   thread (playRunsStream) or replays the frame cache there (playReplays,
//   asked under the control lock) gives up its control lock, and its
//   callback lock when called from a callback, until it returns
//   (StreamPlay), so other threads' control calls go on meanwhile: a pause
//   or destroy ends such a replay at once. The producer keeps replays
//   apart itself (a resume that finds one running hands it the request),
//   as it does for the resume threads, which hold no lock either. Back
//   into a callback, the play borrows a control lock that its owner has
//   lent meanwhile (that owner may wait for a report this thread delivers).
// * Resume: ks_player_resume hands a pin to a detached resume thread and
//   returns; it never waits for the thread, so calling it from a callback
//   or twice in a row cannot deadlock, and the clean-up waits for the last
//   resume thread's pin before it deletes the session.
// * One owner of the free: a reference count (PlayerLocks). The handle
//   holds one, which the first destroy gives up; a session holds one until
//   its clean-up is over; every callback entered afresh and every control
//   call (and open) holds one while it runs. Whoever releases the last one
//   deletes the context; nothing else frees it. Which destroy is the first
//   is decided outside the context, in the process's set of live handles:
//   a second destroy (racing on another thread, or from a callback while
//   the first is under way) finds its handle gone from the set and returns
//   without reading the context, which the first may free at any moment.
// * Destroy: marks the context as closing (from then on control calls do
//   nothing, no callback starts, the handler is disabled), then closes the
//   producer without any lock: close sets the producer's stop flag and ends
//   its network waits (an http:// connect or read, the RTSP client's
//   connect and response waits, so a TEARDOWN is sent but not waited for),
//   which ends a stream that a producer plays on the calling thread inside
//   the host's OPENED callback. An open that publishes its producer after
//   that finds `closing` and starts no session. From inside a callback or a
//   control call of any player the thread may be what others wait for
//   (a play nested in a callback, a buffer join, a report hand-off, the
//   partner player's destroy), so destroy waits for nothing of theirs (only
//   for a picture being written into the host's buffers, below) and
//   returns: the last reference frees. From any other thread it waits,
//   within one bound (5 s by default), for other threads' callbacks and
//   control calls and for the closed session's clean-up (only if that
//   begins within 0.5 s: a producer that its close cannot interrupt ends by
//   itself later), then joins the open thread, so that a host may exit as soon as
//   it returns; when the session is still running then, the open thread
//   detaches itself.
// * Host buffers: a picture is written into the buffers the host gave in
//   on_allocate_buffers only between a lock that the handler accepted and
//   its unlock; once destroy has disabled the handler no lock is accepted,
//   and destroy, from any thread and whatever its bound, waits for the
//   writes accepted before (buffer writes of PlayerLocks). Such a write
//   converts one picture and waits for nothing, so the wait cannot close a
//   cycle, and the host may free its buffers as soon as destroy returns.
// * No callback starts once destroy has returned: every callback makes its
//   last test of the handler's flag right before it calls the host, after
//   building its record, and destroy clears the flag before it returns.
// * Closing ends every wait of the lock books (StreamPlay's re-entry,
//   SessionWait, a callback waiting to enter): what cannot be taken back
//   then is not taken back. The waits outside the books end with it too:
//   once closing is set no callback of the context waits for anything of
//   it (control calls fail at once, destroy returns), so a joined buffer
//   thread or a thread delivering a handed-over report finishes, and a
//   hand-off is not waited for once destroy has begun.
// * The monitor is never held around a producer call, a host callback or a
//   join, and nothing waits on it for longer than the conditions above.
// * Hand-off: a state change that a control call causes while another
//   session thread is still delivering an earlier report is delivered by
//   that thread, in order; the control call waits for it as around a join
//   (SessionWait), so it still returns only after the host heard it.
// * The lock rule: no host callback runs while an engine lock is held,
//   whoever calls it. Producers and the RTSP client hold their locks as
//   engine locks (impl/Mutex.h, HeldLocks): log text produced under one is
//   queued and delivered by the handler once its thread has released its
//   last engine lock; every other notification is decided under the lock
//   and made after it, and the handler checks the count before each
//   callback (a broken rule aborts the checking builds). So a callback
//   thread's control call never waits for a producer lock that a thread
//   waiting for the callback lock holds. setJitterBufferLen is the only
//   producer operation that waits for a thread of the session.
// * Callbacks in progress are counted once, per thread (`callback_threads`):
//   a callback whose play runs a stream or a replay gives up the callback
//   lock but stays counted (and keeps its reference), and its nested
//   callbacks add their own entries.

#include "ks_player.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>

#include "KS_Media_Stream_Handler.h"
#include "impl/producer/MediaStreamProducer.h"
#include "impl/producer/MediaStreamProducerImpl.h"
#include "ks_player_context.h"
#include "ks_player_internal.h"

using kestrova::media::MediaStreamProducer;
using kestrova::media::MediaStreamProducerImpl;

namespace {

// The handles that ks_player_create made and no destroy has taken yet. Never
// destroyed: a host thread may destroy a player while the process exits.
struct LiveHandles {
    std::mutex mutex;
    std::unordered_set<const ks_player_context_t*> handles;
};

LiveHandles& liveHandles() {
    static LiveHandles* live = new LiveHandles;
    return *live;
}

// True for the one destroy that takes the handle; any other finds it gone
// and must not read the context.
bool takeLiveHandle(const ks_player_context_t* ctx) {
    LiveHandles& live = liveHandles();
    std::lock_guard<std::mutex> lock(live.mutex);
    return live.handles.erase(ctx) == 1;
}

// A wrong magic is a programming error of the host: abort with the
// assertion text in every build type.
void checkMagic(const ks_player_context_t* ctx, const char* function) {
    if (ctx->magic == KS_PLAYER_CONTEXT_MAGIC) return;
    fprintf(stderr, "%s: %s: Assertion `ctx->magic == 0x3C3D3E3F' failed.\n", __FILE__, function);
    abort();
}


std::mutex factoryMutex;
KS_Player_Producer_Factory producerFactory;

// How long destroy waits for a closed session's clean-up, and for it to
// begin.
std::atomic<int> destroyWaitMs{5000};
constexpr std::chrono::milliseconds kCleanUpStartWait{500};

// The control lock and a pin of the session's producer for one control
// call. `producer` is NULL when the call must do nothing; `acquired` is
// false when the context is being destroyed.
class ControlCall {
public:
    explicit ControlCall(ks_player_context_t* ctx)
        : use_(ctx), ctx_(ctx), acquired_(ctx->acquireControl()) {
        if (acquired_) producer = ctx->pinProducer();
    }
    ~ControlCall() {
        if (acquired_) ctx_->releaseControl();
        if (producer != nullptr) ctx_->unpinProducer();
        // use_ goes last: its reference may be the context's last one (a
        // destroy made from a callback inside this call).
    }
    ControlCall(const ControlCall&) = delete;
    ControlCall& operator=(const ControlCall&) = delete;

    bool acquired() const { return acquired_; }
    MediaStreamProducer* producer = nullptr;

private:
    PlayerLocks::Use use_;
    ks_player_context_t* ctx_;
    bool acquired_;
};

void* runOpenThread(void* arg);
void* runResumeThread(void* arg);

// Deletes the session once nothing uses it, then gives up the session's
// reference (the last one out frees the context). Runs on the open thread,
// without any lock held.
void cleanUp(ks_player_context_t* ctx) {
    MediaStreamProducer* producer;
    {
        std::unique_lock<std::mutex> lock(ctx->monitor);
        ctx->session_ending = true;
        ctx->changed.notify_all();
        ctx->changed.wait(lock, [ctx] { return ctx->producer_users == 0; });
        producer = ctx->producer;
        ctx->producer = nullptr;
    }
    // Ends the session's threads; their last callbacks still reach the host
    // unless destroy has disabled the handler.
    delete producer;
    KS_Media_Stream_Handler* handler;
    {
        std::lock_guard<std::mutex> lock(ctx->monitor);
        handler = ctx->handler;
        ctx->handler = nullptr;
    }
    delete handler;
    {
        std::lock_guard<std::mutex> lock(ctx->monitor);
        ctx->session = false;
        ctx->session_ending = false;
        // Nobody will join this thread once a destroy under way has stopped
        // waiting for it (or never did).
        if (ctx->closing && !ctx->destroy_waits && ctx->open_thread_joinable) {
            ctx->open_thread_joinable = false;
            pthread_detach(pthread_self());
        }
        ctx->changed.notify_all();
    }
    ctx->release();
}

// Joins the previous session's open thread, which has finished its clean-up
// (or is about to return from it).
void joinOpenThread(ks_player_context_t* ctx) {
    pthread_t thread;
    {
        std::lock_guard<std::mutex> lock(ctx->monitor);
        if (!ctx->open_thread_joinable) return;
        ctx->open_thread_joinable = false;
        thread = ctx->open_thread;
    }
    if (pthread_equal(thread, pthread_self()))
        pthread_detach(thread);
    else
        pthread_join(thread, nullptr);
}

void* runOpenThread(void* arg) {
    auto* ctx = static_cast<ks_player_context_t*>(arg);
    MediaStreamProducer* producer;
    {
        std::lock_guard<std::mutex> lock(ctx->monitor);
        producer = ctx->producer;
    }
    producer->open();
    cleanUp(ctx);
    return nullptr;
}

void* runResumeThread(void* arg) {
    auto* ctx = static_cast<ks_player_context_t*>(arg);
    MediaStreamProducer* producer;
    {
        std::lock_guard<std::mutex> lock(ctx->monitor);
        producer = ctx->producer;  // pinned for this thread by ks_player_resume
    }
    producer->play();
    ctx->unpinProducer();
    return nullptr;
}

bool startDetached(void* (*body)(void*), ks_player_context_t* ctx) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int result = pthread_create(&thread, &attr, body, ctx);
    pthread_attr_destroy(&attr);
    return result == 0;
}

std::unique_ptr<MediaStreamProducer> buildProducer(const KS_Player_Producer_Args& args) {
    KS_Player_Producer_Factory factory;
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        factory = producerFactory;
    }
    if (!factory)
        return std::make_unique<MediaStreamProducer>(args.handler, args.url, args.cacheBytes,
                                                     args.reserved, args.rtpOverTcp, args.speed,
                                                     args.jitterBufferMs, args.baseDirectory,
                                                     args.storeMode);
    std::unique_ptr<MediaStreamProducerImpl> impl = factory(args);
    if (!impl) return nullptr;
    return std::make_unique<MediaStreamProducer>(std::move(impl));
}

// The configuration's MiB as bytes; sizes beyond an int are capped rather
// than wrapped into a negative or tiny cache.
int cacheBytes(int megabytes) {
    if (megabytes <= 0) return 0;
    int64_t bytes = static_cast<int64_t>(megabytes) << 20;
    return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
}

// The session has stopped or is being deleted: it takes no new open until
// its clean-up is over. With `monitor` held.
bool sessionEnded(ks_player_context_t* ctx) {
    return ctx->session &&
           (ctx->session_ending || (ctx->handler != nullptr && ctx->handler->sessionStopped()));
}

// ks_player_open and ks_player_store.
bool startSession(ks_player_context_t* ctx, const char* url, float speed, int jitterBufferMs,
                  const char* baseDirectory, bool storeMode) {
    // A callback made on this thread (a log of the producer's constructor)
    // may destroy: the context outlives this call.
    PlayerLocks::Use use(ctx);
    {
        // A session that has stopped (reported STOPPED) or is being deleted
        // is waited for, so that a host can open again after STOPPED; not
        // from inside a callback of this context, whose thread the clean-up
        // may be: such an open returns false.
        std::unique_lock<std::mutex> lock(ctx->monitor);
        auto bound = std::chrono::milliseconds(destroyWaitMs.load());
        ctx->changed.wait_for(lock, bound, [ctx] {
            return !sessionEnded(ctx) || ctx->closing || ctx->inCallback();
        });
    }
    if (!ctx->acquireControl()) return false;
    bool running;
    bool ended;
    {
        std::lock_guard<std::mutex> lock(ctx->monitor);
        running = ctx->session;
        ended = sessionEnded(ctx);
    }
    if (running) {
        // A running session is kept (the URL is ignored); one that has
        // ended cannot be reopened until its clean-up is over.
        ctx->releaseControl();
        return !ended;
    }
    joinOpenThread(ctx);
    std::unique_ptr<KS_Media_Stream_Handler> handler;
    std::unique_ptr<MediaStreamProducer> producer;
    try {
        handler = std::make_unique<KS_Media_Stream_Handler>(ctx);
        KS_Player_Producer_Args args{handler.get(),
                                     url != nullptr ? url : "",
                                     cacheBytes(ctx->config.cache_size_mb),
                                     0,
                                     ctx->config.rtp_transport == 0,
                                     speed,
                                     jitterBufferMs,
                                     baseDirectory != nullptr ? baseDirectory : "",
                                     storeMode};
        producer = buildProducer(args);
    } catch (const std::bad_alloc&) {
        producer.reset();
        handler.reset();
    }
    if (!producer || !producer->hasImplementation()) {
        producer.reset();
        handler.reset();
        ctx->releaseControl();
        return false;
    }
    if (ctx->config.decoder_mode != 0)
        producer->setDecodingParams(ctx->config.decoder_mode, ctx->config.pixel_format);
    bool published = false;
    bool started = false;
    {
        // Under the monitor, so the new thread's first step, which takes it,
        // finds its handle stored, and a destroy either finds the producer
        // to close or has begun before: then no session starts.
        std::lock_guard<std::mutex> lock(ctx->monitor);
        if (!ctx->closing) {
            published = true;
            ctx->producer = producer.get();
            ctx->handler = handler.get();
            ctx->session = true;
            ctx->retainLocked();  // the session's, given up by its clean-up
            started = pthread_create(&ctx->open_thread, nullptr, runOpenThread, ctx) == 0;
            ctx->open_thread_joinable = started;
        }
    }
    if (!published) {
        producer.reset();
        handler.reset();
        ctx->releaseControl();
        return false;
    }
    if (!started) {
        {
            std::unique_lock<std::mutex> lock(ctx->monitor);
            ctx->changed.wait(lock, [ctx] { return ctx->producer_users == 0; });
            ctx->producer = nullptr;
            ctx->handler = nullptr;
            ctx->session = false;
            ctx->changed.notify_all();
        }
        ctx->release();  // the session's; this call still holds its own
        producer.reset();
        handler.reset();
        ctx->releaseControl();
        return false;
    }
    producer.release();  // the open thread's clean-up deletes both
    handler.release();
    ctx->releaseControl();
    return true;
}

}  // namespace

// ---- the session's pins ---------------------------------------------------

MediaStreamProducer* ks_player_context_t::pinProducer() {
    std::lock_guard<std::mutex> lock(monitor);
    if (!session || session_ending || producer == nullptr) return nullptr;
    ++producer_users;
    return producer;
}

void ks_player_context_t::unpinProducer() {
    std::lock_guard<std::mutex> lock(monitor);
    --producer_users;
    changed.notify_all();
}

// ---- the C interface ------------------------------------------------------

void ks_player_set_producer_factory(KS_Player_Producer_Factory factory) {
    std::lock_guard<std::mutex> lock(factoryMutex);
    producerFactory = std::move(factory);
}

int ks_player_set_destroy_wait_ms(int milliseconds) {
    return destroyWaitMs.exchange(milliseconds < 0 ? 0 : milliseconds);
}

ks_player_context_t* ks_player_create(const ks_player_config_t* config) {
    if (config == nullptr) return nullptr;
    auto* ctx = new (std::nothrow) ks_player_context_t(*config);
    if (ctx == nullptr) return nullptr;
    try {
        LiveHandles& live = liveHandles();
        std::lock_guard<std::mutex> lock(live.mutex);
        live.handles.insert(ctx);
    } catch (const std::bad_alloc&) {
        delete ctx;
        return nullptr;
    }
    return ctx;
}

void ks_player_set_callbacks(ks_player_context_t* ctx, const ks_player_callbacks_t* callbacks) {
    if (ctx == nullptr) return;
    checkMagic(ctx, __func__);
    if (callbacks != nullptr)
        ctx->callbacks = *callbacks;
    else
        ctx->callbacks = ks_player_callbacks_t{};
}

bool ks_player_open(ks_player_context_t* ctx, const char* url, float speed, const char* p) {
    if (ctx == nullptr) return false;
    checkMagic(ctx, __func__);
    if (speed == 0.0f) speed = 1.0f;
    return startSession(ctx, url, speed, p != nullptr ? 0 : ctx->config.jitter_buffer_ms, nullptr,
                        false);
}

bool ks_player_store(ks_player_context_t* ctx, const char* url, const char* base_dir) {
    if (ctx == nullptr) return false;
    checkMagic(ctx, __func__);
    return startSession(ctx, url, 2.0f, 0, base_dir, true);
}

void ks_player_play(ks_player_context_t* ctx) {
    if (ctx == nullptr) return;
    checkMagic(ctx, __func__);
    ControlCall call(ctx);
    if (call.producer == nullptr) return;
    if (call.producer->playRunsStream() || call.producer->playReplays()) {
        // The stream, or a replay of the cache, plays here until it ends:
        // other threads' control calls must not wait for it, and a pause
        // from another thread ends a replay at once.
        PlayerLocks::StreamPlay streaming(ctx);
        call.producer->play();
        return;
    }
    call.producer->play();
}

void ks_player_pause(ks_player_context_t* ctx) {
    if (ctx == nullptr) return;
    checkMagic(ctx, __func__);
    ControlCall call(ctx);
    if (call.producer != nullptr) call.producer->pause();
}

bool ks_player_resume(ks_player_context_t* ctx, int direction) {
    if (ctx == nullptr) return false;
    checkMagic(ctx, __func__);
    ControlCall call(ctx);
    if (!call.acquired()) return false;
    if (call.producer == nullptr) return true;
    call.producer->setDirection(direction);
    // The thread's own pin keeps the session until its play returns.
    if (ctx->pinProducer() == nullptr) return false;
    if (!startDetached(runResumeThread, ctx)) {
        ctx->unpinProducer();
        return false;
    }
    return true;
}

void ks_player_set_step_mode(ks_player_context_t* ctx, unsigned on) {
    if (ctx == nullptr) return;
    checkMagic(ctx, __func__);
    ControlCall call(ctx);
    if (call.producer != nullptr) call.producer->setStepMode(on != 0);
}

void ks_player_set_playback_speed(ks_player_context_t* ctx, float speed) {
    if (ctx == nullptr) return;
    checkMagic(ctx, __func__);
    ControlCall call(ctx);
    if (call.producer != nullptr) call.producer->setPlaybackSpeed(speed);
}

void ks_player_set_jitter_buffer_len(ks_player_context_t* ctx, unsigned ms) {
    if (ctx == nullptr) return;
    checkMagic(ctx, __func__);
    ControlCall call(ctx);
    if (call.producer == nullptr) return;
    PlayerLocks::SessionWait wait(ctx);
    call.producer->setJitterBufferLen(ms);
}

void ks_player_move_to_ts(ks_player_context_t* ctx, time_t t) {
    if (ctx == nullptr) return;
    checkMagic(ctx, __func__);
    ControlCall call(ctx);
    if (call.producer != nullptr) call.producer->moveToTs(t);
}

bool ks_player_start_recording(ks_player_context_t* ctx, const char* file, ks_kv_t** metadata) {
    if (ctx == nullptr) return false;
    checkMagic(ctx, __func__);
    ControlCall call(ctx);
    if (call.producer == nullptr) return false;
    std::map<std::string, std::string> map;
    for (ks_kv_t** pair = metadata; pair != nullptr && *pair != nullptr; ++pair) {
        if ((*pair)->key == nullptr || (*pair)->value == nullptr) continue;
        map[(*pair)->key] = (*pair)->value;
    }
    return call.producer->startRecording(file, map);
}

bool ks_player_end_recording(ks_player_context_t* ctx) {
    if (ctx == nullptr) return false;
    checkMagic(ctx, __func__);
    ControlCall call(ctx);
    if (call.producer == nullptr) return false;
    return call.producer->endRecording(false);
}

void ks_player_destroy(ks_player_context_t* ctx) {
    if (ctx == nullptr) return;
    // Only the first destroy of a handle goes on: the context is freed by the
    // last reference, which may be the first destroy's own at any moment.
    if (!takeLiveHandle(ctx)) return;
    checkMagic(ctx, __func__);
    // Inside a callback or a control call of any player this thread may be
    // what other threads wait for (a play nested in a callback, a buffer
    // join, a report hand-off, the partner player's destroy): it waits for
    // none of them then.
    const bool waits = !PlayerLocks::insidePlayer();
    MediaStreamProducer* producer = nullptr;
    {
        std::unique_lock<std::mutex> lock(ctx->monitor);
        // Disabled before `closing` is seen: a callback refused from here on
        // finds the handler disabled and calls nothing.
        if (ctx->handler != nullptr) ctx->handler->disable();
        ctx->closing = true;
        ctx->destroy_waits = waits;
        if (ctx->session && !ctx->session_ending && ctx->producer != nullptr) {
            producer = ctx->producer;
            ++ctx->producer_users;
        }
        ctx->changed.notify_all();
        // The host may free its buffers once this returns: a picture being
        // written into them is finished first (it waits for nothing), and
        // none is begun from now on.
        ctx->changed.wait(lock, [ctx] { return !ctx->bufferWrittenElsewhere(); });
    }
    if (producer != nullptr) {
        producer->close();
        ctx->unpinProducer();
    }
    pthread_t thread{};
    bool join = false;
    {
        std::unique_lock<std::mutex> lock(ctx->monitor);
        if (waits) {
            // So that a host may exit as soon as this returns: other threads'
            // callbacks and control calls, then the closed session's
            // clean-up, all within one bound, and the clean-up only if it
            // begins soon (a producer that its close cannot interrupt ends by
            // itself later).
            auto bound = std::chrono::milliseconds(destroyWaitMs.load());
            auto deadline = std::chrono::steady_clock::now() + bound;
            bool quiet = ctx->changed.wait_until(lock, deadline, [ctx] {
                return ctx->callbacksElsewhere() == 0 && !ctx->controlHeldElsewhere();
            });
            if (quiet && ctx->changed.wait_for(lock, std::min(bound, kCleanUpStartWait), [ctx] {
                    return !ctx->session || ctx->session_ending;
                }))
                ctx->changed.wait_until(lock, deadline, [ctx] { return !ctx->session; });
            // From here a clean-up still to come detaches its thread.
            ctx->destroy_waits = false;
        }
        // A clean-up that is over: its thread is returning and waits for
        // nothing, so it is joined, and no thread of the player is left.
        if (!ctx->session && ctx->open_thread_joinable) {
            ctx->open_thread_joinable = false;
            thread = ctx->open_thread;
            join = true;
        }
    }
    if (join) {
        if (pthread_equal(thread, pthread_self()))
            pthread_detach(thread);
        else
            pthread_join(thread, nullptr);
    }
    // The handle's reference: the context is freed here, or by the last
    // callback, control call or session clean-up still under way.
    ctx->release();
}

const char* ks_player_state_name(int state) {
    static const char* const names[] = {"IDLE",    "PLAY_FROM_SERVER", "PLAY_FROM_BUFFER",
                                        "STOPPED", "OPENING",          "BUFFERING",
                                        "OPENED"};
    if (state < 0 || state >= static_cast<int>(sizeof names / sizeof names[0])) return "UNKNOWN";
    return names[state];
}
