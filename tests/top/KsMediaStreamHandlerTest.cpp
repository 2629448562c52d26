/*
 * Drives the stream handler with hand-made descriptions and checks what arrives in the host's C
 * callbacks. The fixture's context carries a Host record as client data; the callbacks find it
 * there, note their call and copy what they were given, and the test compares afterwards. The
 * callbacks must be in the context before the handler is built, because it takes its own copy of
 * them. Besides the conversion of records, the tests fix the rules of the callback lock: held
 * during a call, free afterwards, open to nested calls on the same thread and closed to other
 * threads.
 */
#include "KS_Media_Stream_Handler.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ks_player_context.h"

using kestrova::media::FrameDescription;
using kestrova::media::OperationResult;
using kestrova::media::StreamDescription;
using kestrova::media::StreamStatsReport;
using kestrova::media::TimeRange;

namespace {

// Members of the packed records are read by value: gtest binds references,
// which must not point at members packed below their natural alignment.
template <typename T>
T value(T member) {
    return member;
}

// One value per entry of kAllCallbacks, so a recorded list of calls can be compared directly with
// the expected one.
enum Callback {
    ON_FRAME,
    ON_BUFFER_RANGE,
    ON_STATE_CHANGED,
    ON_NEW_STREAM,
    ON_STREAM_INFO,
    ON_ALLOCATE_BUFFERS,
    ON_LOCK_BUFFER,
    ON_UNLOCK_BUFFER,
    ON_RECORDING_STATUS,
    ON_LOG,
};

// What the host saw, filled in by the callbacks below through client_data.
struct Host {
    ks_player_context_t* context = nullptr;
    // In order of entry, so a nested call stands after the one that caused it. The vector has no
    // lock of its own and depends on the handler not overlapping callbacks.
    std::vector<Callback> calls;
    bool lockHeld = true;  // the callback lock was held during every call
    // Atomic because overlapping calls from several threads are exactly what these two counters
    // have to detect.
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::function<void()> whileInside;  // runs inside on_state_changed

    // Copies of what the records carried.
    ks_player_frame_t frame = {};
    // A copy of the stream record, since the frame holds just a pointer to it. The copies are
    // shallow: the strings and buffers they point to belong to the test, which compares their
    // addresses.
    ks_player_stream_info_t frameStream = {};
    ks_player_time_range_t range = {};
    int state = -1;
    int code = -1;
    std::string message;
    // Kept beside the string copy to show that the host was given a pointer and not null; it is
    // not followed after the call.
    const char* messagePointer = nullptr;
    ks_player_stream_info_t info = {};
    std::vector<std::pair<std::string, std::string>> metadata;
    bool metadataTerminated = false;
    unsigned width = 0, height = 0;
    int countIn = 0;
    float aspect = 0;
    unsigned bufferIndex = 0;
    // The address itself is kept, which shows that the record is passed on and not copied.
    const ks_player_recording_status_t* status = nullptr;
    std::string log;
};

Host* hostOf(void* clientData) { return static_cast<Host*>(clientData); }

// Raises maxInside to the number of calls now inside. On failure compare_exchange_weak reloads
// seen, so the loop ends when this store succeeds or another thread has stored as much. With a
// second call inside, now is 2 and seen 1, so 2 is stored. A missing lock clears lockHeld, which
// stays false until a test sets it again.
void enter(Host* host, Callback which) {
    int now = ++host->inside;
    int seen = host->maxInside;
    while (now > seen && !host->maxInside.compare_exchange_weak(seen, now)) {
    }
    host->calls.push_back(which);
    if (!host->context->callbackHeld()) host->lockHeld = false;
}

void leave(Host* host) { --host->inside; }

void onFrame(const ks_player_frame_t* frame, const ks_player_time_range_t* range,
             unsigned index, void* cd) {
    Host* host = hostOf(cd);
    enter(host, ON_FRAME);
    host->frame = *frame;
    if (frame->stream) host->frameStream = *frame->stream;
    // The range is read without a null check: the handler passes a zeroed record when it was given
    // none.
    host->range = *range;
    host->bufferIndex = index;
    leave(host);
}

void onBufferRange(const ks_player_time_range_t* range, void* cd) {
    Host* host = hostOf(cd);
    enter(host, ON_BUFFER_RANGE);
    host->range = *range;
    leave(host);
}

void onStateChanged(int state, const ks_player_result_t* result, void* cd) {
    Host* host = hostOf(cd);
    enter(host, ON_STATE_CHANGED);
    host->state = state;
    host->code = result->code;
    host->message = result->message;
    host->messagePointer = result->message;
    // Runs between enter and leave, so whatever the test does here happens with the callback lock
    // held.
    if (host->whileInside) host->whileInside();
    leave(host);
}

// Clears the previous metadata first, so a second notification cannot pass on the strength of the
// first. metadataTerminated becomes true after the walk has met the closing null, and stays false
// when there is no list.
void copyInfo(Host* host, const ks_player_stream_info_t* info) {
    host->info = *info;
    host->metadata.clear();
    host->metadataTerminated = false;
    if (info->metadata == nullptr) return;
    ks_kv_t** pair = info->metadata;
    for (; *pair != nullptr; ++pair) host->metadata.emplace_back((*pair)->key, (*pair)->value);
    host->metadataTerminated = true;
}

void onNewStream(const ks_player_stream_info_t* info, void* cd) {
    Host* host = hostOf(cd);
    enter(host, ON_NEW_STREAM);
    copyInfo(host, info);
    leave(host);
}

void onStreamInfo(const ks_player_stream_info_t* info, void* cd) {
    Host* host = hostOf(cd);
    enter(host, ON_STREAM_INFO);
    copyInfo(host, info);
    leave(host);
}

unsigned char hostBuffers[64];

// Reads the incoming count before overwriting it with 2, so a test can check both directions of
// the parameter.
void* onAllocateBuffers(unsigned width, unsigned height, int* count, void* cd, float aspect) {
    Host* host = hostOf(cd);
    enter(host, ON_ALLOCATE_BUFFERS);
    host->width = width;
    host->height = height;
    host->countIn = *count;
    host->aspect = aspect;
    *count = 2;
    leave(host);
    return hostBuffers;
}

// Adding 10 keeps the host's answer apart from the plain index, which is the handler's result when
// there is no callback: index 1 gives 11 here.
int onLockBuffer(unsigned index, void* cd) {
    Host* host = hostOf(cd);
    enter(host, ON_LOCK_BUFFER);
    host->bufferIndex = index;
    leave(host);
    return static_cast<int>(index) + 10;
}

void onUnlockBuffer(unsigned index, void* cd) {
    Host* host = hostOf(cd);
    enter(host, ON_UNLOCK_BUFFER);
    host->bufferIndex = index;
    leave(host);
}

void onRecordingStatus(const ks_player_recording_status_t* status, void* cd) {
    Host* host = hostOf(cd);
    enter(host, ON_RECORDING_STATUS);
    host->status = status;
    leave(host);
}

// Appends, because one line of the log may arrive in several calls.
void onLog(const char* text, void* cd) {
    Host* host = hostOf(cd);
    enter(host, ON_LOG);
    host->log += text;
    leave(host);
}

// Filled by position, so the order has to follow the fields of ks_player_callbacks_t.
const ks_player_callbacks_t kAllCallbacks = {
    onFrame,      onBufferRange,  onStateChanged,   onNewStream,       onStreamInfo,
    onAllocateBuffers, onLockBuffer, onUnlockBuffer, onRecordingStatus, onLog,
};

class StreamHandlerTest : public ::testing::Test {
protected:
    // The context needs the host's address as client data and the host needs the context to ask
    // about the lock, so the second link is made once both exist.
    StreamHandlerTest() : context(makeConfig(&host)) { host.context = &context; }

    static ks_player_config_t makeConfig(Host* host) {
        ks_player_config_t config = {};
        config.client_data = host;
        return config;
    }

    // Sets the callbacks first and then builds the handler, which copies them. A second call in
    // the same test replaces the handler and ends the life of the earlier reference.
    KS_Media_Stream_Handler& handlerWith(const ks_player_callbacks_t& callbacks) {
        context.callbacks = callbacks;
        handler = std::make_unique<KS_Media_Stream_Handler>(&context);
        return *handler;
    }

    // Members are destroyed in reverse order: the handler first, then the context it points to,
    // then the host that the callbacks write to. Moving them would break that.
    Host host;
    ks_player_context_t context;
    std::unique_ptr<KS_Media_Stream_Handler> handler;
};

// The numbers all differ, so two fields swapped in the conversion would show.
StreamDescription videoStream() {
    StreamDescription stream;
    stream.mediaType = 1;
    stream.reserved = 0;
    stream.codecName = "H264";
    stream.clockRate = 90000;
    stream.bitsPerSample = 16;
    stream.duration = 12000;
    return stream;
}

// One call of every operation that has a host callback.
struct Operation {
    const char* name;
    Callback expected;
    std::function<void(KS_Media_Stream_Handler&)> invoke;
};

// The arguments are static because the returned functions use them after this one has ended. They
// are also shared: calls of these operations from two threads have to follow one another.
std::vector<Operation> everyOperation() {
    static StreamDescription stream = videoStream();
    static timeval time = {1, 2};
    static FrameDescription frame;
    frame.stream = &stream;
    frame.time = &time;
    static TimeRange range;
    static OperationResult result{0, "ok"};
    static ks_player_recording_status_t status = {};
    static int count = 3;
    return {
        {"onFrame", ON_FRAME, [](KS_Media_Stream_Handler& h) { h.onFrame(&frame, &range, 0); }},
        {"onBufferRange", ON_BUFFER_RANGE, [](KS_Media_Stream_Handler& h) { h.onBufferRange(&range); }},
        {"onStateChanged", ON_STATE_CHANGED,
         [](KS_Media_Stream_Handler& h) { h.onStateChanged(OPENED, &result); }},
        {"onNewStream", ON_NEW_STREAM, [](KS_Media_Stream_Handler& h) { h.onNewStream(&stream); }},
        {"onStreamInfo", ON_STREAM_INFO, [](KS_Media_Stream_Handler& h) { h.onStreamInfo(&stream); }},
        {"onAllocateBuffers", ON_ALLOCATE_BUFFERS,
         [](KS_Media_Stream_Handler& h) { h.onAllocateBuffers(640, 480, &count, 1.5f); }},
        {"onLockBuffer", ON_LOCK_BUFFER, [](KS_Media_Stream_Handler& h) { h.onLockBuffer(1); }},
        {"onUnlockBuffer", ON_UNLOCK_BUFFER, [](KS_Media_Stream_Handler& h) { h.onUnlockBuffer(1); }},
        {"onRecordingStatus", ON_RECORDING_STATUS,
         [](KS_Media_Stream_Handler& h) { h.onRecordingStatus(&status); }},
        {"onLog", ON_LOG, [](KS_Media_Stream_Handler& h) { h.onLog("text"); }},
    };
}

TEST_F(StreamHandlerTest, EveryOperationReachesItsCallbackUnderTheCallbackLock) {
    KS_Media_Stream_Handler& h = handlerWith(kAllCallbacks);
    for (const Operation& op : everyOperation()) {
        // Cleared for each operation, so the comparison shows that it caused exactly one call and
        // which one.
        host.calls.clear();
        host.lockHeld = true;
        op.invoke(h);
        EXPECT_EQ(host.calls, std::vector<Callback>{op.expected}) << op.name;
        EXPECT_TRUE(host.lockHeld) << op.name;
        EXPECT_FALSE(context.callbackHeld()) << op.name << " left it locked";
    }
}

// Statistics have no entry in the callback table; the handler accepts the report and the host
// hears nothing.
TEST_F(StreamHandlerTest, StatisticsReachNoCallback) {
    KS_Media_Stream_Handler& h = handlerWith(kAllCallbacks);
    StreamDescription stream = videoStream();
    StreamStatsReport report;
    report.stream = &stream;
    h.onStatistics(&report);
    EXPECT_TRUE(host.calls.empty());
}

// Without callbacks the results let the caller go on: no buffers and an unchanged count from the
// allocation, and the index itself from the lock, so 3 comes back as 3.
TEST_F(StreamHandlerTest, NullCallbacksAreDroppedWithDefaultResults) {
    KS_Media_Stream_Handler& h = handlerWith(ks_player_callbacks_t{});
    for (const Operation& op : everyOperation()) op.invoke(h);
    EXPECT_TRUE(host.calls.empty());
    int count = 4;
    EXPECT_EQ(h.onAllocateBuffers(640, 480, &count, 0.0f), nullptr);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(h.onLockBuffer(3), 3);
    EXPECT_FALSE(context.callbackHeld());
}

// A disabled handler (its player is being destroyed) also refuses every
// write into the host's buffers.
TEST_F(StreamHandlerTest, DisabledHandlerCallsNothingFromAnyThread) {
    KS_Media_Stream_Handler& h = handlerWith(kAllCallbacks);
    // Disabling differs from having no callbacks in one result: locking buffer 5 gives
    // kRefuseBuffer and not 5, which keeps the caller from writing.
    h.disable();
    std::thread other([&] {
        for (const Operation& op : everyOperation()) op.invoke(h);
        int count = 4;
        EXPECT_EQ(h.onAllocateBuffers(640, 480, &count, 0.0f), nullptr);
        EXPECT_EQ(h.onLockBuffer(5), KS_Media_Stream_Handler::kRefuseBuffer);
    });
    // The join comes before the second round because the operations share their static arguments.
    other.join();
    // The same round on the thread that called disable, so the block does not depend on which
    // thread asks.
    for (const Operation& op : everyOperation()) op.invoke(h);
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(StreamHandlerTest, CallbacksAreCopiedWhenTheHandlerIsBuilt) {
    KS_Media_Stream_Handler& h = handlerWith(ks_player_callbacks_t{});
    context.callbacks = kAllCallbacks;  // a later change reaches the next session only
    h.onLog("x");
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(StreamHandlerTest, FrameRecordCarriesTheDescriptionAndCacheRange) {
    KS_Media_Stream_Handler& h = handlerWith(kAllCallbacks);
    StreamDescription stream = videoStream();
    unsigned char config[] = {0x01, 0x42, 0x00};
    stream.config = config;
    stream.configLength = sizeof config;
    // The stream has a parameter and a duration here so that their absence from the frame's stream
    // record below means something.
    stream.parameters["camera"] = "front";
    uint8_t planes[4][8] = {};
    timeval time = {1700000000, 250000};
    FrameDescription frame;
    frame.stream = &stream;
    for (int i = 0; i < 4; ++i) {
        frame.data[i] = planes[i];
        // Line sizes 100 to 103, so a mix-up of planes would show.
        frame.linesize[i] = 100 + i;
    }
    frame.width = 640;
    frame.height = 480;
    frame.aspectRatio = 1.25f;
    frame.time = &time;
    TimeRange range;
    range.first = {10, 1};
    range.last = {20, 2};

    frame.metadata = "obj=1";
    h.onFrame(&frame, &range, 7);
    const ks_player_frame_t& f = host.frame;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(value(f.data[i]), planes[i]);
        EXPECT_EQ(f.linesize[i], 100 + i);
    }
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 480);
    EXPECT_FLOAT_EQ(f.aspect_ratio, 1.25f);
    EXPECT_EQ(value(f.timestamp), &time);
    // The record points into the description's own string without a copy, so the host may use it
    // only while the description lives and stays unchanged.
    EXPECT_EQ(value(f.metadata), frame.metadata.c_str());
    EXPECT_EQ(f.metadata_len, 5);
    EXPECT_EQ(host.bufferIndex, 7u);
    EXPECT_EQ(value(host.range.first.tv_sec), 10);
    EXPECT_EQ(value(host.range.last.tv_usec), 2);

    const ks_player_stream_info_t& s = host.frameStream;
    EXPECT_EQ(s.media_type, 1);
    EXPECT_EQ(value(s.codec_name), stream.codecName.c_str());
    EXPECT_EQ(s.clock_rate, 90000);
    EXPECT_EQ(s.bits_per_sample, 16);
    EXPECT_EQ(value(s.config), config);
    // The configuration is binary and contains a zero byte, so its length travels with it.
    EXPECT_EQ(s.config_len, 3);
    // A frame's stream record leaves out duration and parameters, although the stream has 12000
    // and a camera. A new-stream notification carries them.
    EXPECT_EQ(s.duration_ms, 0);
    EXPECT_EQ(value(s.metadata), nullptr);

    // Empty metadata reaches the host as a null pointer with length 0, not as a pointer to an
    // empty string.
    frame.metadata.clear();
    // A missing range becomes a zeroed one, which also replaces the 10 and 20 left in the host by
    // the first frame.
    h.onFrame(&frame, nullptr, 0);
    EXPECT_EQ(value(host.frame.metadata), nullptr);
    EXPECT_EQ(host.frame.metadata_len, 0);
    EXPECT_EQ(value(host.range.first.tv_sec), 0);
    EXPECT_EQ(value(host.range.last.tv_sec), 0);
}

// A message is blanked when it begins with exactly liveMedia, with case respected and whatever the
// code. The same word later in the text or in lower case leaves it alone, and the code passes
// through in every case.
TEST_F(StreamHandlerTest, StateMessagesFromTheFrameworkReachTheHostEmpty) {
    KS_Media_Stream_Handler& h = handlerWith(kAllCallbacks);
    const struct {
        int code;
        const char* message;
        const char* expected;
    } cases[] = {
        {10100, "liveMedia3: no such stream", ""},
        {0, "liveMedia", ""},
        {10100, "xliveMedia: kept", "xliveMedia: kept"},
        {10100, "livemedia is not the prefix", "livemedia is not the prefix"},
        {111, "Connection refused", "Connection refused"},
        {0, "", ""},
    };
    for (const auto& c : cases) {
        OperationResult result{c.code, c.message};
        h.onStateChanged(STOPPED, &result);
        EXPECT_EQ(host.state, STOPPED);
        EXPECT_EQ(host.code, c.code) << c.message;
        EXPECT_EQ(host.message, c.expected) << c.message;
        EXPECT_NE(host.messagePointer, nullptr);
    }
    // Without a result the host still gets a record, with code 0 and an empty message, so its
    // callback needs no null check.
    h.onStateChanged(IDLE, nullptr);
    EXPECT_EQ(host.code, 0);
    EXPECT_EQ(host.message, "");
}

TEST_F(StreamHandlerTest, NewStreamCarriesDurationAndSortedMetadata) {
    KS_Media_Stream_Handler& h = handlerWith(kAllCallbacks);
    StreamDescription stream = videoStream();
    h.onNewStream(&stream);
    EXPECT_EQ(host.info.duration_ms, 12000);
    // No parameters give a null metadata pointer, not an empty list.
    EXPECT_EQ(value(host.info.metadata), nullptr);

    // Added in the order zone, camera and expected as camera, zone: the list is sorted by key.
    stream.parameters["zone"] = "B";
    stream.parameters["camera"] = "front door";
    h.onNewStream(&stream);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"camera", "front door"}, {"zone", "B"}};
    EXPECT_EQ(host.metadata, expected);
    EXPECT_TRUE(host.metadataTerminated);
    EXPECT_EQ(value(host.info.codec_name), stream.codecName.c_str());

    // Stream information leaves out the metadata although the parameters are still set; the other
    // fields arrive as before.
    h.onStreamInfo(&stream);
    EXPECT_EQ(value(host.info.metadata), nullptr);
    EXPECT_EQ(host.info.clock_rate, 90000);
}

TEST_F(StreamHandlerTest, BufferOperationsPassArgumentsAndResults) {
    KS_Media_Stream_Handler& h = handlerWith(kAllCallbacks);
    int count = 5;
    // The callback's pointer comes back as it is, and its new count replaces the caller's: 5 goes
    // in, 2 comes out.
    EXPECT_EQ(h.onAllocateBuffers(1280, 720, &count, 1.75f), hostBuffers);
    EXPECT_EQ(host.width, 1280u);
    EXPECT_EQ(host.height, 720u);
    EXPECT_EQ(host.countIn, 5);
    EXPECT_FLOAT_EQ(host.aspect, 1.75f);
    EXPECT_EQ(count, 2);

    // 11 is the index 1 plus the 10 that the callback adds, so the result is the host's answer.
    EXPECT_EQ(h.onLockBuffer(1), 11);
    EXPECT_EQ(host.bufferIndex, 1u);
    h.onUnlockBuffer(4);
    EXPECT_EQ(host.bufferIndex, 4u);
}

TEST_F(StreamHandlerTest, RecordingStatusAndLogPassUnchanged) {
    KS_Media_Stream_Handler& h = handlerWith(kAllCallbacks);
    ks_player_recording_status_t status = {};
    status.status = 1;
    h.onRecordingStatus(&status);
    EXPECT_EQ(host.status, &status);
    // Two fragments of one line arrive as two calls, without a line break or prefix added between
    // them.
    h.onLog("Recording started ");
    h.onLog("to file a.mov.tmp\n");
    EXPECT_EQ(host.log, "Recording started to file a.mov.tmp\n");
}

// The nested notification needs a lock that its holder can take again; with a plain mutex the
// thread would block on itself here.
TEST_F(StreamHandlerTest, CallbackMayCauseAnotherNotificationOnItsThread) {
    KS_Media_Stream_Handler& h = handlerWith(kAllCallbacks);
    host.whileInside = [&] { h.onLog("nested"); };
    OperationResult result{0, ""};
    h.onStateChanged(OPENED, &result);
    EXPECT_EQ(host.calls, (std::vector<Callback>{ON_STATE_CHANGED, ON_LOG}));
    EXPECT_EQ(host.log, "nested");
}

TEST_F(StreamHandlerTest, CallbacksOfOnePlayerNeverOverlap) {
    ks_player_callbacks_t callbacks = {};
    // A callback of its own that touches the two counters alone, so the test measures overlap
    // without growing the host's call list 8000 times.
    callbacks.on_log = [](const char*, void* cd) {
        Host* host = hostOf(cd);
        int now = ++host->inside;
        int seen = host->maxInside;
        while (now > seen && !host->maxInside.compare_exchange_weak(seen, now)) {
        }
        // Gives up the processor while inside, so that another thread gets its chance to enter if
        // the lock were missing.
        std::this_thread::yield();
        --host->inside;
    };
    KS_Media_Stream_Handler& h = handlerWith(callbacks);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) h.onLog("x");
        });
    for (std::thread& t : threads) t.join();
    // After 4 times 2000 calls the highest count is 1: no second thread was inside at the same
    // time.
    EXPECT_EQ(host.maxInside, 1);
}

}  // namespace
