// SDL2_Renderer_Impl against a real X server (Xvfb, Mesa's llvmpipe for
// OpenGL): driver choice by window title, uploads on the SDL thread with the
// pixels read back, texture re-creation, frames that do not fit the
// texture, the time bound of process and the posted destruction.
#include "impl/renderer/sdl2/SDL2_Renderer_Impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "impl/renderer/RendererFixture.h"

namespace kestrova::renderer_test {
namespace {

using media::SDL2_Renderer_Impl;
using Layout = Picture::Layout;
using namespace std::chrono_literals;

constexpr uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kWhite = 0xffffff;
constexpr uint32_t kBackground = 0x202020;
// Software path: the third driver of SDL's list under x11 (opengl,
// opengles2, software); OpenGL path: SDL's own choice.
const char* const kSoftwareTitle = "sw__2";
// Without "__" in the title no driver number is parsed.
const char* const kOpenGlTitle = "gl";
// Where the bound of process is not what a test is about, a loaded machine
// (sanitizer builds) must not make an upload miss it.
constexpr Uint32 kPatientWaitMs = 60000;

// Base of the tests that need a live renderer on a window. makeRenderer leaves onExposed holding a
// raw pointer to the newest renderer, so that exposed events paint it. The pointer is not cleared
// when that renderer goes, so no exposed event may be dispatched after that while the callback is
// still set.
class SDL2RendererImplTest : public RendererFixture {
protected:
    // A renderer on a new window; stdout of its set-up in *setUp when given.
    std::unique_ptr<SDL2_Renderer_Impl> makeRenderer(const std::string& title, unsigned long* window,
                                                     std::string* setUp = nullptr, int width = 64,
                                                     int height = 48, Uint32 uploadWaitMs = kPatientWaitMs) {
        *window = createWindow(title, width, height, kBackground);
        auto renderer = std::make_unique<SDL2_Renderer_Impl>(uploadWaitMs);
        // Only init runs under the capture. It is ended before rc is looked at, because googletest
        // allows one stdout capture at a time and a failed init must not leave it open.
        testing::internal::CaptureStdout();
        const int rc = renderer->init(nativeHandle(*window));
        const std::string out = testing::internal::GetCapturedStdout();
        if (setUp != nullptr) *setUp = out;
        if (rc != 0) return nullptr;
        SDL2_Renderer_Impl* raw = renderer.get();
        onExposed = [raw] { raw->paint(KS_IMAGE_FILL_MODE_STRETCH, nullptr, nullptr); };
        return renderer;
    }

    // process on a worker thread while this (the SDL) thread runs the loop.
    void processOnWorker(SDL2_Renderer_Impl& renderer, const ks_player_frame_t& frame) {
        std::atomic<bool> finished{false};
        std::thread worker([&] {
            // process waits for the SDL thread to run the upload, so it needs a thread of its own
            // while the loop runs here. It returns 0 even when the upload fails or the frame is
            // refused; tests learn of that from the log and the exposed count.
            EXPECT_EQ(renderer.process(&frame), 0);
            finished = true;
        });
        // Longer than the 60 seconds of kPatientWaitMs, so a process that gives up at its own
        // bound is still seen to finish before join.
        EXPECT_TRUE(runLoopUntil([&] { return finished.load(); }, 90s));
        worker.join();
        drainEvents();  // the exposed event posted by the upload, and its paint
    }

    static int countOf(const std::string& text, const std::string& what) {
        int n = 0;
        // The search goes on one character after each match, so overlapping matches count too:
        // "aa" is found twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    // As a member it is installed before SetUp and removed after TearDown, so it also collects
    // what is logged while renderers are made and destroyed.
    AvLogCapture log_;
};

std::string usedDriver(const std::string& setUp) {
    const std::string marker = "Used renderer driver name: ";
    size_t at = setUp.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    // Takes the text between the marker and the next comma. Without a comma the length reaches
    // past the end, and substr returns the rest.
    return setUp.substr(at, setUp.find(',', at) - at);
}

// The number after "__" is an index into SDL's driver list, so 1 is opengles2 and 2 is software.
// No number, an unreadable one or -1 leaves the choice to SDL, which takes opengl here. Those
// cases also expect vertical sync, while opengles2 picked by number must come without it.
TEST_F(SDL2RendererImplTest, WindowTitlePicksTheDriverAndItsFlags) {
    struct Case {
        const char* title;
        const char* driver;
        const char* parsedLine;  // nullptr: no number in the title
        int presentSynchronised;  // flags 6 asked for (1) or none (0); -1: reported either way
    } cases[] = {
        {"cam__1", "opengles2", "Parsed renderer number from window title 'cam__1': 1\n", 0},
        {"cam__2", "software", "Parsed renderer number from window title 'cam__2': 2\n", -1},
        {"camera", "opengl", nullptr, 1},
        {"cam__x", "opengl", nullptr, 1},
        {"cam__-1", "opengl", "Parsed renderer number from window title 'cam__-1': -1\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        unsigned long window = 0;
        std::string setUp;
        auto renderer = makeRenderer(c.title, &window, &setUp);
        ASSERT_NE(renderer, nullptr) << setUp;
        EXPECT_EQ(usedDriver(setUp), c.driver) << setUp;
        if (c.parsedLine != nullptr) {
            EXPECT_NE(setUp.find(c.parsedLine), std::string::npos) << setUp;
        } else {
            EXPECT_EQ(setUp.find("Parsed renderer number"), std::string::npos) << setUp;
        }
        // The set-up prints the title from the marker onwards: "cam__1" shows "__1", and "camera",
        // which has no marker, shows "(null)".
        const char* marker = strstr(c.title, "__");
        EXPECT_NE(setUp.find(std::string("Window title: '") + c.title + "', ptr: '" +
                             (marker != nullptr ? marker : "(null)") + "'\n"),
                  std::string::npos)
            << setUp;
        EXPECT_NE(setUp.find("SDL_CreateRenderer(): OK\n"), std::string::npos);

        // The announcement names the window; the renderer SDL made carries
        // the flags asked for.
        drainEvents();
        // The announcement is a queued user event, so it is in the list only after the drain.
        // Earlier cases leave theirs there too, which is why the last one is taken.
        ASSERT_FALSE(announcements().empty());
        const Announcement last = announcements().back();
        EXPECT_EQ(last.nativeWindow, nativeHandle(window));
        // SDL puts a window object of its own around the X window. Its ID leads to that object,
        // and from there to the renderer whose flags are checked.
        SDL_Window* sdlWindow = SDL_GetWindowFromID(last.windowId);
        ASSERT_NE(sdlWindow, nullptr);
        SDL_RendererInfo info;
        ASSERT_EQ(SDL_GetRendererInfo(SDL_GetRenderer(sdlWindow), &info), 0);
        EXPECT_STREQ(info.name, c.driver);
        if (c.presentSynchronised >= 0) {
            EXPECT_EQ((info.flags & SDL_RENDERER_PRESENTVSYNC) != 0, c.presentSynchronised == 1);
        }
        // reset only posts the destruction; the drain carries it out, so that the next case starts
        // without this SDL window.
        renderer.reset();
        drainEvents();
    }
}

TEST_F(SDL2RendererImplTest, SetUpListsTheDriversAndTheTextureFormat) {
    unsigned long window = 0;
    std::string gl, software;
    auto first = makeRenderer(kOpenGlTitle, &window, &gl);
    auto second = makeRenderer(kSoftwareTitle, &window, &software);
    ASSERT_NE(first, nullptr) << gl;
    ASSERT_NE(second, nullptr) << software;
    // How many drivers there are depends on how SDL was built, so the count is asked for and the
    // listing must agree with it.
    const int drivers = SDL_GetNumRenderDrivers();
    EXPECT_NE(gl.find("Drivers count: " + std::to_string(drivers) + "\n"), std::string::npos) << gl;
    EXPECT_EQ(countOf(gl, "Driver["), drivers);
    EXPECT_NE(gl.find("Driver[2] name: software\n the renderer is a software fallback\n"), std::string::npos)
        << gl;
    EXPECT_NE(gl.find(" the renderer uses hardware acceleration\n"), std::string::npos);
    EXPECT_NE(gl.find(" num_tex_fmts=4 ('SDL_PIXELFORMAT_ARGB8888' 'SDL_PIXELFORMAT_ABGR8888' "), std::string::npos)
        << gl;
    // The OpenGL renderer adds planar YUV to what its driver entry lists.
    EXPECT_NE(gl.find("supported formats: 'SDL_PIXELFORMAT_ARGB8888', "), std::string::npos) << gl;
    EXPECT_NE(gl.find("'SDL_PIXELFORMAT_IYUV'"), std::string::npos);
    EXPECT_NE(gl.find("SDL_PIXELFORMAT_IYUV supported\n"), std::string::npos);
    // IYUV stores its planes in the order Y, U, V, the same as YUV420P, so a player's planes can
    // go in unchanged.
    EXPECT_EQ(first->getPreferredPixelFormat(), KS_PLAYER_PIXEL_FORMAT_YUV420P);
    EXPECT_NE(software.find("Only SDL_PIXELFORMAT_ARGB8888 supported\n"), std::string::npos) << software;
    // ARGB8888 words lie in memory as blue, green, red, alpha, hence BGRA on the player's side.
    EXPECT_EQ(second->getPreferredPixelFormat(), KS_PLAYER_PIXEL_FORMAT_BGRA);
}

TEST_F(SDL2RendererImplTest, UploadsFromAnotherThreadAreDrawnWhenTheWindowIsExposed) {
    const uint32_t quadrants[4] = {kRed, kGreen, kBlue, kWhite};
    struct Case {
        const char* title;
        Layout layout;
        // I420 gets more room because its colours go through limited-range YUV and back, with
        // rounding both ways.
        int tolerance;
    } cases[] = {{kSoftwareTitle, Layout::Bgra, 2}, {kOpenGlTitle, Layout::I420, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        unsigned long window = 0;
        auto renderer = makeRenderer(c.title, &window);
        ASSERT_NE(renderer, nullptr);
        // Half the window's size: the picture is stretched over it.
        Picture picture = Picture::make(c.layout, 32, 24, quadrants);
        const int exposedBefore = exposedEvents();
        processOnWorker(*renderer, picture.frame);
        // The upload posts one exposed event; on a loaded machine it may be read after the drain.
        EXPECT_TRUE(runLoopUntil([&] { return exposedEvents() > exposedBefore; }));
        EXPECT_EQ(exposedEvents(), exposedBefore + 1) << testing::PrintToString(log_.lines());
        // The 32 x 24 picture is doubled onto the 64 x 48 window, so its quadrants meet at (32,
        // 24). The four points are the quadrant centres, far from the edges where scaling could
        // mix colours; (16, 12) shows the source around (8, 6).
        EXPECT_TRUE(waitForColour(window, 16, 12, kRed, c.tolerance)) << std::hex << pixel(window, 16, 12);
        EXPECT_TRUE(waitForColour(window, 48, 12, kGreen, c.tolerance)) << std::hex << pixel(window, 48, 12);
        EXPECT_TRUE(waitForColour(window, 16, 36, kBlue, c.tolerance)) << std::hex << pixel(window, 16, 36);
        EXPECT_TRUE(waitForColour(window, 48, 36, kWhite, c.tolerance)) << std::hex << pixel(window, 48, 36);
    }
}

TEST_F(SDL2RendererImplTest, TextureIsMadeAgainOnlyWhenTheSizeChanges) {
    unsigned long window = 0;
    auto renderer = makeRenderer(kSoftwareTitle, &window);
    ASSERT_NE(renderer, nullptr);
    Picture large = Picture::uniform(Layout::Bgra, 32, 24, kRed);
    Picture large2 = Picture::uniform(Layout::Bgra, 32, 24, kGreen);
    Picture small = Picture::uniform(Layout::Bgra, 16, 12, kBlue);
    testing::internal::CaptureStdout();
    // The sizes run 32 x 24 twice, 16 x 12 twice, then 32 x 24 again. The first, third and fifth
    // frames need a new texture, which makes three "linesizes: " lines; the second and fourth
    // reuse the one they find.
    for (const Picture* p : {&large, &large2, &small, &small, &large}) processOnWorker(*renderer, p->frame);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(out, "linesizes: "), 3) << out;
    // 32 pixels of 4 bytes make 128, and 16 make 64. Both are multiples of 64, so Picture::make
    // adds no padding.
    EXPECT_NE(out.find("linesizes: [0]=128, [1]=0, [2]=0, [3]=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("linesizes: [0]=64, [1]=0, [2]=0, [3]=0\n"), std::string::npos) << out;
    EXPECT_TRUE(waitForColour(window, 32, 24, kRed, 2));
}

TEST_F(SDL2RendererImplTest, PlanarFrameWithoutThirdLineSizeFailsItsUpload) {
    unsigned long window = 0;
    auto renderer = makeRenderer(kOpenGlTitle, &window);
    ASSERT_NE(renderer, nullptr);
    Picture picture = Picture::uniform(Layout::I420, 32, 24, kGreen);
    // The plane itself stays in place and only its line size is gone. Such a frame gets as far as
    // SDL, whose own error is the one expected in the log.
    picture.frame.linesize[2] = 0;
    const int exposedBefore = exposedEvents();
    processOnWorker(*renderer, picture.frame);
    // 16 is FFmpeg's error level, put in front of the text by AvLogCapture::callback.
    EXPECT_TRUE(log_.contains("16 impl/renderer/sdl2/SDL2_Renderer_Impl:")) << testing::PrintToString(log_.lines());
    EXPECT_TRUE(log_.contains(" SDL_UpdateYUVTexture() failed with error: ")) << testing::PrintToString(log_.lines());
    // An exposed event follows only an upload that worked; without one nothing is painted, and the
    // window keeps its background.
    EXPECT_EQ(exposedEvents(), exposedBefore);
    EXPECT_TRUE(waitForColour(window, 32, 24, kBackground, 0, 200ms));
}

// Frames that do not fit the texture are refused before anything reads
// their planes beyond what they hold.
TEST(SDL2RendererImplFit, FrameMustMatchTheTextureLayout) {
    Picture bgra = Picture::uniform(Layout::Bgra, 32, 24, kRed);
    Picture i420 = Picture::uniform(Layout::I420, 32, 24, kRed);
    Picture oddI420 = Picture::uniform(Layout::I420, 33, 25, kRed);
    // Everything but the first plane and its line size stays zero, including width and height, so
    // neither kind of texture may take it.
    ks_player_frame_t undecoded{};
    uint8_t bytes[200] = {0, 0, 0, 1, 0x65};
    undecoded.data[0] = bytes;
    undecoded.linesize[0] = sizeof bytes;

    // The decoder's picture object in plane 3, as a player delivers it.
    AVFrame* yuvPicture = av_frame_alloc();
    yuvPicture->format = AV_PIX_FMT_YUV420P;
    yuvPicture->width = 32;
    yuvPicture->height = 24;
    // Borrowed from i420's vectors: the AVFrame has no buffer reference for these planes and does
    // not own them.
    for (int i = 0; i < 3; ++i) yuvPicture->data[i] = i420.frame.data[i];
    // Takes the frame by value, so the tag goes on a copy and the same base frame can serve
    // several cases. The fourth line size is a marker here and not a length: it says that the
    // fourth plane pointer is an AVFrame.
    auto tagged = [](ks_player_frame_t frame, AVFrame* picture) {
        frame.data[3] = reinterpret_cast<uint8_t*>(picture);
        frame.linesize[3] = KS_PLAYER_DECODED_FRAME_TAG;
        return frame;
    };
    // An I420 frame whose luma rows are padded wide enough to pass as BGRA
    // by its line size alone.
    ks_player_frame_t wideI420 = i420.frame;
    // 128 is exactly one BGRA row of 32 pixels. Only the number changes and the buffer still has
    // 32 bytes a row, so this frame is for the check alone and must not be uploaded.
    wideI420.linesize[0] = 4 * 32;
    ks_player_frame_t shortRows = bgra.frame;
    // 127 bytes, one less than a row of 32 BGRA pixels needs.
    shortRows.linesize[0] = 4 * 32 - 1;
    ks_player_frame_t narrowChroma = oddI420.frame;
    narrowChroma.linesize[1] = 16;  // (33 + 1) / 2 = 17 needed
    ks_player_frame_t noChroma = i420.frame;
    noChroma.data[2] = nullptr;
    // Converted BGRA planes beside the decoder's own YUV picture.
    AVFrame* otherSize = av_frame_alloc();
    // This picture gets no planes; what sets it apart is its size, 64 x 48 against the frame's 32
    // x 24.
    otherSize->format = AV_PIX_FMT_YUV420P;
    otherSize->width = 64;
    otherSize->height = 48;

    struct Case {
        const char* name;
        ks_player_frame_t frame;
        Uint32 texture;
        bool fits;
    } cases[] = {
        {"BGRA into ARGB8888", bgra.frame, SDL_PIXELFORMAT_ARGB8888, true},
        {"I420 into IYUV", i420.frame, SDL_PIXELFORMAT_IYUV, true},
        {"odd-sized I420 into IYUV", oddI420.frame, SDL_PIXELFORMAT_IYUV, true},
        {"I420 into ARGB8888", i420.frame, SDL_PIXELFORMAT_ARGB8888, false},
        {"BGRA into IYUV", bgra.frame, SDL_PIXELFORMAT_IYUV, false},
        {"undecoded into ARGB8888", undecoded, SDL_PIXELFORMAT_ARGB8888, false},
        {"undecoded into IYUV", undecoded, SDL_PIXELFORMAT_IYUV, false},
        {"rows shorter than the width", shortRows, SDL_PIXELFORMAT_ARGB8888, false},
        {"chroma rows too short", narrowChroma, SDL_PIXELFORMAT_IYUV, false},
        {"missing chroma plane", noChroma, SDL_PIXELFORMAT_IYUV, false},
        {"tagged I420 into IYUV", tagged(i420.frame, yuvPicture), SDL_PIXELFORMAT_IYUV, true},
        {"tagged wide I420 into ARGB8888", tagged(wideI420, yuvPicture), SDL_PIXELFORMAT_ARGB8888, false},
        {"untagged wide I420 into ARGB8888", wideI420, SDL_PIXELFORMAT_ARGB8888, true},
        {"converted BGRA beside a YUV picture", tagged(bgra.frame, yuvPicture), SDL_PIXELFORMAT_ARGB8888, true},
        {"picture of another size", tagged(bgra.frame, otherSize), SDL_PIXELFORMAT_ARGB8888, false},
    };
    // The two wide I420 cases differ in the tag alone. Without it the 128-byte rows pass as BGRA;
    // with it the attached picture shows that the planes are YUV. A tag does not rule out BGRA by
    // itself: converted planes, which are not the picture's own, still fit when the sizes agree.
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(SDL2_Renderer_Impl::frameFitsTexture(c.frame, c.texture, &reason), c.fits) << c.name;
        // A reason is given exactly when the frame is refused.
        EXPECT_EQ(reason.empty(), c.fits) << c.name << ": " << reason;
    }
    // These planes belong to i420, so the picture lets go of them before it is freed.
    for (int i = 0; i < 3; ++i) yuvPicture->data[i] = nullptr;
    av_frame_free(&yuvPicture);
    av_frame_free(&otherSize);
}

TEST_F(SDL2RendererImplTest, FrameThatDoesNotFitLeavesThePictureAndTheNextOneIsDrawn) {
    struct Case {
        const char* title;
        Layout good;
        Layout bad;
        int tolerance;
    } cases[] = {{kSoftwareTitle, Layout::Bgra, Layout::I420, 2}, {kOpenGlTitle, Layout::I420, Layout::Bgra, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        unsigned long window = 0;
        auto renderer = makeRenderer(c.title, &window);
        ASSERT_NE(renderer, nullptr);
        // White is neither the background nor one of the good colours, so a bad frame that was
        // drawn after all would show.
        Picture bad = Picture::uniform(c.bad, 32, 24, kWhite);
        Picture red = Picture::uniform(c.good, 32, 24, kRed);
        Picture blue = Picture::uniform(c.good, 16, 12, kBlue);

        log_.clear();
        const int exposedBefore = exposedEvents();
        processOnWorker(*renderer, bad.frame);
        EXPECT_EQ(exposedEvents(), exposedBefore);
        EXPECT_TRUE(log_.contains("16 impl/renderer/sdl2/SDL2_Renderer_Impl:")) << testing::PrintToString(log_.lines());
        processOnWorker(*renderer, red.frame);
        EXPECT_TRUE(waitForColour(window, 32, 24, kRed, c.tolerance)) << std::hex << pixel(window, 32, 24);

        // A bad frame of another size keeps the texture and its picture.
        Picture badSmall = Picture::uniform(c.bad, 16, 12, kWhite);
        processOnWorker(*renderer, badSmall.frame);
        // Wiping the window first proves that the red painted next comes from the texture and is
        // not left over from the earlier paint.
        fillWindow(window, kBackground);
        EXPECT_EQ(renderer->paint(KS_IMAGE_FILL_MODE_STRETCH, nullptr, nullptr), 0);
        EXPECT_TRUE(waitForColour(window, 32, 24, kRed, c.tolerance)) << std::hex << pixel(window, 32, 24);

        // Blue is 16 x 12, so the texture has to be made anew, and that must still work after two
        // refused frames.
        processOnWorker(*renderer, blue.frame);
        EXPECT_TRUE(waitForColour(window, 32, 24, kBlue, c.tolerance)) << std::hex << pixel(window, 32, 24);
    }
}

TEST_F(SDL2RendererImplTest, ProcessOnTheSdlThreadUploadsAtOnce) {
    unsigned long window = 0;
    auto renderer = makeRenderer(kSoftwareTitle, &window);
    ASSERT_NE(renderer, nullptr);
    drainEvents();
    Picture picture = Picture::uniform(Layout::Bgra, 32, 24, kGreen);
    // Leaves the explicit call below as the only paint in this test.
    onExposed = nullptr;
    EXPECT_EQ(renderer->process(&picture.frame), 0);
    // Uploaded before process returned: paint shows it without the loop.
    EXPECT_EQ(renderer->paint(KS_IMAGE_FILL_MODE_STRETCH, nullptr, nullptr), 0);
    // Read once and without waiting: waitForColour runs the loop, which would hide an upload that
    // came late.
    EXPECT_TRUE(channelsNear(pixel(window, 32, 24), kGreen, 2)) << std::hex << pixel(window, 32, 24);
    drainEvents();
    // Counts from the start of the test, so it also shows that set-up posted none and the single
    // upload exactly one.
    EXPECT_EQ(exposedEvents(), 1);
}

TEST_F(SDL2RendererImplTest, ProcessGivesUpWhenTheLoopDoesNotRunAndTheLateEventReadsNothing) {
    unsigned long window = 0;
    // The bound itself is under test here, so the real one replaces the patient default.
    auto renderer = makeRenderer(kSoftwareTitle, &window, nullptr, 64, 48, SDL2_Renderer_Impl::kUploadWaitMs);
    ASSERT_NE(renderer, nullptr);
    drainEvents();
    // Kept now, because the SDL window is looked up again after the renderer object is gone.
    const uint32_t windowId = announcements().back().windowId;

    // On the heap so that it can be freed while the upload event is still queued; a late read
    // would then touch freed memory, which a sanitizer reports.
    auto picture = std::make_unique<Picture>(Picture::uniform(Layout::Bgra, 32, 24, kGreen));
    std::atomic<bool> finished{false};
    const auto started = std::chrono::steady_clock::now();
    std::thread worker([&] {
        EXPECT_EQ(renderer->process(&picture->frame), 0);
        finished = true;
    });
    // The loop is not run meanwhile: a process that did not give up would
    // wait for ever.
    while (!finished && std::chrono::steady_clock::now() - started < 60s) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(finished.load());
    worker.join();
    // The clock starts before the thread does and the loop above polls every 10 ms, so the
    // measured time can only be longer than what process itself waited.
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(SDL2_Renderer_Impl::kUploadWaitMs));
    // 24 is FFmpeg's warning level: a dropped frame ranks below a failed upload, which is logged
    // with 16.
    EXPECT_TRUE(log_.contains("24 impl/renderer/sdl2/SDL2_Renderer_Impl:")) << testing::PrintToString(log_.lines());
    EXPECT_TRUE(log_.contains("frame dropped")) << testing::PrintToString(log_.lines());

    // The host frees the frame and the renderer before its loop runs
    // again: the upload event left in the queue must read neither.
    picture.reset();
    renderer.reset();
    // The destruction is only posted as well, so the SDL window is still there. The drain then
    // takes the events in the order they were posted, first the stale upload and then the
    // destruction.
    ASSERT_NE(SDL_GetWindowFromID(windowId), nullptr);
    drainEvents();
    // The late upload must end without posting an exposed event, so nothing is painted and the
    // background stays.
    EXPECT_EQ(exposedEvents(), 0);
    EXPECT_EQ(SDL_GetWindowFromID(windowId), nullptr);
    EXPECT_TRUE(channelsNear(pixel(window, 32, 24), kBackground, 0));
}

TEST_F(SDL2RendererImplTest, DestructionRunsOnTheSdlThreadAtItsNextDispatch) {
    unsigned long window = 0;
    auto renderer = makeRenderer(kOpenGlTitle, &window);
    ASSERT_NE(renderer, nullptr);
    Picture picture = Picture::uniform(Layout::I420, 32, 24, kRed);
    processOnWorker(*renderer, picture.frame);
    const uint32_t windowId = announcements().back().windowId;
    // The callback holds a raw pointer to the renderer that is about to go.
    onExposed = nullptr;
    renderer.reset();
    // Nothing has been dispatched since reset, so the window must still exist; it goes with the
    // drain that follows.
    EXPECT_NE(SDL_GetWindowFromID(windowId), nullptr);
    drainEvents();
    EXPECT_EQ(SDL_GetWindowFromID(windowId), nullptr);
    // The host's window stays; a new renderer can take it.
    EXPECT_TRUE(windowViewable(window));
    // Its destructor runs at the end of the test body and posts its destruction, which the drain
    // in TearDown carries out while SDL is still up.
    SDL2_Renderer_Impl again;
    testing::internal::CaptureStdout();
    EXPECT_EQ(again.init(nativeHandle(window)), 0);
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace kestrova::renderer_test
