// A host as the renderer interface expects one: a player decoding a live
// RTSP stream (GStreamer's server) to the renderer's preferred pixel format,
// its frames handed to ks_renderer_process from the player's thread, and the
// window painted from the host's SDL loop; the window then shows the
// stream's picture (a white ball on black).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "impl/renderer/RendererFixture.h"
#include "ks_player.h"
#include "ks_renderer.h"
#include "peers/RtspServerPeer.h"

namespace kestrova::renderer_test {
namespace {

using namespace std::chrono_literals;
namespace mounts = peers::mounts;

struct Host {
    ks_renderer_context_t* renderer = nullptr;
    ks_player_context_t* player = nullptr;
    std::atomic<bool> feeding{true};
    std::atomic<int> frames{0};
    std::atomic<int> wrongSize{0};
};

void onState(int state, const ks_player_result_t*, void* clientData) {
    Host* host = static_cast<Host*>(clientData);
    if (state == OPENED) ks_player_play(host->player);
}

void onFrame(const ks_player_frame_t* frame, const ks_player_time_range_t*, unsigned, void* clientData) {
    Host* host = static_cast<Host*>(clientData);
    if (frame->stream == nullptr || frame->stream->media_type != 1 || !host->feeding) return;
    if (frame->width != mounts::kLiveWidth || frame->height != mounts::kLiveHeight) ++host->wrongSize;
    ks_renderer_process(host->renderer, frame);
    ++host->frames;
}

class KsRendererRtspTest : public RendererFixture {};

TEST_F(KsRendererRtspTest, PlayerFramesDecodedToThePreferredFormatAreShown) {
    peers::RtspServerPeer& server = peers::sharedRtspServer();
    struct Case {
        const char* title;
        KS_PLAYER_PIXEL_FORMAT expected;
    } cases[] = {{"viewer", KS_PLAYER_PIXEL_FORMAT_YUV420P}, {"viewer__2", KS_PLAYER_PIXEL_FORMAT_BGRA}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const unsigned long window = createWindow(c.title, mounts::kLiveWidth, mounts::kLiveHeight, 0xff00ff);
        Host host;
        testing::internal::CaptureStdout();
        host.renderer = ks_renderer_create(nativeHandle(window));
        testing::internal::GetCapturedStdout();
        ASSERT_NE(host.renderer, nullptr);
        ASSERT_EQ(ks_renderer_get_preferred_pixel_format(host.renderer), c.expected);
        onExposed = [&host] { ks_renderer_paint(host.renderer, KS_IMAGE_FILL_MODE_STRETCH, nullptr, nullptr); };

        ks_player_config_t config = {};
        config.rtp_transport = 1;
        config.decoder_mode = 2;
        config.pixel_format = ks_renderer_get_preferred_pixel_format(host.renderer);
        config.client_data = &host;
        host.player = ks_player_create(&config);
        ASSERT_NE(host.player, nullptr);
        ks_player_callbacks_t callbacks = {};
        callbacks.on_frame = onFrame;
        callbacks.on_state_changed = onState;
        ks_player_set_callbacks(host.player, &callbacks);
        ASSERT_TRUE(ks_player_open(host.player, server.url(mounts::kH264).c_str(), 1.0f, nullptr));

        const int exposedBefore = exposedEvents();
        EXPECT_TRUE(runLoopUntil([&] { return host.frames >= 20 && exposedEvents() - exposedBefore >= 20; }, 30s))
            << host.frames << " frames";
        EXPECT_EQ(host.wrongSize.load(), 0);

        // The ball pattern: mostly black with a bright ball, nothing of the
        // window's magenta left.
        int dark = 0, bright = 0, magenta = 0;
        for (int y = 4; y < mounts::kLiveHeight; y += 8) {
            for (int x = 4; x < mounts::kLiveWidth; x += 8) {
                const uint32_t p = pixel(window, x, y);
                if (channelsNear(p, 0x000000, 24)) ++dark;
                if (channelsNear(p, 0xffffff, 40)) ++bright;
                if (channelsNear(p, 0xff00ff, 40)) ++magenta;
            }
        }
        EXPECT_GT(dark, 600) << "of 1200 samples";
        EXPECT_GT(bright, 5);
        EXPECT_EQ(magenta, 0);

        // Stop feeding, let a process under way finish, then tear down.
        host.feeding = false;
        runLoopUntil([] { return false; }, 100ms);
        ks_player_destroy(host.player);
        ks_renderer_destroy(host.renderer);
        drainEvents();
    }
}

}  // namespace
}  // namespace kestrova::renderer_test
