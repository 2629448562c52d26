// Archive recording through the player interface against GStreamer's RTSP
// server, across a crash: a recording process killed with SIGKILL and a
// second one started at once over the same archive. Also a stored stream
// with decoding off, which cannot record.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "impl/record/RecordedFile.h"
#include "ks_player.h"
#include "peers/GstPayloader.h"
#include "peers/RtspServerPeer.h"
#include "peers/Subprocess.h"

using kestrova::media::test::decodeErrors;
using kestrova::media::test::probe;
using kestrova::media::test::Probe;
using kestrova::peers::Subprocess;
namespace mounts = kestrova::peers::mounts;

namespace {

struct Status {
    int status = 0;
    int64_t chunkTime = 0;
    std::string fileName;
    std::string message;
};

// "status <status> <chunk time> <file name>|<message>" from the probe.
bool parseStatus(const std::string& line, Status& s) {
    if (line.compare(0, 7, "status ") != 0) return false;
    std::istringstream in(line.substr(7));
    long long chunk = 0;
    if (!(in >> s.status >> chunk)) return false;
    s.chunkTime = chunk;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    const size_t bar = rest.find('|');
    s.fileName = rest.substr(0, bar);
    s.message = bar == std::string::npos ? "" : rest.substr(bar + 1);
    return true;
}

std::vector<std::string> filesUnder(const std::string& dir) {
    std::vector<std::string> files;
    std::string out = kestrova::media::test::runCommand("find '" + dir + "' -type f");
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) files.push_back(line);
    return files;
}

// Seconds since the epoch of a recorded file's first and last picture: the
// start time of its title tag plus the pictures' time stamps (1/90000 s).
bool pictureTimes(const std::string& file, double& first, double& last) {
    Probe p = probe(file);
    if (!p.ok || p.pts.empty()) return false;
    const std::string title = p.tags["title"].asString();
    const std::string label = "Start time (UTC): ";
    const size_t at = title.find(label);
    if (at == std::string::npos) return false;
    struct tm parts {};
    if (strptime(title.c_str() + at + label.size(), "%Y/%m/%d %H:%M:%S", &parts) == nullptr) return false;
    const double start = static_cast<double>(timegm(&parts));
    first = start + static_cast<double>(*std::min_element(p.pts.begin(), p.pts.end())) / 90000.0;
    last = start + static_cast<double>(*std::max_element(p.pts.begin(), p.pts.end())) / 90000.0;
    return true;
}

// An ENDED report that names a file: all but a chunk that never got a key
// frame (a successor begun in a slot's last seconds when the run ended),
// which says so and keeps no file.
bool holdsFile(const Status& s) {
    return s.status == 3 && !s.fileName.empty() && s.message.find("didn't get key frame") == std::string::npos;
}

class KsPlayerArchiveRestart : public kestrova::peers::RtspServerTest {};

}  // namespace

TEST_F(KsPlayerArchiveRestart, ARestartAfterAKillCoversTheSlotsAndLeavesNoTemporaryFile) {
    gstpeer::TempDir dir;
    const std::string base = dir.file("7");
    const std::string url = server().url(mounts::kH264);

    // The first process records until its chunk holds a second or more of
    // footage, then is killed.
    Subprocess first;
    std::string error;
    ASSERT_TRUE(first.start({KS_ARCHIVE_RECORD_PROBE, url, base, "0"}, Subprocess::Output::Capture, &error))
        << error;
    Status started;
    for (std::string line; started.status != 1;) {
        ASSERT_TRUE(first.readLine(&line, std::chrono::seconds(90))) << "no chunk started";
        Status s;
        if (parseStatus(line, s) && s.status == 1) started = s;
    }
    // The chunk being written: the temporary file that holds the frames.
    std::string killedChunk;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (killedChunk.empty()) {
        for (const std::string& file : filesUnder(base)) {
            if (file.size() < 4 || file.compare(file.size() - 4, 4, ".tmp") != 0) continue;
            Probe p = probe(file);
            if (p.ok && p.pts.size() >= 20) killedChunk = file.substr(0, file.size() - 4);
        }
        if (!killedChunk.empty()) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no chunk ever held 20 frames";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
    first.stop();
    const double killedAt = static_cast<double>(time(nullptr));

    // The second starts at once and records a few seconds.
    Subprocess second;
    ASSERT_TRUE(second.start({KS_ARCHIVE_RECORD_PROBE, url, base, "4"}, Subprocess::Output::Capture, &error))
        << error;
    std::string output;
    ASSERT_TRUE(second.finish(&output, std::chrono::seconds(150))) << output;
    EXPECT_EQ(second.exitCode(), 0) << output;
    const double endedAt = static_cast<double>(time(nullptr));

    std::vector<Status> statuses;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        Status s;
        if (parseStatus(line, s)) statuses.push_back(s);
    }
    std::set<int64_t> recorded;  // chunks the second process wrote
    for (const Status& s : statuses) {
        SCOPED_TRACE(s.fileName + " " + s.message);
        EXPECT_NE(s.status, 5) << "a slot skipped";
        EXPECT_NE(s.status, 4) << "an error";
        if (s.status == 1) recorded.insert(s.chunkTime);
        if (holdsFile(s)) {
            EXPECT_EQ(access(s.fileName.c_str(), F_OK), 0) << "ENDED names a file that is not there";
        }
    }
    ASSERT_FALSE(recorded.empty()) << output;
    // No slot left out between the first and the last.
    for (int64_t c = *recorded.begin(); c <= *recorded.rbegin(); c += 30) EXPECT_EQ(recorded.count(c), 1u) << c;

    for (const std::string& file : filesUnder(base)) {
        EXPECT_EQ(file.find(".tmp"), std::string::npos) << "left behind: " << file;
    }
    // The killed process's chunk keeps its footage; when the restart's
    // pictures fall in the same slot, that chunk goes on with them.
    double first0 = 0, last0 = 0;
    ASSERT_TRUE(pictureTimes(killedChunk, first0, last0)) << killedChunk;
    EXPECT_LE(first0, killedAt) << killedChunk;
    EXPECT_EQ(decodeErrors(killedChunk), "") << killedChunk;
    for (const Status& s : statuses) {
        if (!holdsFile(s)) continue;
        SCOPED_TRACE(s.fileName);
        double firstPicture = 0, lastPicture = 0;
        ASSERT_TRUE(pictureTimes(s.fileName, firstPicture, lastPicture));
        EXPECT_GE(firstPicture, static_cast<double>(s.chunkTime));
        EXPECT_LT(lastPicture, static_cast<double>(s.chunkTime + 30));
        // Recorded up to the end of the run or of the slot, whichever came
        // first (a key frame a second, a second of slack for the run's end).
        EXPECT_GE(lastPicture, std::min(endedAt, static_cast<double>(s.chunkTime + 30)) - 3.0);
        EXPECT_EQ(decodeErrors(s.fileName), "");
    }
}

TEST_F(KsPlayerArchiveRestart, RecordingWithDecodingOffIsRefusedWithItsReason) {
    gstpeer::TempDir dir;
    const std::string base = dir.file("7");
    struct Host {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<int> states;
        std::vector<Status> statuses;
        ks_player_context_t* ctx = nullptr;
    } host;
    ks_player_config_t config = {};
    config.rtp_transport = 0;
    config.decoder_mode = 0;
    config.client_data = &host;
    host.ctx = ks_player_create(&config);
    ks_player_callbacks_t table = {};
    table.on_state_changed = [](int state, const ks_player_result_t*, void* data) {
        Host* h = static_cast<Host*>(data);
        if (state == OPENED) ks_player_play(h->ctx);
        {
            std::lock_guard<std::mutex> lock(h->mutex);
            h->states.push_back(state);
        }
        h->changed.notify_all();
    };
    table.on_recording_status = [](const ks_player_recording_status_t* s, void* data) {
        Host* h = static_cast<Host*>(data);
        std::lock_guard<std::mutex> lock(h->mutex);
        h->statuses.push_back({s->status, s->chunk_time, s->file_name != nullptr ? s->file_name : "",
                               s->message != nullptr ? s->message : ""});
    };
    ks_player_set_callbacks(host.ctx, &table);
    ASSERT_TRUE(ks_player_store(host.ctx, server().url(mounts::kH264).c_str(), base.c_str()));
    {
        std::unique_lock<std::mutex> lock(host.mutex);
        ASSERT_TRUE(host.changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::find(host.states.begin(), host.states.end(), PLAY_FROM_SERVER) != host.states.end();
        }));
    }
    EXPECT_FALSE(ks_player_start_recording(host.ctx, nullptr, nullptr));
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        ASSERT_EQ(host.statuses.size(), 1u) << "the reason comes with the refusal";
        EXPECT_EQ(host.statuses[0].status, 4);
        EXPECT_NE(host.statuses[0].message.find("decoding off"), std::string::npos) << host.statuses[0].message;
    }
    EXPECT_FALSE(ks_player_end_recording(host.ctx)) << "nothing was recording";
    ks_player_destroy(host.ctx);
    struct stat st {};
    EXPECT_NE(stat(base.c_str(), &st), 0) << "nothing written";
}
