// Recording through the player interface against GStreamer's RTSP server: a
// stored stream laid out as archive chunks with their hour link, a status
// callback that ends its own recording, and a server that goes away in the
// middle of a recording. Every file is checked with ffprobe and a clean
// decode.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "impl/record/RecordedFile.h"
#include "ks_player.h"
#include "peers/GstPayloader.h"
#include "peers/MediaFixtures.h"
#include "peers/RtspServerPeer.h"

using kestrova::media::test::decodeErrors;
using kestrova::media::test::probe;
using kestrova::media::test::Probe;
using kestrova::peers::RtspServerPeer;
namespace mounts = kestrova::peers::mounts;

namespace {

struct Status {
    int status;
    int64_t chunkTime;
    std::string fileName;
    std::string message;
};

struct Host {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> states;
    std::vector<Status> statuses;
    int videoFrames = 0;
    ks_player_context_t* ctx = nullptr;
    // Ends the recording from the callback that reports it STARTED.
    bool endWhenStarted = false;
    int endedFromCallback = -1;
    // Starts a recording of this file from the callback that reports ENDED.
    std::string restartWith;
    int restartedFromCallback = -1;
    std::vector<int64_t> frameTimesUs;

    // The bound is for a busy machine under a sanitizer.
    template <typename Predicate>
    bool waitUntil(Predicate done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }
    // Waits for `n` more video frames than have come so far.
    bool moreFrames(int n) {
        int frames = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            frames = videoFrames;
        }
        return waitUntil([&] { return videoFrames >= frames + n; });
    }
    bool sawState(int state) {
        for (int s : states)
            if (s == state) return true;
        return false;
    }
    int count(int status) {
        int n = 0;
        for (const Status& s : statuses)
            if (s.status == status) ++n;
        return n;
    }
};

void onState(int state, const ks_player_result_t*, void* clientData) {
    Host* host = static_cast<Host*>(clientData);
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        host->states.push_back(state);
    }
    host->changed.notify_all();
    if (state == OPENED) ks_player_play(host->ctx);
}

void onFrame(const ks_player_frame_t* frame, const ks_player_time_range_t*, unsigned, void* clientData) {
    Host* host = static_cast<Host*>(clientData);
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        if (frame->stream != nullptr && frame->stream->media_type == 1) {
            ++host->videoFrames;
            if (frame->timestamp != nullptr)
                host->frameTimesUs.push_back(static_cast<int64_t>(frame->timestamp->tv_sec) * 1000000 +
                                             frame->timestamp->tv_usec);
        }
    }
    host->changed.notify_all();
}

void onRecordingStatus(const ks_player_recording_status_t* s, void* clientData) {
    Host* host = static_cast<Host*>(clientData);
    bool endNow = false;
    std::string restart;
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        host->statuses.push_back({s->status, s->chunk_time, s->file_name != nullptr ? s->file_name : "",
                                  s->message != nullptr ? s->message : ""});
        endNow = host->endWhenStarted && s->status == 1;
        if (endNow) host->endWhenStarted = false;
        if (s->status == 3 && !host->restartWith.empty()) restart.swap(host->restartWith);
    }
    host->changed.notify_all();
    if (!restart.empty()) {
        int started = ks_player_start_recording(host->ctx, restart.c_str(), nullptr) ? 1 : 0;
        {
            std::lock_guard<std::mutex> lock(host->mutex);
            host->restartedFromCallback = started;
        }
        host->changed.notify_all();
    }
    // A host call back into the player from inside its status callback.
    if (endNow) {
        int ended = ks_player_end_recording(host->ctx) ? 1 : 0;
        {
            std::lock_guard<std::mutex> lock(host->mutex);
            host->endedFromCallback = ended;
        }
        host->changed.notify_all();
    }
}

ks_player_context_t* newPlayer(Host& host, int rtpTransport, int cacheMb = 0) {
    ks_player_config_t config = {};
    config.rtp_transport = rtpTransport;
    config.cache_size_mb = cacheMb;
    config.decoder_mode = 3;  // frames reach the recorder only while decoding
    config.pixel_format = KS_PLAYER_PIXEL_FORMAT_BGR24;
    config.client_data = &host;
    host.ctx = ks_player_create(&config);
    ks_player_callbacks_t table = {};
    table.on_frame = onFrame;
    table.on_state_changed = onState;
    table.on_recording_status = onRecordingStatus;
    ks_player_set_callbacks(host.ctx, &table);
    return host.ctx;
}

// A finished recording: one H.264 track, decoding cleanly. A recording that
// begins with the session's first frame may begin on the parameter sets
// from the session description followed by a predicted picture (a stream
// joined between key frames); any other begins with a key frame.
void expectPlayable(const std::string& file, size_t minFrames, bool fromSessionStart = false) {
    Probe p = probe(file);
    ASSERT_TRUE(p.ok) << file << ": " << p.error;
    EXPECT_EQ(p.codec, "h264") << file;
    EXPECT_EQ(p.width, mounts::kLiveWidth) << file;
    ASSERT_FALSE(p.keys.empty()) << file;
    if (!fromSessionStart) {
        EXPECT_TRUE(p.keys.front()) << file;
    }
    EXPECT_NE(std::count(p.keys.begin(), p.keys.end(), true), 0) << file;
    EXPECT_GE(p.pts.size(), minFrames) << file;
    EXPECT_EQ(decodeErrors(file), "") << file;
}

// Waits until the chunk the writer started last holds `frames` frames in
// its file: its fragments are readable as each is completed, under the
// chunk's temporary name while it is written.
bool waitForWrittenFrames(Host& host, size_t frames) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string file;
        {
            std::lock_guard<std::mutex> lock(host.mutex);
            for (const Status& s : host.statuses)
                if (s.status == 1) file = s.fileName;
        }
        if (!file.empty()) {
            const std::string written = access((file + ".tmp").c_str(), F_OK) == 0 ? file + ".tmp" : file;
            Probe p = probe(written);
            if (p.ok && p.pts.size() >= frames) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

std::string utc(int64_t seconds, const char* format) {
    time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[64];
    strftime(text, sizeof text, format, &parts);
    return text;
}

class KsPlayerRecording : public kestrova::peers::RtspServerTest {};

}  // namespace

TEST_F(KsPlayerRecording, StoredStreamIsLaidOutAsChunksWithTheirHourLink) {
    gstpeer::TempDir dir;
    const std::string base = dir.file("7");
    Host host;
    newPlayer(host, 1);
    ASSERT_TRUE(ks_player_store(host.ctx, server().url(mounts::kH264).c_str(), base.c_str()));
    ASSERT_TRUE(host.waitUntil([&] { return host.sawState(PLAY_FROM_SERVER); }));
    // The name plays no part in an archive.
    ASSERT_TRUE(ks_player_start_recording(host.ctx, nullptr, nullptr));
    EXPECT_FALSE(ks_player_start_recording(host.ctx, nullptr, nullptr));
    // A stored stream shows the host no frame; the chunk's writer says when
    // it has started, and a few seconds of 15 fps video follow.
    ASSERT_TRUE(host.waitUntil([&] { return host.count(1) > 0; }));
    ASSERT_TRUE(waitForWrittenFrames(host, 25)) << "the chunk's file never held 25 frames";
    EXPECT_TRUE(ks_player_end_recording(host.ctx));
    ASSERT_TRUE(host.waitUntil([&] { return host.count(3) >= host.count(1) && host.count(3) > 0; }));
    ks_player_destroy(host.ctx);

    std::vector<Status> ended;
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        EXPECT_EQ(host.videoFrames, 0);
        for (const Status& s : host.statuses) {
            EXPECT_NE(s.status, 4) << s.message;
            // A successor started in the last seconds of a chunk ends
            // without a frame and keeps no file.
            if (s.status == 3 && !s.fileName.empty() && access(s.fileName.c_str(), F_OK) == 0)
                ended.push_back(s);
        }
    }
    std::sort(ended.begin(), ended.end(),
              [](const Status& a, const Status& b) { return a.chunkTime < b.chunkTime; });
    // A few seconds fill one chunk, or two when a boundary fell inside them.
    ASSERT_GE(ended.size(), 1u);
    ASSERT_LE(ended.size(), 2u);
    const int64_t now = static_cast<int64_t>(time(nullptr));
    for (const Status& s : ended) {
        SCOPED_TRACE(s.fileName);
        EXPECT_EQ(s.chunkTime % 30, 0);
        // A chunk holds frames of its own slot, and a live stream's frame
        // times do not run ahead of their arrival (the sender here shares
        // this clock): no chunk that holds footage lies in the future.
        EXPECT_LE(s.chunkTime, now + 1);
        EXPECT_GT(s.chunkTime, now - 120);
        const std::string day = base + "/" + utc(s.chunkTime, "%y%m%d");
        const std::string hour = day + "/" + utc(s.chunkTime, "%H") + "-01";
        EXPECT_EQ(s.fileName, hour + "/" + utc(s.chunkTime, "%y%m%d%H%M%S") + ".mov");
        const std::string link = day + "/" + utc(s.chunkTime, "%H") + ".0000-01";
        struct stat entry {};
        ASSERT_EQ(lstat(link.c_str(), &entry), 0) << link;
        EXPECT_TRUE(S_ISLNK(entry.st_mode)) << link;
        char* linked = realpath(link.c_str(), nullptr);
        char* real = realpath(hour.c_str(), nullptr);
        ASSERT_NE(linked, nullptr) << link;
        ASSERT_NE(real, nullptr) << hour;
        EXPECT_EQ(std::string(linked), std::string(real));
        free(linked);
        free(real);
        // The recording started with the session; a later chunk begins at a
        // key frame.
        const bool first = s.chunkTime == ended.front().chunkTime;
        expectPlayable(s.fileName, ended.size() == 1 ? 20 : 1, first);
    }
}

TEST_F(KsPlayerRecording, AStatusCallbackEndsItsRecordingAndTheNextOneRecords) {
    gstpeer::TempDir dir;
    const std::string first = dir.file("first.mov");
    const std::string second = dir.file("second.mov");
    Host host;
    newPlayer(host, 0);
    ASSERT_TRUE(ks_player_open(host.ctx, server().url(mounts::kH264Aac).c_str(), 1.0f, nullptr));
    ASSERT_TRUE(host.waitUntil([&] { return host.videoFrames > 0; }));
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        host.endWhenStarted = true;
    }
    ASSERT_TRUE(ks_player_start_recording(host.ctx, first.c_str(), nullptr));
    // The report goes out on this thread, or on the playing thread when a
    // frame's hand-over delivered it first.
    ASSERT_TRUE(host.waitUntil([&] { return host.endedFromCallback != -1; }));
    EXPECT_EQ(host.endedFromCallback, 1);
    // Frames that came in before the call returned are written; once that
    // recording has ended, the next one may start.
    ASSERT_TRUE(host.waitUntil([&] { return host.count(3) == 1; }));
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        EXPECT_EQ(host.statuses.back().fileName, first);
    }

    ASSERT_TRUE(ks_player_start_recording(host.ctx, second.c_str(), nullptr));
    ASSERT_TRUE(host.moreFrames(40));
    EXPECT_TRUE(ks_player_end_recording(host.ctx));
    ASSERT_TRUE(host.waitUntil([&] { return host.count(3) == 2; }));
    ks_player_destroy(host.ctx);
    expectPlayable(second, 20);
}

TEST(KsPlayerRecordingDrop, AServerGoneMidRecordingLeavesADecodableFile) {
    RtspServerPeer server;
    std::string error;
    ASSERT_TRUE(server.start(RtspServerPeer::Options(), &error)) << error;
    gstpeer::TempDir dir;
    const std::string file = dir.file("dropped.mov");
    Host host;
    newPlayer(host, 0);  // interleaved: the closed connection ends the session
    ASSERT_TRUE(ks_player_open(host.ctx, server.url(mounts::kH264).c_str(), 1.0f, nullptr));
    ASSERT_TRUE(host.waitUntil([&] { return host.videoFrames > 0; }));
    ASSERT_TRUE(ks_player_start_recording(host.ctx, file.c_str(), nullptr));
    ASSERT_TRUE(host.waitUntil([&] { return host.videoFrames >= 45; }));
    server.stop();
    ASSERT_TRUE(host.waitUntil([&] { return host.sawState(STOPPED); }, std::chrono::seconds(40)));
    ASSERT_TRUE(host.waitUntil([&] { return host.count(3) == 1; }));
    ks_player_destroy(host.ctx);
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        for (const Status& s : host.statuses) {
            if (s.status != 3) continue;
            EXPECT_EQ(s.fileName, file);
            EXPECT_EQ(s.message, "Playback was stopped");
        }
    }
    expectPlayable(file, 20);
}

TEST_F(KsPlayerRecording, ARecordingStartedFromTheEndedReportRecords) {
    gstpeer::TempDir dir;
    const std::string first = dir.file("first.mov");
    const std::string second = dir.file("second.mov");
    Host host;
    newPlayer(host, 0);
    ASSERT_TRUE(ks_player_open(host.ctx, server().url(mounts::kH264).c_str(), 1.0f, nullptr));
    ASSERT_TRUE(host.waitUntil([&] { return host.videoFrames > 0; }));
    ASSERT_TRUE(ks_player_start_recording(host.ctx, first.c_str(), nullptr));
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        host.restartWith = second;
    }
    ASSERT_TRUE(host.moreFrames(20));
    // The writer reports ENDED; the host starts the next file from there.
    EXPECT_TRUE(ks_player_end_recording(host.ctx));
    ASSERT_TRUE(host.waitUntil([&] { return host.restartedFromCallback != -1; }));
    EXPECT_EQ(host.restartedFromCallback, 1);
    ASSERT_TRUE(host.moreFrames(40));
    EXPECT_TRUE(ks_player_end_recording(host.ctx));
    ASSERT_TRUE(host.waitUntil([&] { return host.count(3) == 2; }));
    ks_player_destroy(host.ctx);
    expectPlayable(first, 1);
    expectPlayable(second, 20);
}

// A stream with B-frames, its parameter sets both in the session
// description and in band: the recording keeps each frame's presentation
// time, decodes cleanly in ffmpeg, and the kit plays it back itself, every
// picture in display order.
TEST(KsPlayerRecordingBFrames, ARecordingOfReorderedFramesPlaysInDisplayOrder) {
    RtspServerPeer server;
    RtspServerPeer::Options options;
    options.bframesPath = kestrova::peers::mediaFixture(kestrova::peers::MediaKind::H264BFramesMov);
    std::string error;
    ASSERT_TRUE(server.start(options, &error)) << error;
    gstpeer::TempDir dir;
    const std::string file = dir.file("b.mov");
    {
        Host host;
        newPlayer(host, 0);
        ASSERT_TRUE(ks_player_open(host.ctx, server.url(mounts::kBFrames).c_str(), 1.0f, nullptr));
        ASSERT_TRUE(host.waitUntil([&] { return host.videoFrames > 0; }));
        ASSERT_TRUE(ks_player_start_recording(host.ctx, file.c_str(), nullptr));
        ASSERT_TRUE(host.moreFrames(60));
        EXPECT_TRUE(ks_player_end_recording(host.ctx));
        ASSERT_TRUE(host.waitUntil([&] { return host.count(3) == 1; }));
        ks_player_destroy(host.ctx);
    }
    Probe p = probe(file);
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_GE(p.pts.size(), 45u);
    bool reordered = false;
    for (size_t i = 1; i < p.pts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(p.dts[i], p.dts[i - 1]);
        EXPECT_LE(p.dts[i], p.pts[i]);
        reordered |= p.pts[i] < p.pts[i - 1];
    }
    EXPECT_TRUE(reordered) << "B-frames keep their place in decoding order";
    EXPECT_LE(p.dts.front(), p.pts.front());
    std::vector<int64_t> shown = p.pts;
    std::sort(shown.begin(), shown.end());
    for (size_t i = 1; i < shown.size(); ++i) {
        // 15 fps in 90 kHz units, give or take the rounding of frame times.
        // The recording may end on a reference picture whose B-frames, shown
        // before it, come after it: then they are missing at the end.
        if (i + 3 >= shown.size() && shown[i] - shown[i - 1] <= 3 * 6000 + 10) continue;
        EXPECT_NEAR(shown[i] - shown[i - 1], 6000, 10) << "picture " << i;
    }
    EXPECT_EQ(decodeErrors(file), "") << file;

    Host back;
    newPlayer(back, 0);
    ASSERT_TRUE(ks_player_open(back.ctx, ("file://" + file).c_str(), 1.0f, nullptr));
    const size_t wanted = p.pts.size() - 4;  // the decoder may keep its last few
    EXPECT_TRUE(back.waitUntil([&] { return back.frameTimesUs.size() >= wanted; }, std::chrono::seconds(30)));
    ks_player_destroy(back.ctx);
    std::lock_guard<std::mutex> lock(back.mutex);
    ASSERT_GE(back.frameTimesUs.size(), wanted);
    for (size_t i = 1; i < back.frameTimesUs.size(); ++i) {
        EXPECT_NEAR(back.frameTimesUs[i] - back.frameTimesUs[i - 1], 66667, 1000) << "frame " << i;
    }
}

// A replay from the cache while recording: the file gets the live frames as
// they arrive, those held back from the host during the replay included, and
// none of the replayed ones a second time.
TEST_F(KsPlayerRecording, AReplayDuringARecordingLeavesItsTimelineWhole) {
    gstpeer::TempDir dir;
    const std::string file = dir.file("replayed.mov");
    Host host;
    newPlayer(host, 0, 16);
    ASSERT_TRUE(ks_player_open(host.ctx, server().url(mounts::kH264).c_str(), 1.0f, nullptr));
    ASSERT_TRUE(host.waitUntil([&] { return host.videoFrames > 0; }));
    ASSERT_TRUE(ks_player_start_recording(host.ctx, file.c_str(), nullptr));
    ASSERT_TRUE(host.moreFrames(60));
    time_t target = 0;
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        target = static_cast<time_t>(host.frameTimesUs.back() / 1000000 - 2);
    }
    ks_player_move_to_ts(host.ctx, target);
    ASSERT_TRUE(ks_player_resume(host.ctx, 1));
    ASSERT_TRUE(host.waitUntil([&] { return host.sawState(PLAY_FROM_BUFFER); }));
    size_t live = 0;
    ASSERT_TRUE(host.waitUntil([&] {
        for (size_t i = 0; i < host.states.size(); ++i)
            if (host.states[i] == PLAY_FROM_BUFFER) live = i;
        for (size_t i = live; i < host.states.size(); ++i)
            if (host.states[i] == PLAY_FROM_SERVER) return true;
        return false;
    }));
    ASSERT_TRUE(host.moreFrames(15));
    EXPECT_TRUE(ks_player_end_recording(host.ctx));
    ASSERT_TRUE(host.waitUntil([&] { return host.count(3) == 1; }));
    ks_player_destroy(host.ctx);

    Probe p = probe(file);
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_GE(p.pts.size(), 80u);
    for (size_t i = 1; i < p.pts.size(); ++i) {
        // 6000 a frame at 15 fps, moved a little by the sender's reports on
        // a loaded machine; a replayed frame would come in at the next tick.
        EXPECT_GT(p.pts[i] - p.pts[i - 1], 100) << "packet " << i << ": a replayed frame";
        EXPECT_LE(p.pts[i] - p.pts[i - 1], 90000) << "packet " << i << ": live frames missing";
    }
    EXPECT_EQ(decodeErrors(file), "") << file;
}

// HEVC clips of libx265 played from their files and recorded: their
// configuration records run past a kilobyte (the encoder-information SEI),
// the recording starts between key frames, at a CRA picture for an open
// group of pictures. Each recording decodes in ffmpeg and plays in the kit.
TEST(KsPlayerRecordingHevc, AFilePlaybackOfLibx265ClipsRecordsPlayableFiles) {
    using kestrova::peers::MediaKind;
    gstpeer::TempDir dir;
    int n = 0;
    for (MediaKind kind : {MediaKind::HevcOpenGopMov, MediaKind::HevcClosedGopMov}) {
        const std::string clip = kestrova::peers::mediaFixture(kind);
        SCOPED_TRACE(clip);
        const std::string file = dir.file("hevc" + std::to_string(n++) + ".mov");
        {
            Host host;
            newPlayer(host, 0);
            ASSERT_TRUE(ks_player_open(host.ctx, ("file://" + clip).c_str(), 1.0f, nullptr));
            ASSERT_TRUE(host.waitUntil([&] { return host.videoFrames > 0; }));
            ASSERT_TRUE(ks_player_start_recording(host.ctx, file.c_str(), nullptr));
            // Past the next key frame and a while after it.
            ASSERT_TRUE(host.moreFrames(kestrova::peers::kFixtureGop + 10));
            EXPECT_TRUE(ks_player_end_recording(host.ctx));
            ASSERT_TRUE(host.waitUntil([&] { return host.count(3) + host.count(4) == 1; }));
            ks_player_destroy(host.ctx);
            std::lock_guard<std::mutex> lock(host.mutex);
            EXPECT_EQ(host.statuses.back().status, 3) << host.statuses.back().message;
            EXPECT_EQ(host.statuses.back().message, "");
        }
        Probe p = probe(file);
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.codec, "hevc");
        EXPECT_EQ(p.width, kestrova::peers::kFixtureWidth);
        ASSERT_GE(p.pts.size(), 10u);
        EXPECT_TRUE(p.keys.front());
        EXPECT_EQ(decodeErrors(file), "") << file;

        Host back;
        newPlayer(back, 0);
        ASSERT_TRUE(ks_player_open(back.ctx, ("file://" + file).c_str(), 1.0f, nullptr));
        EXPECT_TRUE(back.waitUntil([&] { return back.videoFrames >= 8; }));
        ks_player_destroy(back.ctx);
    }
}
