#pragma once
// How the media engine reports everything that happens to a stream to its
// owner. Every operation is called synchronously from any thread of the
// player (open thread, jitter-buffer thread, resume thread, recorder thread,
// or a host thread inside a control call); the implementation serialises its
// own work. Records and texts passed in are valid only during the call.

#include <climits>
#include <functional>

#include "ks_player.h"

#include "impl/FrameDescription.h"
#include "impl/OperationResult.h"
#include "impl/RecorderStatus.h"
#include "impl/StreamDescription.h"
#include "impl/StreamStatsReport.h"
#include "impl/TimeRange.h"

namespace kestrova {
namespace media {

class MediaStreamHandler {
public:
    // bufferIndex: the host buffer holding the picture when decoding into
    // host buffers, else the consumer's running index (audio passes 0).
    virtual void onFrame(const FrameDescription* frame, const TimeRange* cacheRange,
                         unsigned bufferIndex) = 0;
    virtual void onBufferRange(const TimeRange* range) = 0;
    // state: KS_PLAYER_STATE.
    virtual void onStateChanged(int state, const OperationResult* result) = 0;
    virtual void onNewStream(const StreamDescription* stream) = 0;
    virtual void onStreamInfo(const StreamDescription* stream) = 0;
    virtual void onStatistics(const StreamStatsReport* report) = 0;
    // bufferCount: wanted on entry, granted on exit. NULL means: decode into
    // the engine's own pictures.
    virtual void* onAllocateBuffers(unsigned width, unsigned height, int* bufferCount,
                                    float aspectRatio) = 0;
    // Returns the index of the buffer to write; a handler without host
    // buffers returns the proposed one. kRefuseBuffer: the host's buffers
    // must not be written any more (the player is being destroyed), so the
    // picture is neither written nor delivered and no onUnlockBuffer follows.
    // An accepted lock is always followed by onUnlockBuffer once the picture
    // is written.
    virtual int onLockBuffer(unsigned proposedIndex) = 0;
    static constexpr int kRefuseBuffer = INT_MIN;
    virtual void onUnlockBuffer(unsigned bufferIndex) = 0;
    virtual void onRecordingStatus(const ks_player_recording_status_t* status) = 0;
    // One piece of diagnostic text per call.
    virtual void onLog(const char* text) = 0;

    // A state decided on this thread is being delivered by another thread
    // of the session, which is still busy with an earlier report; `wait`
    // returns once it has been delivered. A handler whose caller was
    // promised the report before its call returns runs `wait`, letting the
    // delivering thread's callbacks use what this thread holds meanwhile;
    // by default the report is left to that thread.
    virtual void awaitHandOff(const std::function<void()>& wait) { (void)wait; }

protected:
    // Implementations are deleted through their own type, never through
    // this interface.
    ~MediaStreamHandler() = default;
};

}  // namespace media
}  // namespace kestrova
