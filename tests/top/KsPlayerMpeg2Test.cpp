// MPEG-2 video from GStreamer's rtpmpvpay (several pictures per packet, the
// marker bit only at the end of such a group): the host gets as many
// pictures as ffprobe counts on the same mount over the same seconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "ks_player.h"
#include "peers/RtspServerPeer.h"
#include "peers/Subprocess.h"

using kestrova::peers::Subprocess;
namespace mounts = kestrova::peers::mounts;
using Clock = std::chrono::steady_clock;

namespace {

struct Counter {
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
    ++counter->pictures;
}

class KsPlayerMpeg2 : public kestrova::peers::RtspServerTest {};

TEST_F(KsPlayerMpeg2, HostGetsEveryPictureFfprobeCounts) {
    const std::string url = server().url(mounts::kMpeg2);
    const auto seconds = std::chrono::seconds(6);
    Subprocess ffprobe;
    std::string error;
    // A short analysis, so that its pictures come out as they arrive.
    ASSERT_TRUE(ffprobe.start({"stdbuf", "-oL", "ffprobe", "-v", "error", "-analyzeduration", "500000",
                               "-select_streams", "v:0", "-show_entries", "frame=pict_type", "-of", "csv=p=0",
                               url},
                              Subprocess::Output::Capture, &error))
        << error;
    const auto start = Clock::now();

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

    int probed = 0;
    std::string line;
    while (Clock::now() < start + seconds) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + seconds - Clock::now());
        if (!ffprobe.readLine(&line, std::max(left, std::chrono::milliseconds(1)))) continue;
        if (!line.empty()) ++probed;
    }
    const int kit = counter.pictures.load();
    ffprobe.stop();
    ks_player_destroy(counter.ctx);

    // 25 pictures a second; each side starts at a key frame of its own
    // (15 pictures apart) and sets up at its own pace.
    ASSERT_GT(probed, 60) << "ffprobe saw too little to compare with";
    const int tolerance = std::max(20, probed / 6);
    EXPECT_NEAR(kit, probed, tolerance) << "kit " << kit << ", ffprobe " << probed;
    EXPECT_EQ(counter.width.load(), mounts::kLiveWidth);
}

}  // namespace
