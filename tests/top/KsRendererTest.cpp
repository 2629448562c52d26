// The renderer C interface: the image records, the context contract, the
// pixel format it asks players for, and how process and paint share the
// context (paint never waits for a process), under an Xvfb of the test's own.
#include "ks_renderer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "impl/renderer/RendererFixture.h"

namespace kestrova::renderer_test {
namespace {

using Layout = Picture::Layout;
using namespace std::chrono_literals;

TEST(KsRendererRecords, NeutralDefaultsAndEqualityWithinATolerance) {
    ks_image_calibration_t calibration;
    EXPECT_FLOAT_EQ(calibration.brightness, 0.0f);
    EXPECT_FLOAT_EQ(calibration.contrast, 1.0f);
    EXPECT_FLOAT_EQ(calibration.saturation, 1.0f);
    ks_image_pan_zoom_t panZoom;
    EXPECT_FLOAT_EQ(panZoom.center_x, 0.5f);
    EXPECT_FLOAT_EQ(panZoom.center_y, 0.5f);
    EXPECT_FLOAT_EQ(panZoom.zoom, 1.0f);
    EXPECT_EQ(panZoom.rotation, 0);

    // The C initialisers give the same values over whatever was there.
    ks_image_calibration_t c;
    c.brightness = c.contrast = c.saturation = 7.0f;
    ks_image_calibration_init(&c);
    EXPECT_TRUE(c == calibration);
    ks_image_pan_zoom_t p;
    p.center_x = p.center_y = p.zoom = 7.0f;
    p.rotation = 90;
    ks_image_pan_zoom_init(&p);
    EXPECT_TRUE(p == panZoom);

    struct CalibrationCase {
        float brightness, contrast, saturation;
        bool equal;
    } calibrations[] = {
        {0.0f, 1.0f, 1.0f, true},          {0.000009f, 1.0f, 1.0f, true},
        {0.00002f, 1.0f, 1.0f, false},     {0.0f, 1.00002f, 1.0f, false},
        {0.0f, 1.0f, 0.99998f, false},     {0.0f, 0.999995f, 1.000005f, true},
    };
    for (const CalibrationCase& k : calibrations) {
        ks_image_calibration_t other;
        other.brightness = k.brightness;
        other.contrast = k.contrast;
        other.saturation = k.saturation;
        const ks_image_calibration_t copy = other;
        EXPECT_EQ(copy == calibration, k.equal) << k.brightness << " " << k.contrast << " " << k.saturation;
        EXPECT_EQ(copy != calibration, !k.equal);
        EXPECT_EQ(ks_image_calibration_equal(&calibration, &copy) != 0, k.equal);
    }

    struct PanZoomCase {
        float x, y, zoom;
        int rotation;
        bool equal;
    } panZooms[] = {
        {0.5f, 0.5f, 1.0f, 0, true},     {0.500009f, 0.5f, 1.0f, 0, true}, {0.5f, 0.50002f, 1.0f, 0, false},
        {0.5f, 0.5f, 1.00002f, 0, false}, {0.5f, 0.5f, 1.0f, 1, false},    {0.49998f, 0.5f, 1.0f, 0, false},
    };
    for (const PanZoomCase& k : panZooms) {
        ks_image_pan_zoom_t other;
        other.center_x = k.x;
        other.center_y = k.y;
        other.zoom = k.zoom;
        other.rotation = k.rotation;
        const ks_image_pan_zoom_t copy = other;
        EXPECT_EQ(copy == panZoom, k.equal) << k.x << " " << k.y << " " << k.zoom << " " << k.rotation;
        EXPECT_EQ(copy != panZoom, !k.equal);
        EXPECT_EQ(ks_image_pan_zoom_equal(&copy, &panZoom) != 0, k.equal);
    }
}

TEST(KsRendererRecords, PackedToFourBytes) {
    EXPECT_EQ(sizeof(ks_image_calibration_t), 12u);
    EXPECT_EQ(sizeof(ks_image_pan_zoom_t), 16u);
    EXPECT_EQ(offsetof(ks_image_pan_zoom_t, rotation), 12u);
    EXPECT_EQ(alignof(ks_image_pan_zoom_t), 4u);
}

TEST(KsRendererContractDeathTest, EveryCallAssertsAContext) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ks_player_frame_t frame{};
    EXPECT_DEATH(ks_renderer_process(nullptr, &frame), "ctx != NULL");
    EXPECT_DEATH(ks_renderer_paint(nullptr, KS_IMAGE_FILL_MODE_STRETCH, nullptr, nullptr), "ctx != NULL");
    EXPECT_DEATH(ks_renderer_get_preferred_pixel_format(nullptr), "ctx != NULL");
    EXPECT_DEATH(ks_renderer_destroy(nullptr), "ctx != NULL");
}

// SDL_CreateWindowFrom fails under the dummy driver: no context, and the
// reason in FFmpeg's log at error level.
TEST(KsRendererCreate, FailsWithoutAWindowSystem) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    AvLogCapture log;
    EXPECT_EQ(ks_renderer_create(reinterpret_cast<void*>(0x200001)), nullptr);
    EXPECT_TRUE(log.contains("16 impl/renderer/sdl2/SDL2_Renderer_Impl:")) << testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains(" SDL_CreateWindowFrom() failed with error: ")) << testing::PrintToString(log.lines());
    SDL_Event event;
    EXPECT_EQ(SDL_PollEvent(&event), 0) << "nothing posted for a renderer that failed";
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    unsetenv("SDL_VIDEODRIVER");
}

class KsRendererTest : public RendererFixture {
protected:
    ks_renderer_context_t* create(const std::string& title, unsigned long* window) {
        *window = createWindow(title, 64, 48, 0x202020);
        testing::internal::CaptureStdout();
        ks_renderer_context_t* ctx = ks_renderer_create(nativeHandle(*window));
        testing::internal::GetCapturedStdout();
        if (ctx != nullptr) {
            onExposed = [ctx] {
                ks_image_calibration_t calibration;
                EXPECT_EQ(ks_renderer_paint(ctx, KS_IMAGE_FILL_MODE_FIT, &calibration, nullptr), 0);
            };
        }
        return ctx;
    }
};

TEST_F(KsRendererTest, PreferredPixelFormatFollowsTheDriver) {
    struct Case {
        const char* title;
        KS_PLAYER_PIXEL_FORMAT format;
    } cases[] = {{"software__2", KS_PLAYER_PIXEL_FORMAT_BGRA}, {"opengl", KS_PLAYER_PIXEL_FORMAT_YUV420P}};
    for (const Case& c : cases) {
        unsigned long window = 0;
        ks_renderer_context_t* ctx = create(c.title, &window);
        ASSERT_NE(ctx, nullptr) << c.title;
        EXPECT_EQ(ks_renderer_get_preferred_pixel_format(ctx), c.format) << c.title;
        ks_renderer_destroy(ctx);
        drainEvents();
    }
}

TEST_F(KsRendererTest, PaintDrawsNothingBeforeTheFirstFrameNorWhileAProcessWaitsButIsAskedForAgain) {
    unsigned long window = 0;
    ks_renderer_context_t* ctx = create("software__2", &window);
    ASSERT_NE(ctx, nullptr);
    ks_image_pan_zoom_t panZoom;
    EXPECT_EQ(ks_renderer_paint(ctx, KS_IMAGE_FILL_MODE_STRETCH, nullptr, &panZoom), 0);
    EXPECT_TRUE(waitForColour(window, 32, 24, 0x202020, 0, 200ms));

    Picture green = Picture::uniform(Layout::Bgra, 32, 24, 0x00ff00);
    Picture blue = Picture::uniform(Layout::Bgra, 32, 24, 0x0000ff);
    std::atomic<int> processed{0};
    std::atomic<bool> again{false};
    std::thread worker([&] {
        EXPECT_EQ(ks_renderer_process(ctx, &green.frame), 0);
        ++processed;
        while (!again) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(ks_renderer_process(ctx, &blue.frame), 0);
        ++processed;
    });
    EXPECT_TRUE(runLoopUntil([&] { return processed.load() == 1; }, 30s));
    EXPECT_TRUE(waitForColour(window, 32, 24, 0x00ff00, 2));

    // The second process holds the context while it waits for this thread
    // (which does not run the loop meanwhile): paint returns at once
    // without drawing.
    const int exposedBefore = exposedEvents();
    const Uint32 releasedAt = SDL_GetTicks();
    // The loop paints on exposed events only once the process has returned:
    // a paint that succeeds between the process letting the context go and
    // its looking at the refusal settles the debt itself, and the process
    // then rightly asks for nothing more.
    struct Restore {
        std::function<void()>& slot;
        const std::function<void()> saved;
        ~Restore() { slot = saved; }
    } restore{onExposed, onExposed};
    onExposed = [&] {
        if (processed.load() == 2) restore.saved();
    };
    again = true;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!uploadQueued() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(uploadQueued());
    fillWindow(window, 0xff00ff);
    EXPECT_EQ(ks_renderer_paint(ctx, KS_IMAGE_FILL_MODE_STRETCH, nullptr, nullptr), 0);
    EXPECT_TRUE(channelsNear(pixel(window, 32, 24), 0xff00ff, 0)) << std::hex << pixel(window, 32, 24);
    EXPECT_EQ(processed.load(), 1);
    EXPECT_TRUE(runLoopUntil([&] { return processed.load() == 2; }, 30s));
    worker.join();
    // The refused paint is owed: besides the upload's exposed event, the
    // process asks for one more once it has let the context go.
    EXPECT_TRUE(runLoopUntil([&] { return exposedEvents() == exposedBefore + 2; }, 30s))
        << exposedEvents() << " exposed events, " << exposedBefore << " before the second process began at "
        << releasedAt << "; posted/taken:" << exposedTimes();
    EXPECT_TRUE(waitForColour(window, 32, 24, 0x0000ff, 2));
    ks_renderer_destroy(ctx);
}

// A host that decodes ahead feeds frames back to back: the exposed event of
// each upload, and the repaint owed for it, find the next process holding
// the renderer. The window must still follow the pictures while they keep
// coming.
TEST_F(KsRendererTest, FramesFedBackToBackReachTheWindowWhileTheyKeepComing) {
    unsigned long window = 0;
    ks_renderer_context_t* ctx = create("software__2", &window);
    ASSERT_NE(ctx, nullptr);
    const uint32_t colours[] = {0xff0000, 0x00ff00, 0x0000ff};
    std::vector<Picture> pictures;
    for (uint32_t colour : colours) pictures.push_back(Picture::uniform(Layout::Bgra, 32, 24, colour));
    std::atomic<int> feeding{0};
    std::atomic<int> processed{0};
    std::atomic<bool> stop{false}, finished{false};
    std::thread worker([&] {
        while (!stop) {
            ks_renderer_process(ctx, &pictures[static_cast<size_t>(feeding.load())].frame);
            ++processed;
        }
        finished = true;
    });
    // Back to back, every paint comes while the next process holds the
    // renderer and waits for this thread: here it always does.
    onExposed = [&] {
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (!uploadQueued() && !finished && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100us);
        }
        ks_renderer_paint(ctx, KS_IMAGE_FILL_MODE_STRETCH, nullptr, nullptr);
    };
    for (int i = 0; i < 3; ++i) {
        feeding = i;
        const int before = processed.load();
        EXPECT_TRUE(runLoopUntil([&] { return channelsNear(pixel(window, 32, 24), colours[i], 2); }, 15s))
            << i << ": " << std::hex << pixel(window, 32, 24);
        // The process that uploaded this picture may have it drawn before its own thread
        // runs again to count it: wait for the count, with the loop running for the next.
        EXPECT_TRUE(runLoopUntil([&] { return processed.load() > before; }, 15s))
            << i << ": " << processed.load() << " processed, " << before << " before";
    }
    stop = true;
    EXPECT_TRUE(runLoopUntil([&] { return finished.load(); }, 30s));
    worker.join();
    onExposed = nullptr;  // exposed events still queued must not paint a destroyed renderer
    ks_renderer_destroy(ctx);
    drainEvents();
}

}  // namespace
}  // namespace kestrova::renderer_test
