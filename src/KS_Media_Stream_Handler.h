#pragma once
// Turns the media engine's notifications into calls of the host's callbacks,
// each made under the player context's callback lock with the host's
// client_data. Called from any thread of the player; one per session.
//
// No callback is made while the calling thread holds an engine lock: log
// text that arrives under one is queued and delivered when the thread has
// released its last engine lock; any other notification under one is a
// broken lock rule, which the checking builds (KS_CHECK_LOCK_RULE) abort on.
//
// The host's buffers are written only between an accepted onLockBuffer and
// its onUnlockBuffer; once destroy has begun the lock is refused, and destroy
// waits for the writes it accepted before (PlayerLocks' buffer writes).

#include <atomic>
#include <string>

#include "ks_player.h"

#include "impl/MediaStreamHandler.h"

class KS_Media_Stream_Handler : public kestrova::media::MediaStreamHandler {
public:
    // Copies the context's callback table and client_data now; later changes
    // to the context's table do not reach this handler.
    explicit KS_Media_Stream_Handler(ks_player_context_t* context);
    virtual ~KS_Media_Stream_Handler();

    KS_Media_Stream_Handler(const KS_Media_Stream_Handler&) = delete;
    KS_Media_Stream_Handler& operator=(const KS_Media_Stream_Handler&) = delete;

    void onFrame(const kestrova::media::FrameDescription* frame,
                 const kestrova::media::TimeRange* cacheRange, unsigned bufferIndex) override;
    void onBufferRange(const kestrova::media::TimeRange* range) override;
    void onStateChanged(int state, const kestrova::media::OperationResult* result) override;
    void onNewStream(const kestrova::media::StreamDescription* stream) override;
    void onStreamInfo(const kestrova::media::StreamDescription* stream) override;
    void onStatistics(const kestrova::media::StreamStatsReport* report) override;
    void* onAllocateBuffers(unsigned width, unsigned height, int* bufferCount,
                            float aspectRatio) override;
    int onLockBuffer(unsigned proposedIndex) override;
    void onUnlockBuffer(unsigned bufferIndex) override;
    void onRecordingStatus(const ks_player_recording_status_t* status) override;
    void onLog(const char* text) override;
    // Inside a control call: waits, lending the player's locks.
    void awaitHandOff(const std::function<void()>& wait) override;

    // From here on no callback starts (each makes its last test of this flag
    // right before the host's function) and no write into the host's
    // buffers is accepted. ks_player_destroy calls it under the locks'
    // monitor, right before it sets closing.
    void disable() { enabled_ = false; }
    bool isEnabled() const { return enabled_; }
    // The session has reported STOPPED: it is ending.
    bool sessionStopped() const { return stopped_.load(); }

private:
    void deliverLog(const char* text);

    ks_player_context_t* context_;
    ks_player_callbacks_t callbacks_;
    std::atomic<bool> enabled_;
    std::atomic<bool> stopped_{false};
    void* clientData_;
};
