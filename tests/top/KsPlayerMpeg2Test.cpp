// MPEG-2 video from GStreamer's rtpmpvpay (several pictures per packet, the
// marker bit only at the end of such a group): the host gets as many
// pictures per second of the stream's own time as ffprobe counts on the
// same mount. Both sides are measured in media time, so a busy machine that
// delays either of them changes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// The host's pictures in media time: the steps between neighbouring
// pictures' times. The usual step is the picture interval; steps of two or
// three intervals are a picture or two that never came, and a step back or a
// longer one is the clock being synchronised (RTCP), not loss.
struct PictureSteps {
    std::vector<double> steps;
    double last = 0;
    int pictures = 0;

    void add(double time) {
        if (pictures++ > 0) steps.push_back(time - last);
        last = time;
    }
    double interval() const {
        std::vector<double> sorted = steps;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
    // Jitter in the times cancels out over the sum of the steps.
    int missing() const {
        const double usual = interval();
        double covered = 0;
        int counted = 0;
        for (double step : steps) {
            if (usual <= 0 || step <= 0 || step > 3.5 * usual) continue;
            covered += step;
            ++counted;
        }
        return static_cast<int>(covered / usual + 0.5) - counted;
    }
};

// ffprobe's pictures per second of the stream's time, after its first
// second. Over RTP only the first picture of a packet has a time of its own,
// and the server sends a group of pictures in a burst whose packets carry
// times a millisecond apart: so the stream is cut into segments at the times
// that follow a step of more than half a picture interval, and each segment
// gives its pictures and the time to the next cut. ffprobe's clock is
// synchronised by the sender's reports, which can come late on a busy
// machine: a segment whose interval per picture is far from the usual one is
// that step, not pictures, and is left out.
struct ProbedRate {
    struct Segment {
        double seconds;
        int pictures;
    };
    std::vector<Segment> segments;
    double start = -1, lastTime = -1, cutTime = -1;
    int sinceCut = 0, window = 0;

    void add(const std::string& line) {
        char* end = nullptr;
        double time = std::strtod(line.c_str(), &end);
        const bool timed = end != line.c_str();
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
    // Seconds and pictures of the segments whose interval per picture is
    // within half of the usual one.
    Segment usual() const {
        std::vector<double> intervals;
        for (const Segment& s : segments) intervals.push_back(s.seconds / s.pictures);
        if (intervals.empty()) return {0, 0};
        std::sort(intervals.begin(), intervals.end());
        const double typical = intervals[intervals.size() / 2];
        Segment sum = {0, 0};
        for (const Segment& s : segments) {
            const double interval = s.seconds / s.pictures;
            if (interval < 0.5 * typical || interval > 1.5 * typical) continue;
            sum.seconds += s.seconds;
            sum.pictures += s.pictures;
        }
        return sum;
    }
    // From the median segment, as the host's rate is from its median step:
    // a busy server stamps a few groups closer together or further apart.
    double perSecond() const {
        std::vector<double> intervals;
        for (const Segment& s : segments) intervals.push_back(s.seconds / s.pictures);
        if (intervals.empty()) return 0;
        std::sort(intervals.begin(), intervals.end());
        return 1.0 / intervals[intervals.size() / 2];
    }
};

struct Counter {
    std::mutex mutex;
    PictureSteps steps;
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
        counter->steps.add(frame->timestamp->tv_sec + frame->timestamp->tv_usec / 1e6);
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
    ProbedRate probed;
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    std::string line;
    while ((probed.window < kEnough || counter.pictures.load() < kEnough) && Clock::now() < deadline) {
        if (ffprobe.readLine(&line, std::chrono::milliseconds(50)) && probed.window < kEnough && !line.empty()) {
            probed.add(line);
        }
    }
    ffprobe.stop();
    ks_player_destroy(counter.ctx);

    ASSERT_GE(probed.window, kEnough) << "ffprobe saw too little to compare with";
    ASSERT_GE(counter.steps.pictures, kEnough) << "the host got too few pictures";
    // The clock's synchronisation moves a few pictures' times by a fraction of an interval.
    EXPECT_LE(std::abs(counter.steps.missing()), 5) << "of " << counter.steps.pictures << " pictures";
    const double kitRate = 1.0 / counter.steps.interval();
    EXPECT_NEAR(kitRate, probed.perSecond(), probed.perSecond() * 0.05)
        << "kit " << counter.steps.pictures << " pictures, ffprobe " << probed.usual().pictures << " in "
        << probed.usual().seconds << " s";
    EXPECT_EQ(counter.width.load(), mounts::kLiveWidth);
}

}  // namespace
