#pragma once
// Kit-internal entry points of the player interface that are not part of the
// C interface. Any thread.

#include <functional>
#include <memory>
#include <string>

namespace kestrova {
namespace media {
class MediaStreamHandler;
class MediaStreamProducerImpl;
}  // namespace media
}  // namespace kestrova

// What ks_player_open and ks_player_store build a producer with.
struct KS_Player_Producer_Args {
    kestrova::media::MediaStreamHandler* handler;
    std::string url;
    int cacheBytes;
    int reserved;
    bool rtpOverTcp;
    float speed;
    int jitterBufferMs;
    std::string baseDirectory;
    bool storeMode;
};

// Builds the implementation for a new session; NULL means the URL names no
// producer. Called on the thread that opens the session.
using KS_Player_Producer_Factory =
    std::function<std::unique_ptr<kestrova::media::MediaStreamProducerImpl>(
        const KS_Player_Producer_Args&)>;

// Replaces the choice by URL for every session opened from now on; an empty
// factory restores it. For tests that drive the player with a producer of
// their own.
void ks_player_set_producer_factory(KS_Player_Producer_Factory factory);

// How long ks_player_destroy waits at most for a closed session's clean-up
// before it leaves the rest to the session's thread (5000 ms unless set);
// returns the previous value. For tests of that bound.
int ks_player_set_destroy_wait_ms(int milliseconds);
