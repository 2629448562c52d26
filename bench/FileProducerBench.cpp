// The file producer through the player's C interface, on a 720p25 H.264
// file made with the ffmpeg CLI (GOP 50, no B-frames), beside the ffmpeg CLI
// on the same file:
//  - open to first frame: ks_player_open to the first decoded picture, against
//    the wall time of `ffmpeg -i F -frames:v 1 -f null -`;
//  - jump to first frame: ks_player_move_to_ts(T) on a playing file to the
//    first picture of T, against `ffmpeg -ss T -i F -frames:v 1 -f null -`;
//    T walks over key-frame times far apart, so a frame of the old position
//    is never taken for the new one;
//  - speed 8: a 60-s archive (two 30-s chunks written by the recorder) played
//    at speed 8 from ks_player_open to IDLE, forward and backward, without
//    and with decoding, with the frames shown against the archive's (all
//    frames forward, the key frames backward);
//  - pace at speed 1: 10-s 320x240 25-fps H.264 files with and without
//    B-frames (two between references) played from the first picture to the
//    last, the media time shown over the wall time (goal 1.0x for both).
// Medians of `runs` (default 20). Pictures are the decoder's own (no
// conversion), as ffmpeg's null output takes them.
//
//   build/bench/file_producer_bench [runs] [decoder_mode]   (default 20 3)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "BenchMeasure.h"
#include "impl/record/RecordedFile.h"
#include "impl/record/Recorder.h"
#include "ks_player.h"
#include "peers/RecordingHandler.h"

extern char** environ;

using namespace kestrova::media;
namespace t = kestrova::media::test;
using kestrova::bench::Clock;
using kestrova::bench::loadAverage;
using kestrova::bench::median;
using kestrova::bench::millis;

namespace {

const int kGop = 50;
const int64_t kChunk = 1706709600;  // 2024-01-31 14:00:00 UTC, on the 30-s grid

// Wall time of one ffmpeg run, in ms; negative when it failed.
double ffmpegMs(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid;
    // Its standard output (the -version text) stays out of the report.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double elapsed = millis(Clock::now() - start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

bool shell(const std::string& command) { return system(command.c_str()) == 0; }

// A player as a host drives it: play on OPENED, frames and states watched.
struct Host {
    std::mutex mutex;
    std::condition_variable changed;
    ks_player_context_t* ctx = nullptr;
    std::vector<std::pair<Clock::time_point, int64_t>> pictures;  // arrival, frame time in us
    int videoFrames = 0;
    Clock::time_point firstFrameAt;  // of any video frame, decoded or not
    int finalState = -1;
    int finalCode = 0;
    std::string finalMessage;
    Clock::time_point finalAt;

    explicit Host(int decoderMode) {
        ks_player_config_t config = {};
        config.decoder_mode = decoderMode;
        config.pixel_format = KS_PLAYER_PIXEL_FORMAT_NATIVE;
        config.client_data = this;
        ctx = ks_player_create(&config);
        ks_player_callbacks_t callbacks = {};
        callbacks.on_frame = &Host::onFrame;
        callbacks.on_state_changed = &Host::onState;
        ks_player_set_callbacks(ctx, &callbacks);
    }
    ~Host() { ks_player_destroy(ctx); }

    static void onFrame(const ks_player_frame_t* frame, const ks_player_time_range_t*, unsigned, void* data) {
        Host* host = static_cast<Host*>(data);
        if (frame->stream == nullptr || frame->stream->media_type != 1) return;
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(host->mutex);
        if (host->videoFrames++ == 0) host->firstFrameAt = now;
        if (frame->width > 0 && frame->data[0] != nullptr && frame->timestamp != nullptr) {
            host->pictures.emplace_back(now, frame->timestamp->tv_sec * 1000000LL + frame->timestamp->tv_usec);
            host->changed.notify_all();
        }
    }
    static void onState(int state, const ks_player_result_t* result, void* data) {
        Host* host = static_cast<Host*>(data);
        if (state == OPENED) {
            ks_player_play(host->ctx);
            return;
        }
        if (state == IDLE || state == STOPPED) {
            std::lock_guard<std::mutex> lock(host->mutex);
            host->finalState = state;
            host->finalCode = result != nullptr ? result->code : 0;
            host->finalMessage = result != nullptr && result->message != nullptr ? result->message : "";
            host->finalAt = Clock::now();
            host->changed.notify_all();
        }
    }
    // Arrival of the first picture at or after index `from` whose time lies
    // in [lowUs, highUs); false after `seconds`.
    bool waitPicture(size_t from, int64_t lowUs, int64_t highUs, Clock::time_point* at, int seconds = 20) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
            for (size_t i = from; i < pictures.size(); ++i) {
                if (pictures[i].second >= lowUs && pictures[i].second < highUs) {
                    *at = pictures[i].first;
                    return true;
                }
            }
            return false;
        });
    }
    bool waitFinal(int seconds) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return finalState >= 0; });
    }
    size_t pictureCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return pictures.size();
    }
};

bool recordChunk(const t::ClipFrames& clip, const std::string& base, int64_t chunk) {
    t::RecordingHandler handler;
    Recorder recorder(&handler, true);
    if (!recorder.startChunk(chunk, base, {{"Id", "7"}})) return false;
    RecorderStreamInfo info = clip.info();
    for (const t::ClipFrame& f : clip.frames) {
        CPMediaFrame frame = t::makeFrame(f.bytes, chunk * 1000000 + f.timeUs, f.key);
        recorder.addFrame(info, frame);
    }
    recorder.stop(false);
    recorder.deliverReports();
    return true;
}

struct SpeedRun {
    double wallMs = -1;       // open to IDLE
    double playMs = -1;       // first frame to IDLE
    int frames = 0;
    int state = -1, code = 0;
    std::string message;
};

SpeedRun playArchive(const std::string& url, int decoderMode) {
    SpeedRun run;
    Host host(decoderMode);
    // Decoded frames count as shown when their picture arrives.
    const bool decoding = decoderMode != 0;
    const auto start = Clock::now();
    ks_player_open(host.ctx, url.c_str(), 8.0f, nullptr);
    if (!host.waitFinal(60)) return run;
    std::lock_guard<std::mutex> lock(host.mutex);
    run.wallMs = millis(host.finalAt - start);
    run.frames = decoding ? static_cast<int>(host.pictures.size()) : host.videoFrames;
    run.state = host.finalState;
    run.code = host.finalCode;
    run.message = host.finalMessage;
    if (run.frames > 0) run.playMs = millis(host.finalAt - host.firstFrameAt);
    return run;
}

// Media time over wall time from the first picture (time 0) to the one of
// `lastUs`, at speed 1; negative when a picture did not come.
double paceRatio(const std::string& file, int decoderMode, int64_t lastUs) {
    Host host(decoderMode);
    Clock::time_point first, last;
    ks_player_open(host.ctx, ("file://" + file).c_str(), 1.0f, nullptr);
    if (!host.waitPicture(0, 0, 1, &first)) return -1;
    if (!host.waitPicture(0, lastUs - 1000, lastUs + 1000, &last, 60)) return -1;
    const double wall = millis(last - first);
    return wall > 0 ? lastUs / 1000.0 / wall : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? atoi(argv[1]) : 20;
    const int decoderMode = argc > 2 ? atoi(argv[2]) : 3;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    char folder[] = "/tmp/ks_file_bench_XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::string dir = folder;
    const std::string file = dir + "/clip720p25.mov";
    const std::string x264 = " -c:v libx264 -preset veryfast -g " + std::to_string(kGop) +
                             " -bf 0 -pix_fmt yuv420p -an ";
    if (!shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1280x720:r=25 -t 60" + x264 + file)) return 1;
    printf("load average at start: %s\n", loadAverage().c_str());

    // Open to first frame.
    std::vector<double> opens, ffmpegOpens;
    for (int i = 0; i < runs; ++i) {
        Host host(decoderMode);
        Clock::time_point at;
        const auto start = Clock::now();
        ks_player_open(host.ctx, ("file://" + file).c_str(), 0.0f, nullptr);
        if (host.waitPicture(0, 0, INT64_MAX, &at)) opens.push_back(millis(at - start));
        const double f = ffmpegMs({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-frames:v", "1", "-f", "null", "-"});
        if (f >= 0) ffmpegOpens.push_back(f);
    }

    // Jump to first frame: key-frame times far apart.
    std::vector<double> jumps, ffmpegJumps;
    {
        Host host(decoderMode);
        Clock::time_point at;
        ks_player_open(host.ctx, ("file://" + file).c_str(), 0.0f, nullptr);
        if (!host.waitPicture(0, 0, INT64_MAX, &at)) {
            fprintf(stderr, "no picture from %s\n", file.c_str());
            return 1;
        }
        const int targets[] = {30, 6, 46, 18, 54, 10, 40, 2, 26, 50};
        for (int i = 0; i < runs; ++i) {
            const int target = targets[i % 10];
            usleep(150 * 1000);  // a few frames of plain playback in between
            const size_t from = host.pictureCount();
            const auto start = Clock::now();
            ks_player_move_to_ts(host.ctx, target);
            // The first picture of the new place: every target is a key
            // frame's time, which the jump lands on.
            const int64_t low = target * 1000000LL, high = (target + 1) * 1000000LL;
            if (host.waitPicture(from, low, high, &at)) jumps.push_back(millis(at - start));
            const double f = ffmpegMs({"ffmpeg", "-nostdin", "-v", "error", "-ss", std::to_string(target), "-i", file,
                                       "-frames:v", "1", "-f", "null", "-"});
            if (f >= 0) ffmpegJumps.push_back(f);
        }
    }
    // What of ffmpeg's time is its start alone (loading its libraries).
    std::vector<double> ffmpegStarts;
    for (int i = 0; i < runs; ++i) {
        const double f = ffmpegMs({"ffmpeg", "-nostdin", "-v", "error", "-version"});
        if (f >= 0) ffmpegStarts.push_back(f);
    }
    const std::string loadAfterSeeks = loadAverage();

    // Speed 8 over a 60-s archive of two chunks.
    const std::string half = dir + "/half.mov";
    if (!shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1280x720:r=25 -t 30" + x264 + half)) return 1;
    t::ClipFrames clip = t::readClip(half);
    if (clip.frames.empty()) return 1;
    mkdir((dir + "/archive").c_str(), 0755);
    if (!recordChunk(clip, dir + "/archive/7", kChunk) || !recordChunk(clip, dir + "/archive/7", kChunk + 30)) {
        fprintf(stderr, "the recorder did not write the archive\n");
        return 1;
    }
    const std::string archive = "file://" + dir + "/archive?objid=7&s_time=" + std::to_string(kChunk) +
                                "&e_time=" + std::to_string(kChunk + 60);
    const std::string backward = "file://" + dir + "/archive?objid=7&s_time=" + std::to_string(kChunk + 60) +
                                 "&e_time=" + std::to_string(kChunk) + "&direction=0";
    const int allFrames = 2 * static_cast<int>(clip.frames.size());
    int keyFrames = 0;
    for (const t::ClipFrame& f : clip.frames) keyFrames += f.key ? 2 : 0;
    const SpeedRun plain = playArchive(archive, 0);
    const SpeedRun decoded = playArchive(archive, 2);
    const SpeedRun plainBack = playArchive(backward, 0);
    const SpeedRun decodedBack = playArchive(backward, 2);
    // Pace at speed 1, with and without B-frames.
    const int kPaceRuns = 3;
    const int64_t paceLastUs = (10 * 25 - 1) * 40000LL;
    std::vector<double> paces[2];
    for (int b = 0; b < 2; ++b) {
        const std::string pace = dir + (b != 0 ? "/pace_b.mov" : "/pace.mov");
        if (!shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=320x240:r=25 -t 10 -c:v libx264 -preset "
                   "ultrafast -pix_fmt yuv420p -g 25 -bf " + std::string(b != 0 ? "2" : "0") + " -an " + pace))
            return 1;
        for (int i = 0; i < kPaceRuns; ++i) {
            const double r = paceRatio(pace, decoderMode, paceLastUs);
            if (r > 0) paces[b].push_back(r);
        }
        std::sort(paces[b].begin(), paces[b].end());
    }
    const std::string loadAtEnd = loadAverage();

    printf("\n%-58s %12s %12s %s\n", "measure (720p25 H.264, GOP 50)", "kestrova", "ffmpeg CLI", "ratio");
    const double start = median(ffmpegStarts);
    auto row = [start](const char* name, const std::vector<double>& ours, const std::vector<double>& theirs) {
        const double a = median(ours), b = median(theirs);
        printf("%-58s %9.1f ms %9.1f ms %.2fx (goal <= 1.0x); %.2fx of ffmpeg less its start   [%zu/%zu runs]\n",
               name, a, b, b > 0 ? a / b : 0.0, b - start > 0 ? a / (b - start) : 0.0, ours.size(), theirs.size());
    };
    std::string name = "open to first frame, median (decoder mode " + std::to_string(decoderMode) + ")";
    row(name.c_str(), opens, ffmpegOpens);
    name = "jump to first frame, median (decoder mode " + std::to_string(decoderMode) + ")";
    row(name.c_str(), jumps, ffmpegJumps);
    auto speedRow = [](const char* name, const SpeedRun& r, int expected) {
        printf("%-58s %9.0f ms (first frame to end %.0f ms), %d of %d frames, %s %d; goal <= 7875 ms\n", name,
               r.wallMs, r.playMs, r.frames, expected,
               r.state == IDLE ? "IDLE" : r.state == STOPPED ? "STOPPED" : "no end", r.code);
        if (r.state != IDLE) printf("    %s", r.message.c_str());
    };
    printf("%-58s %12s %9.1f ms\n", "ffmpeg -version (its start alone), median", "", start);
    speedRow("speed 8, 60-s archive, open to IDLE, no decoding", plain, allFrames);
    speedRow("speed 8, 60-s archive, open to IDLE, decoding (mode 2)", decoded, allFrames);
    speedRow("speed 8 backward, 60-s archive, no decoding (key frames)", plainBack, keyFrames);
    speedRow("speed 8 backward, 60-s archive, decoding (mode 2)", decodedBack, keyFrames);
    for (int b = 0; b < 2; ++b) {
        const std::vector<double>& p = paces[b];
        printf("%-58s %.3fx (min %.3fx, max %.3fx; goal 1.0x)   [%zu/%d runs]\n",
               b != 0 ? "pace at speed 1, B-frames, media over wall time" : "pace at speed 1, no B-frames, media over wall time",
               p.empty() ? 0.0 : median(p), p.empty() ? 0.0 : p.front(), p.empty() ? 0.0 : p.back(), p.size(), kPaceRuns);
    }
    printf("load average after the seeks: %s, at the end: %s\n", loadAfterSeeks.c_str(), loadAtEnd.c_str());
    shell("rm -rf " + dir);
    return 0;
}
