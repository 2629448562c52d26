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

    template <typename Predicate>
    bool waitUntil(Predicate done, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, done);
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
        if (frame->stream != nullptr && frame->stream->media_type == 1) ++host->videoFrames;
    }
    host->changed.notify_all();
}

void onRecordingStatus(const ks_player_recording_status_t* s, void* clientData) {
    Host* host = static_cast<Host*>(clientData);
    bool endNow = false;
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        host->statuses.push_back({s->status, s->chunk_time, s->file_name != nullptr ? s->file_name : "",
                                  s->message != nullptr ? s->message : ""});
        endNow = host->endWhenStarted && s->status == 1;
        if (endNow) host->endWhenStarted = false;
    }
    host->changed.notify_all();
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

ks_player_context_t* newPlayer(Host& host, int rtpTransport) {
    ks_player_config_t config = {};
    config.rtp_transport = rtpTransport;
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
    std::this_thread::sleep_for(std::chrono::seconds(3));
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
        // Frame times follow the sender's reports, which may run a little
        // ahead of this clock.
        EXPECT_LE(s.chunkTime, now + 5);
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
    int frames = 0;
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        frames = host.videoFrames;
    }
    ASSERT_TRUE(host.waitUntil([&] { return host.videoFrames >= frames + 40; }));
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
