/*
 * Implements the harness under the renderer tests: a private X server, an FFmpeg log collector,
 * test pictures, and an SDL event loop with pixel reading. SetUp starts Xvfb, points DISPLAY at
 * it, opens the test's own Xlib connection and then initialises SDL video, so that both
 * connections meet on one server; TearDown undoes this in reverse. Events taken from SDL's queue
 * go through dispatch, which runs posted functions, records announcements and counts exposed
 * events. The waiting calls mix that dispatch with their checks, because posted work runs only
 * once its event is taken.
 */
#include "impl/renderer/RendererFixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>

#include <cstring>

#include <algorithm>
#include <cstdio>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

namespace kestrova::renderer_test {

using Clock = std::chrono::steady_clock;

namespace {

// Mesa's DRI driver keeps process-lifetime state in its own statics (the executable-memory heap
// of its vertex code generator, made on the first draw) and is unloaded when the last screen
// closes, which leaves that state unreachable. A host keeps its GL driver loaded while it runs;
// the tests keep the one they used loaded for the rest of the process, with a reference of their own.
void keepGlDriverLoaded() {
    // Once a driver is held, later calls return at once, so references do not pile up test by
    // test.
    static bool kept = false;
    if (kept) return;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) -> int {
            const char* name = info->dlpi_name;
            const size_t n = std::strlen(name);
            // RTLD_NOLOAD gives a handle only for an object that is already loaded and adds a
            // reference to it; the handle is never closed, which keeps the driver mapped. The
            // length test keeps name + n - 7 inside the string: swrast_dri.so has 13 characters
            // and is compared from index 6, while the empty name of the main program is skipped.
            if (n > 7 && std::strcmp(name + n - 7, "_dri.so") == 0 && dlopen(name, RTLD_LAZY | RTLD_NOLOAD) != nullptr)
                kept = true;
            // Zero makes dl_iterate_phdr go on to the next object.
            return 0;
        },
        nullptr);
}

}  // namespace

// ---- Xvfb ----

bool XvfbServer::start(int width, int height, std::string* error) {
    // -displayfd 1: Xvfb picks a free display and writes its number on the
    // captured standard output once it accepts connections. setpriv makes
    // it die with this process; -terminate ends it once the last client
    // (the test and SDL) has gone.
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    if (!child_.start({"setpriv", "--pdeathsig", "KILL", "Xvfb", "-displayfd", "1", "-screen", "0", screen,
                       "-nolisten", "tcp", "-terminate"},
                      peers::Subprocess::Output::Capture, error)) {
        return false;
    }
    std::string line;
    // The first line is the display number, so 99 becomes ":99". An empty line counts as a failure
    // like a timeout, and the child is stopped before the error is returned.
    if (!child_.readLine(&line, std::chrono::seconds(60)) || line.empty()) {
        child_.stop();
        if (error) *error = "Xvfb did not report a display";
        return false;
    }
    display_ = ":" + line;
    return true;
}

// ---- FFmpeg log capture ----

namespace {

// Guards the logLines pointer as well as the vector behind it, since log lines can arrive on other
// threads while a capture is being read or destroyed.
std::mutex logMutex;
// Global because av_log_set_callback takes one function for the whole process and no user pointer.
// Null means that no capture is installed, and there is room for one at a time.
std::vector<std::string>* logLines = nullptr;

}  // namespace

AvLogCapture::AvLogCapture() {
    std::lock_guard<std::mutex> lock(logMutex);
    logLines = new std::vector<std::string>();
    av_log_set_callback(&AvLogCapture::callback);
}

AvLogCapture::~AvLogCapture() {
    // The default callback is restored before the vector goes. A log call already inside the
    // capture callback either gets the lock first and appends, or finds null and drops its line.
    av_log_set_callback(av_log_default_callback);
    std::lock_guard<std::mutex> lock(logMutex);
    delete logLines;
    logLines = nullptr;
}

void AvLogCapture::callback(void*, int level, const char* format, va_list args) {
    // Longer messages are cut to 1023 characters. The text is formatted before the lock is taken,
    // which keeps the locked part short.
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> lock(logMutex);
    // The level goes in front as a number, so an error starts with "16 " and a warning with "24 ";
    // tests search for these prefixes.
    if (logLines != nullptr) logLines->push_back(std::to_string(level) + " " + text);
}

std::vector<std::string> AvLogCapture::lines() const {
    std::lock_guard<std::mutex> lock(logMutex);
    // A copy made under the lock, so callers can walk it while other threads go on logging.
    return logLines != nullptr ? *logLines : std::vector<std::string>();
}

bool AvLogCapture::contains(const std::string& text) const {
    // lines() takes and releases the mutex itself. Holding it here as well would deadlock, because
    // std::mutex is not recursive.
    for (const std::string& line : lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

void AvLogCapture::clear() {
    std::lock_guard<std::mutex> lock(logMutex);
    if (logLines != nullptr) logLines->clear();
}

// ---- pictures ----

namespace {

uint8_t channel(uint32_t rgb, int shift) { return static_cast<uint8_t>((rgb >> shift) & 0xff); }

}  // namespace

void toYuv(uint32_t rgb, uint8_t* y, uint8_t* u, uint8_t* v) {
    // Pure red gives Y = 16 + 65.48, U = 128 - 37.79 and V = 128 + 112.00, which are stored as 81,
    // 90 and 240.
    const double r = channel(rgb, 16), g = channel(rgb, 8), b = channel(rgb, 0);
    // Adding 0.5 before the truncating cast rounds to the nearest value, and the bounds keep the
    // result within a byte.
    auto clamp = [](double x) { return static_cast<uint8_t>(std::min(255.0, std::max(0.0, x + 0.5))); };
    *y = clamp(16 + 0.2568 * r + 0.5041 * g + 0.0979 * b);
    *u = clamp(128 - 0.1482 * r - 0.2910 * g + 0.4392 * b);
    *v = clamp(128 + 0.4392 * r - 0.3678 * g - 0.0714 * b);
}

Picture Picture::make(Layout layout, int width, int height, const uint32_t quadrants[4]) {
    Picture p;
    auto colourAt = [&](int x, int y) {
        // The bottom half adds 2 and the right half adds 1, which gives the order top left, top
        // right, bottom left, bottom right. An odd size gives its middle column or row to the
        // right or bottom: width 33 splits into 16 and 17.
        return quadrants[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
    };
    if (layout == Layout::Bgra) {
        // Rows padded as FFmpeg pads them, so the line size is not 4 * width.
        const int stride = (width * 4 + 63) / 64 * 64;
        // Width 32 needs 128 bytes a row and gets no padding; width 33 needs 132 and gets 192.
        p.planes[0].assign(static_cast<size_t>(stride) * height, 0);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                uint8_t* px = &p.planes[0][static_cast<size_t>(y) * stride + x * 4];
                const uint32_t c = colourAt(x, y);
                // Blue, green, red, alpha in memory is the word 0xAARRGGBB on a little-endian
                // machine, which is SDL's ARGB8888.
                px[0] = channel(c, 0);
                px[1] = channel(c, 8);
                px[2] = channel(c, 16);
                px[3] = 0xff;
            }
        }
        p.frame.linesize[0] = stride;
    } else {
        // Rounding up gives the last odd column and row a chroma sample of their own: 33 x 25
        // needs 17 x 13 samples, in luma rows of 64 bytes and chroma rows of 32.
        const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
        const int strides[3] = {(width + 31) / 32 * 32, (chromaWidth + 31) / 32 * 32,
                                (chromaWidth + 31) / 32 * 32};
        p.planes[0].assign(static_cast<size_t>(strides[0]) * height, 0);
        p.planes[1].assign(static_cast<size_t>(strides[1]) * chromaHeight, 0);
        p.planes[2].assign(static_cast<size_t>(strides[2]) * chromaHeight, 0);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                uint8_t Y, U, V;
                toYuv(colourAt(x, y), &Y, &U, &V);
                p.planes[0][static_cast<size_t>(y) * strides[0] + x] = Y;
                // Chroma comes from the top left pixel of each 2 x 2 block and is not averaged, so
                // each sample carries one quadrant's pure colour.
                if (x % 2 == 0 && y % 2 == 0) {
                    p.planes[1][static_cast<size_t>(y / 2) * strides[1] + x / 2] = U;
                    p.planes[2][static_cast<size_t>(y / 2) * strides[2] + x / 2] = V;
                }
            }
        }
        for (int i = 0; i < 3; ++i) p.frame.linesize[i] = strides[i];
    }
    // Taken once the vectors have their final size. The pointers outlive the return because moving
    // a vector hands over its buffer. A BGRA picture leaves planes 1 and 2 null, with line sizes
    // of 0.
    for (int i = 0; i < 3; ++i) p.frame.data[i] = p.planes[i].empty() ? nullptr : p.planes[i].data();
    p.frame.width = width;
    p.frame.height = height;
    return p;
}

Picture Picture::uniform(Layout layout, int width, int height, uint32_t colour) {
    const uint32_t all[4] = {colour, colour, colour, colour};
    return make(layout, width, height, all);
}

bool channelsNear(uint32_t a, uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(static_cast<int>(channel(a, shift)) - static_cast<int>(channel(b, shift))) > tolerance) {
            return false;
        }
    }
    return true;
}

// ---- fixture ----

void RendererFixture::SetUp() {
    std::string error;
    ASSERT_TRUE(xvfb_.start(kScreenWidth, kScreenHeight, &error)) << error;
    // The rest of the environment (no message bus, Mesa without worker threads or a shader
    // cache, a home of the test run's own) comes with every test's registration.
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    display_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(display_, nullptr) << "cannot open " << xvfb_.display();
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // SDL could also come up on a driver without a window system, and then nothing it draws would
    // reach the server that pixel reads from.
    ASSERT_STREQ(SDL_GetCurrentVideoDriver(), "x11");
}

void RendererFixture::TearDown() {
    drainEvents();  // the destruction of renderers the test has deleted
    // Has to come before SDL shuts down: once the last screen has closed and the driver is
    // unloaded, RTLD_NOLOAD finds nothing to hold.
    keepGlDriverLoaded();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    // Null when SetUp failed before the connection was open; googletest calls TearDown even then.
    if (display_ != nullptr) {
        for (unsigned long w : windows_) XDestroyWindow(display_, w);
        XCloseDisplay(display_);
        display_ = nullptr;
    }
    xvfb_.stop();
}

unsigned long RendererFixture::createWindow(const std::string& title, int width, int height,
                                            uint32_t background) {
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0, 0, background);
    XStoreName(display_, w, title.c_str());
    XMapWindow(display_, w);
    // Waits until the server has handled the requests, so that SDL, on its own connection, finds
    // the window and its title.
    XSync(display_, False);
    windows_.push_back(w);
    return w;
}

void RendererFixture::fillWindow(unsigned long window, uint32_t colour) {
    GC gc = XCreateGC(display_, window, 0, nullptr);
    XSetForeground(display_, gc, colour);
    // Larger than the whole screen; the server clips the fill to the window, so its size need not
    // be known.
    XFillRectangle(display_, window, gc, 0, 0, 4096, 4096);
    XFreeGC(display_, gc);
    XSync(display_, False);
}

void RendererFixture::dispatch(const SDL_Event& event) {
    // The second datum decides the kind of user event. When set, it is the argument for the
    // function in data1, which runs right here on the loop's thread; when null, data1 is the
    // native window being announced.
    if (event.type == SDL_USEREVENT) {
        if (event.user.data2 != nullptr) {
            auto function = reinterpret_cast<int (*)(void*)>(event.user.data1);
            function(event.user.data2);
        } else {
            announcements_.push_back({event.user.windowID, event.user.data1});
        }
    } else if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_EXPOSED) {
        ++exposed_;
        exposedTimes_ += " " + std::to_string(event.window.timestamp) + "/" + std::to_string(SDL_GetTicks());
        if (onExposed) onExposed();
    }
}

bool RendererFixture::runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        SDL_Event event;
        // The wait ends after 10 ms even without an event, so that a change made by another thread
        // is noticed soon. done is tested before the deadline, so a condition that already holds
        // wins even with no time left.
        if (SDL_WaitEventTimeout(&event, 10) == 1) dispatch(event);
    }
    return true;
}

void RendererFixture::drainEvents() {
    SDL_Event event;
    while (SDL_PollEvent(&event) == 1) dispatch(event);
}

bool RendererFixture::uploadQueued() {
    // Pumping brings waiting window system events into SDL's queue, and the peek leaves them
    // there. An error returns a negative count, which skips the loop and gives false.
    SDL_PumpEvents();
    SDL_Event events[16];
    int n = SDL_PeepEvents(events, 16, SDL_PEEKEVENT, SDL_USEREVENT, SDL_USEREVENT);
    for (int i = 0; i < n; ++i) {
        if (events[i].user.data2 != nullptr) return true;
    }
    return false;
}

bool RendererFixture::windowViewable(unsigned long window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

uint32_t RendererFixture::pixel(unsigned long window, int x, int y) {
    XImage* image = XGetImage(display_, window, x, y, 1, 1, AllPlanes, ZPixmap);
    // Cannot be mistaken for a pixel that was read, since those are masked to 24 bits.
    if (image == nullptr) return 0xffffffffu;
    uint32_t value = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
    XDestroyImage(image);
    return value;
}

bool RendererFixture::waitForColour(unsigned long window, int x, int y, uint32_t colour, int tolerance,
                                    std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Runs uploads and paints that are waiting; without it the pixel could not change while
        // this loop waits for it.
        drainEvents();
        if (channelsNear(pixel(window, x, y), colour, tolerance)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace kestrova::renderer_test
