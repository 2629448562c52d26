// MPEG-2 video from GStreamer's rtpmpvpay (several pictures per packet, the
// marker bit only at the end of such a group): the host gets every picture
// ffprobe counts on the same mount, burst by burst of the stream's own
// time. Both sides are measured in media time from the same packets, so a
// busy machine that delays or bunches them changes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "ks_player.h"
#include "peers/RtspServerPeer.h"
#include "peers/Subprocess.h"

using kestrova::peers::Subprocess;
namespace mounts = kestrova::peers::mounts;
using Clock = std::chrono::steady_clock;

namespace {

// The stream's bursts of pictures, counted the same way on both
// sides. The server's MPEG-2 encoder works a GOP ahead and hands its
// pictures over in a burst, which the server stamps as they leave: over RTP
// the packets of a burst carry times a millisecond apart, and only a
// packet's first picture has a time of its own. ffprobe shows that time on
// the packet's first picture and none on the others; the host gives the
// others the picture duration of the sequence header after the one before,
// so a packet's first picture is one whose step from the one before is not
// that duration. The stream is cut into segments at the timed pictures that
// follow a step of more than half a picture interval (between bursts), each
// giving its pictures and the time to the next cut. How far apart the
// bursts are follows the server's load, but both sides see the same
// packets: the host's segments are ffprobe's, in order, and a picture the
// host loses or makes up shows in a segment's count. The first second is
// left out (the clock's synchronisation by the sender's reports).
struct Bursts {
    struct Segment {
        double seconds;
        int pictures;
    };
    std::vector<Segment> segments;
    double start = -1, lastTime = -1, cutTime = -1;
    int sinceCut = 0, window = 0;

    void add(bool timed, double time) {
        if (timed && start < 0) start = time;
        if (timed && time >= start + 1.0) {
            const double step = time - lastTime;
            if (cutTime < 0 || step > 0.02 || step < 0) {
                if (cutTime >= 0 && time > cutTime) {
                    segments.push_back({time - cutTime, sinceCut});
                    window += sinceCut;
                }
                cutTime = time;
                sinceCut = 0;
            }
            lastTime = time;
        }
        if (cutTime >= 0) ++sinceCut;
    }
    // ffprobe's line: the picture's time, or nothing.
    void addLine(const std::string& line) {
        char* end = nullptr;
        const double time = std::strtod(line.c_str(), &end);
        add(end != line.c_str(), time);
    }
    // Where these segments lie in other's: the offset at which the most are
    // as long as their counterparts (in a steady stream many are, at any
    // offset; then the pictures decide).
    int offsetIn(const Bursts& other) const {
        int best = 0, bestScore = -1;
        const int n = static_cast<int>(other.segments.size());
        for (int from = -static_cast<int>(segments.size()) + 1; from < n; ++from) {
            int score = 0;
            for (size_t i = 0; i < segments.size(); ++i) {
                const long j = from + static_cast<long>(i);
                if (j < 0 || j >= n) continue;
                const Segment& a = segments[i];
                const Segment& b = other.segments[j];
                if (std::abs(a.seconds - b.seconds) < 0.002) score += a.pictures == b.pictures ? 2 : 1;
            }
            if (score > bestScore) {
                bestScore = score;
                best = from;
            }
        }
        return best;
    }
    std::string text() const {
        std::string out;
        for (const Segment& s : segments)
            out += " " + std::to_string(s.pictures) + "/" + std::to_string(s.seconds).substr(0, 5);
        return out;
    }
};

// The host's picture times, in the order they came.
struct HostTimes {
    std::vector<double> times;

    // The usual step: the picture duration.
    double duration() const {
        std::vector<double> steps;
        for (size_t i = 1; i < times.size(); ++i) steps.push_back(times[i] - times[i - 1]);
        std::sort(steps.begin(), steps.end());
        return steps.empty() ? 0 : steps[steps.size() / 2];
    }
    Bursts bursts() const {
        const double usual = duration();
        Bursts out;
        for (size_t i = 0; i < times.size(); ++i) {
            const bool timed = i == 0 || std::abs(times[i] - times[i - 1] - usual) > 0.01 * usual;
            out.add(timed, times[i]);
        }
        return out;
    }
};

struct Counter {
    std::mutex mutex;
    HostTimes host;
    std::atomic<int> pictures{0};
    std::atomic<int> width{0};
    ks_player_context_t* ctx = nullptr;
};

void onState(int state, const ks_player_result_t*, void* clientData) {
    if (state == OPENED) ks_player_play(static_cast<Counter*>(clientData)->ctx);
}

void onFrame(const ks_player_frame_t* frame, const ks_player_time_range_t*, unsigned, void* clientData) {
    Counter* counter = static_cast<Counter*>(clientData);
    if (frame->stream == nullptr || frame->stream->media_type != 1 || frame->width <= 0) return;
    counter->width = frame->width;
    {
        std::lock_guard<std::mutex> lock(counter->mutex);
        counter->host.times.push_back(frame->timestamp->tv_sec + frame->timestamp->tv_usec / 1e6);
    }
    ++counter->pictures;
}

class KsPlayerMpeg2 : public kestrova::peers::RtspServerTest {};

TEST_F(KsPlayerMpeg2, HostGetsEveryPictureFfprobeCounts) {
    const std::string url = server().url(mounts::kMpeg2);
    Subprocess ffprobe;
    std::string error;
    // A short analysis, so that its pictures come out as they arrive.
    ASSERT_TRUE(ffprobe.start({"stdbuf", "-oL", "ffprobe", "-v", "error", "-analyzeduration", "500000",
                               "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of", "csv=p=0",
                               url},
                              Subprocess::Output::Capture, &error))
        << error;

    Counter counter;
    ks_player_config_t config = {};
    config.rtp_transport = 1;
    config.decoder_mode = 3;
    config.pixel_format = KS_PLAYER_PIXEL_FORMAT_YUV420P;
    config.client_data = &counter;
    counter.ctx = ks_player_create(&config);
    ASSERT_NE(counter.ctx, nullptr);
    ks_player_callbacks_t table = {};
    table.on_frame = onFrame;
    table.on_state_changed = onState;
    ks_player_set_callbacks(counter.ctx, &table);
    ASSERT_TRUE(ks_player_open(counter.ctx, url.c_str(), 0.0f, nullptr));

    // Six seconds of 25 pictures a second on each side; the bound is for a busy machine.
    const int kEnough = 150;
    Bursts probed;
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    std::string line;
    while ((probed.window < kEnough || counter.pictures.load() < kEnough) && Clock::now() < deadline) {
        if (ffprobe.readLine(&line, std::chrono::milliseconds(50)) && probed.window < kEnough && !line.empty()) {
            probed.addLine(line);
        }
    }
    ffprobe.stop();
    ks_player_destroy(counter.ctx);

    ASSERT_GE(probed.window, kEnough) << "ffprobe saw too little to compare with";
    ASSERT_GE(counter.host.times.size(), static_cast<size_t>(kEnough)) << "the host got too few pictures";
    const Bursts host = counter.host.bursts();
    ASSERT_GE(host.segments.size(), 5u) << "the host's pictures show too few bursts:" << host.text();
    const std::string both = "\nhost (pictures/seconds):" + host.text() + "\nffprobe:" + probed.text();
    // Both saw the same bursts: where the two windows overlap, the host's
    // are ffprobe's, with as many pictures, but for one: the host's clock
    // steps when the first sender report comes, which can cut a burst of
    // its own in two.
    const int from = host.offsetIn(probed);
    int overlapping = 0;
    std::string differing;
    for (size_t i = 0; i < host.segments.size(); ++i) {
        const long j = from + static_cast<long>(i);
        if (j < 0 || j >= static_cast<long>(probed.segments.size())) continue;
        ++overlapping;
        const Bursts::Segment& a = host.segments[i];
        const Bursts::Segment& b = probed.segments[j];
        if (std::abs(a.seconds - b.seconds) >= 0.002 || a.pictures != b.pictures)
            differing += " " + std::to_string(i);
    }
    EXPECT_GE(overlapping, 5) << both;
    EXPECT_LE(std::count(differing.begin(), differing.end(), ' '), 1)
        << "the host's bursts" << differing << " differ from ffprobe's" << both;
    // Each picture of a packet after its first follows by the stream's own rate.
    EXPECT_NEAR(1.0 / counter.host.duration(), 25.0, 0.1);
    EXPECT_EQ(counter.width.load(), mounts::kLiveWidth);
}

}  // namespace
