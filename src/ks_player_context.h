#pragma once
// The state behind one ks_player_context_t handle: the configuration, the
// callback table, the session (producer and handler), the two locks and the
// references (PlayerLocks, whose `closing` is set once ks_player_destroy has
// begun; the last reference released deletes the context).
// Used by the host's threads, the open thread, the resume threads and every
// media thread of the session (through the handler's callbacks). How the
// control lock and the callback lock work together is described at the top
// of ks_player.cpp.

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "PlayerLocks.h"
#include "ks_player.h"

namespace kestrova {
namespace media {
class MediaStreamProducer;
}
}  // namespace kestrova
class KS_Media_Stream_Handler;

// Present while the context is alive; checked by every call.
constexpr int KS_PLAYER_CONTEXT_MAGIC = 0x3C3D3E3F;

struct ks_player_context_t : PlayerLocks {
    explicit ks_player_context_t(const ks_player_config_t& configuration)
        : config(configuration) {}
    virtual ~ks_player_context_t() { magic = 0; }

    ks_player_context_t(const ks_player_context_t&) = delete;
    ks_player_context_t& operator=(const ks_player_context_t&) = delete;

    // The session's producer for the duration of one use (a control call, a
    // resume thread, destroy's close), or NULL when no session runs or it is
    // ending. The session is not deleted while a use is pinned.
    kestrova::media::MediaStreamProducer* pinProducer();
    void unpinProducer();

    ks_player_config_t config;
    ks_player_callbacks_t callbacks = {};
    kestrova::media::MediaStreamProducer* producer = nullptr;  // owned, NULL without a session
    KS_Media_Stream_Handler* handler = nullptr;  // owned, NULL without a session
    // Everything below is guarded by the locks' `monitor`.
    bool session = false;           // a producer exists or is being deleted
    bool session_ending = false;    // the clean-up has begun
    // The last session's open thread until someone joins it (the next open or
    // destroy), or it detaches itself when destroy is under way and does not
    // wait to join it.
    pthread_t open_thread{};
    bool open_thread_joinable = false;
    bool destroy_waits = false;     // a destroy waits to join the open thread
    int producer_users = 0;         // pins, resume threads included
    int magic = KS_PLAYER_CONTEXT_MAGIC;
};
