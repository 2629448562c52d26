#pragma once
// The state behind one ks_player_context_t handle. Control calls hold
// control_lock; every host callback runs under callback_lock. Used by the
// host's threads, the open thread and the resume thread.

#include "ks_player.h"

#include "impl/Mutex.h"

namespace kestrova {
namespace media {
class MediaStreamProducer;
}
}  // namespace kestrova
class KS_Media_Stream_Handler;

// Present while the context is alive; checked by every call.
constexpr int KS_PLAYER_CONTEXT_MAGIC = 0x3C3D3E3F;

struct ks_player_context_t {
    explicit ks_player_context_t(const ks_player_config_t& configuration)
        : config(configuration) {}
    virtual ~ks_player_context_t() { magic = 0; }

    ks_player_context_t(const ks_player_context_t&) = delete;
    ks_player_context_t& operator=(const ks_player_context_t&) = delete;

    ks_player_config_t config;
    ks_player_callbacks_t callbacks = {};
    kestrova::media::MediaStreamProducer* producer = nullptr;  // owned, NULL without a session
    KS_Media_Stream_Handler* handler = nullptr;  // owned, NULL without a session
    bool destroy_pending = false;
    kestrova::media::Cond control_lock;
    kestrova::media::Mutex callback_lock;
    bool resume_running = false;
    bool resume_requested = false;
    bool cleanup_deferred = false;
    int magic = KS_PLAYER_CONTEXT_MAGIC;
};
