#pragma once
// Renderer tests run against a real X server: each test starts its own Xvfb
// (on a display it picks itself, -displayfd), makes its windows with Xlib,
// initialises SDL video on the x11 driver and runs the host's SDL event loop
// on the test's main thread, as a host would. Pixels are read back from the
// server with XGetImage. Xvfb dies with the test process (parent-death
// signal) and ends when its last client goes away.
//
//   class MyTest : public kestrova::renderer_test::RendererFixture {};
//   unsigned long window = createWindow("name__2");
//   ... ks_renderer_create(nativeHandle(window)) ...
//   runLoopUntil([&] { return exposedEvents() > 0; });
//   EXPECT_TRUE(waitForColour(window, 8, 8, 0xff0000));
//
// Everything but the log capture is used from the test's main thread.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdarg>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ks_player.h"
#include "peers/Subprocess.h"

// Xlib stays out of the tests' own code: its macros (None, Status, ...)
// clash with ordinary names.
struct _XDisplay;

namespace kestrova::renderer_test {

// An Xvfb of its own: started with -displayfd, stopped by its PID.
class XvfbServer {
public:
    ~XvfbServer() { stop(); }
    // Starts a width x height x 24 screen; false and a reason on failure.
    bool start(int width, int height, std::string* error);
    void stop() { child_.stop(); }
    // ":N"
    const std::string& display() const { return display_; }

private:
    peers::Subprocess child_;
    std::string display_;
};

// Collects FFmpeg's log lines (where the renderer reports failures) while
// installed. Lines arrive from any thread.
class AvLogCapture {
public:
    AvLogCapture();
    ~AvLogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
    void clear();

private:
    static void callback(void* avcl, int level, const char* format, va_list args);
};

// A picture in one of the layouts the renderer takes, as a player delivers
// it: four quadrants of the given colours (0xRRGGBB: top left, top right,
// bottom left, bottom right).
struct Picture {
    enum class Layout { Bgra, I420 };
    static Picture make(Layout layout, int width, int height, const uint32_t quadrants[4]);
    static Picture uniform(Layout layout, int width, int height, uint32_t colour);
    Picture() = default;
    Picture(Picture&&) = default;  // the planes keep their addresses
    Picture(const Picture&) = delete;

    ks_player_frame_t frame{};
    std::vector<uint8_t> planes[3];
};

class RendererFixture : public ::testing::Test {
protected:
    static constexpr int kScreenWidth = 320;
    static constexpr int kScreenHeight = 240;

    void SetUp() override;
    void TearDown() override;

    // A mapped top-level window with the title, filled with background.
    unsigned long createWindow(const std::string& title, int width = 64, int height = 48,
                               uint32_t background = 0x202020);
    static void* nativeHandle(unsigned long window) { return reinterpret_cast<void*>(window); }
    // Fills the window with a colour from the test's own connection.
    void fillWindow(unsigned long window, uint32_t colour);

    // The host's SDL loop: runs our user events, records the announcements
    // (user events with a NULL second datum) and exposed events, and calls
    // onExposed for each exposed event. Returns when done() holds (true) or
    // the time is up (false; the default is for a busy machine under a
    // sanitizer).
    bool runLoopUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Dispatches what is queued now, without waiting.
    void drainEvents();
    // A user event with a non-NULL second datum is waiting in the queue.
    bool uploadQueued();

    // 0xRRGGBB of a window pixel.
    uint32_t pixel(unsigned long window, int x, int y);
    // Waits (running the loop) until the pixel is within tolerance per
    // channel of colour; false when it never is.
    bool waitForColour(unsigned long window, int x, int y, uint32_t colour, int tolerance = 6,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

    int exposedEvents() const { return exposed_; }
    // When each exposed event was posted and when it was taken, in SDL's
    // milliseconds, for a failure message: an event SDL posts for the window
    // system and one the renderer posts look alike otherwise.
    std::string exposedTimes() const { return exposedTimes_; }
    // A user event with a NULL second datum: a renderer set up on a window.
    struct Announcement {
        uint32_t windowId;
        void* nativeWindow;
    };
    const std::vector<Announcement>& announcements() const { return announcements_; }

    std::function<void()> onExposed;
    // The window is mapped and viewable.
    bool windowViewable(unsigned long window);

    _XDisplay* display_ = nullptr;
    XvfbServer xvfb_;

private:
    void dispatch(const SDL_Event& event);

    std::vector<unsigned long> windows_;
    std::vector<Announcement> announcements_;
    int exposed_ = 0;
    std::string exposedTimes_;
};

bool channelsNear(uint32_t a, uint32_t b, int tolerance);
// Colour to BT.601 limited-range Y, U, V (what SDL's YUV textures assume).
void toYuv(uint32_t rgb, uint8_t* y, uint8_t* u, uint8_t* v);

}  // namespace kestrova::renderer_test
