#include "KS_Media_Stream_Handler.h"

#include <cstring>

#include "impl/Mutex.h"
#include "transport/eventloop/HeldLocks.h"
#include "ks_common_internal.h"
#include "ks_player_context.h"

using kestrova::media::FrameDescription;
using kestrova::media::OperationResult;
using kestrova::media::StreamDescription;
using kestrova::media::StreamStatsReport;
using kestrova::media::TimeRange;

namespace {

// Messages the framework leaves behind start with its own name; they mean
// nothing to the host.
const char kFrameworkPrefix[] = "liveMedia";

ks_player_stream_info_t toStreamInfo(const StreamDescription& stream, int durationMs) {
    ks_player_stream_info_t info;
    info.media_type = stream.mediaType;
    info.reserved = stream.reserved;
    info.duration_ms = durationMs;
    info.codec_name = stream.codecName.c_str();
    info.clock_rate = stream.clockRate;
    info.bits_per_sample = stream.bitsPerSample;
    info.channels = stream.channels;
    info.config = stream.config;
    info.config_len = static_cast<int>(stream.configLength);
    info.metadata = nullptr;
    return info;
}

ks_player_time_range_t toTimeRange(const TimeRange* range) {
    ks_player_time_range_t copy;
    copy.first = range ? range->first : timeval{0, 0};
    copy.last = range ? range->last : timeval{0, 0};
    return copy;
}

// The stream's parameters as a key/value list in ascending key order; NULL
// when there are none (or no memory for them).
ks_kv_t** toMetadata(const StreamDescription& stream) {
    if (stream.parameters.empty()) return nullptr;
    ks_kv_t** list = ks_kv_array_new(static_cast<unsigned>(stream.parameters.size()));
    if (list == nullptr) return nullptr;
    ks_kv_t** pair = list;
    for (const auto& entry : stream.parameters) {
        (*pair)->key = ks_text_copy(entry.first.data(), entry.first.size());
        (*pair)->value = ks_text_copy(entry.second.data(), entry.second.size());
        if ((*pair)->key == nullptr || (*pair)->value == nullptr) {
            ks_kv_array_free(list);
            return nullptr;
        }
        ++pair;
    }
    return list;
}

}  // namespace

KS_Media_Stream_Handler::KS_Media_Stream_Handler(ks_player_context_t* context)
    : context_(context),
      callbacks_(context->callbacks),
      enabled_(true),
      clientData_(context->config.client_data) {}

KS_Media_Stream_Handler::~KS_Media_Stream_Handler() { enabled_ = false; }

// Each operation: a cheap unlocked exit when disabled, then a test under the
// callback lock, then the record, then the last test right before the call.
// A destroy made from another player's callback does not wait for this one,
// so the last test comes after everything that takes time: from the moment a
// destroy has disabled the handler no callback starts.

void KS_Media_Stream_Handler::onFrame(const FrameDescription* frame, const TimeRange* cacheRange,
                                      unsigned bufferIndex) {
    if (!enabled_ || frame == nullptr) return;
    ks_player_context_t::CallbackScope scope(context_);
    if (!enabled_ || callbacks_.on_frame == nullptr) return;
    ks_player_stream_info_t info;
    if (frame->stream != nullptr) info = toStreamInfo(*frame->stream, 0);
    ks_player_frame_t record;
    record.stream = frame->stream != nullptr ? &info : nullptr;
    for (int plane = 0; plane < 4; ++plane) {
        record.data[plane] = frame->data[plane];
        record.linesize[plane] = frame->linesize[plane];
    }
    record.width = frame->width;
    record.height = frame->height;
    record.aspect_ratio = frame->aspectRatio;
    record.timestamp = frame->time;
    record.metadata = frame->metadata.empty() ? nullptr : frame->metadata.c_str();
    record.metadata_len = static_cast<int>(frame->metadata.size());
    ks_player_time_range_t range = toTimeRange(cacheRange);
    HeldLocks::checkNoneHeld("on_frame");
    if (!enabled_) return;
    callbacks_.on_frame(&record, &range, bufferIndex, clientData_);
}

void KS_Media_Stream_Handler::onBufferRange(const TimeRange* range) {
    if (!enabled_) return;
    ks_player_context_t::CallbackScope scope(context_);
    if (!enabled_ || callbacks_.on_buffer_range == nullptr) return;
    ks_player_time_range_t copy = toTimeRange(range);
    HeldLocks::checkNoneHeld("on_buffer_range");
    if (!enabled_) return;
    callbacks_.on_buffer_range(&copy, clientData_);
}

void KS_Media_Stream_Handler::onStateChanged(int state, const OperationResult* result) {
    if (state == ::STOPPED) stopped_.store(true);
    if (!enabled_) return;
    ks_player_context_t::CallbackScope scope(context_);
    if (!enabled_ || callbacks_.on_state_changed == nullptr) return;
    ks_player_result_t record;
    record.code = result ? result->code : 0;
    record.message = "";
    if (result != nullptr && result->message.compare(0, sizeof kFrameworkPrefix - 1,
                                                     kFrameworkPrefix) != 0)
        record.message = result->message.c_str();
    HeldLocks::checkNoneHeld("on_state_changed");
    if (!enabled_) return;
    callbacks_.on_state_changed(state, &record, clientData_);
}

void KS_Media_Stream_Handler::onNewStream(const StreamDescription* stream) {
    if (!enabled_ || stream == nullptr) return;
    ks_player_context_t::CallbackScope scope(context_);
    if (!enabled_ || callbacks_.on_new_stream == nullptr) return;
    ks_player_stream_info_t info = toStreamInfo(*stream, stream->duration);
    info.metadata = toMetadata(*stream);
    HeldLocks::checkNoneHeld("on_new_stream");
    if (enabled_) callbacks_.on_new_stream(&info, clientData_);
    if (info.metadata != nullptr) ks_kv_array_free(info.metadata);
}

void KS_Media_Stream_Handler::onStreamInfo(const StreamDescription* stream) {
    if (!enabled_ || stream == nullptr) return;
    ks_player_context_t::CallbackScope scope(context_);
    if (!enabled_ || callbacks_.on_stream_info == nullptr) return;
    ks_player_stream_info_t info = toStreamInfo(*stream, stream->duration);
    HeldLocks::checkNoneHeld("on_stream_info");
    if (!enabled_) return;
    callbacks_.on_stream_info(&info, clientData_);
}

void KS_Media_Stream_Handler::onStatistics(const StreamStatsReport*) {}

void* KS_Media_Stream_Handler::onAllocateBuffers(unsigned width, unsigned height,
                                                 int* bufferCount, float aspectRatio) {
    if (!enabled_) return nullptr;
    ks_player_context_t::CallbackScope scope(context_);
    if (!enabled_ || callbacks_.on_allocate_buffers == nullptr) return nullptr;
    int count = bufferCount ? *bufferCount : 0;
    HeldLocks::checkNoneHeld("on_allocate_buffers");
    if (!enabled_) return nullptr;
    void* buffers = callbacks_.on_allocate_buffers(width, height, &count, clientData_, aspectRatio);
    if (bufferCount != nullptr) *bufferCount = count;
    return buffers;
}

int KS_Media_Stream_Handler::onLockBuffer(unsigned proposedIndex) {
    int index = static_cast<int>(proposedIndex);
    if (enabled_) {
        ks_player_context_t::CallbackScope scope(context_);
        if (enabled_ && callbacks_.on_lock_buffer != nullptr) {
            HeldLocks::checkNoneHeld("on_lock_buffer");
            index = callbacks_.on_lock_buffer(proposedIndex, clientData_);
            // Only the player refuses a write.
            if (index == kRefuseBuffer) index = static_cast<int>(proposedIndex);
        }
    }
    // From here to the unlock the picture is written into the host's buffers,
    // unless destroy has begun (in the callback above, say): then they are
    // never written again. A destroy waits for a write that was accepted.
    if (!enabled_ || !context_->beginBufferWrite()) return kRefuseBuffer;
    return index;
}

void KS_Media_Stream_Handler::onUnlockBuffer(unsigned bufferIndex) {
    // The picture is written: a destroy waiting for that may return.
    context_->endBufferWrite();
    if (!enabled_) return;
    ks_player_context_t::CallbackScope scope(context_);
    if (!enabled_ || callbacks_.on_unlock_buffer == nullptr) return;
    HeldLocks::checkNoneHeld("on_unlock_buffer");
    if (!enabled_) return;
    callbacks_.on_unlock_buffer(bufferIndex, clientData_);
}

void KS_Media_Stream_Handler::onRecordingStatus(const ks_player_recording_status_t* status) {
    if (!enabled_) return;
    ks_player_context_t::CallbackScope scope(context_);
    if (!enabled_ || callbacks_.on_recording_status == nullptr) return;
    HeldLocks::checkNoneHeld("on_recording_status");
    if (!enabled_) return;
    callbacks_.on_recording_status(status, clientData_);
}

void KS_Media_Stream_Handler::onLog(const char* text) {
    if (!enabled_ || text == nullptr) return;
    if (HeldLocks::count() == 0) {
        deliverLog(text);
        return;
    }
    // Produced under an engine lock: delivered, in order, once this thread
    // has released its last one (a bounded number of them: the rest are
    // counted, and the count told). The handler outlives every lock of its
    // session's producer.
    HeldLocks::logWhenFree([this](const char* line) { deliverLog(line); }, std::string(text));
}

void KS_Media_Stream_Handler::deliverLog(const char* text) {
    if (!enabled_) return;
    ks_player_context_t::CallbackScope scope(context_);
    if (!enabled_ || callbacks_.on_log == nullptr) return;
    HeldLocks::checkNoneHeld("on_log");
    if (!enabled_) return;
    callbacks_.on_log(text, clientData_);
}

void KS_Media_Stream_Handler::awaitHandOff(const std::function<void()>& wait) {
    // Only a control call is promised its report before it returns; a
    // session thread waiting here could wait for a callback that waits
    // for it.
    // Once destroy has begun nobody hears the report, and the delivering
    // thread may be the one destroying: nothing to wait for. A destroy that
    // begins during the wait ends it as well: the delivering thread's
    // callbacks then return without waiting for anything of this context.
    if (!context_->ownsControl() || !enabled_) return;
    ks_player_context_t::SessionWait lend(context_);
    wait();
}
